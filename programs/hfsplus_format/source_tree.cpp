/*
 * Flattens a host folder tree into a list of items with catalog IDs, each parent ahead of its
 * children. A queue of pending folders drives the walk: a folder is read whole and sorted, its
 * entries are appended to the list, and its subfolders join the queue. The folder's child count is
 * filled in once its entries are done. A failure ends the scan with a message and leaves the list
 * partly filled.
 */
#include "programs/hfsplus_format/source_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "programs/hfsplus_format/hfsplus_unicode.h"

namespace hfsplus {
namespace {

constexpr size_t kMaxDepth = 256;
constexpr size_t kMaxNameUnits = 255;

void take_attributes(const struct stat& st, SourceItem& item) {
  item.uid = st.st_uid;
  item.gid = st.st_gid;
  // Keeps the file type bits along with the permissions.
  item.mode = static_cast<uint16_t>(st.st_mode);
  item.access_time = st.st_atime;
  item.modify_time = st.st_mtime;
  item.change_time = st.st_ctime;
}

bool read_link(const std::string& path, std::string& target) {
  std::string buf(4096, '\0');
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  // readlink cuts a long target silently and adds no terminator, so a full buffer counts as
  // truncated; 4095 bytes is the longest accepted.
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) return false;
  target.assign(buf.data(), static_cast<size_t>(n));
  return true;
}

}  // namespace

bool scan_source(const std::string& root, uint32_t root_id, uint32_t& next_id,
                 SourceItem& root_item, std::vector<SourceItem>& items,
                 std::vector<std::string>& warnings, std::string& error) {
  struct stat st;
  // stat follows a link, so the root itself may be one; entries below use lstat and stay links.
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = "source " + root + " is not a readable folder";
    return false;
  }
  take_attributes(st, root_item);
  // Breadth-first: each pending folder is an index into `items`, or -1 for the root.
  struct Pending {
    long index;
    std::string path, relative;
    uint32_t id;
    size_t depth;
  };
  std::vector<Pending> queue{{-1, root, "", root_id, 0}};
  for (size_t q = 0; q < queue.size(); ++q) {
    // A copy, because push_back below may reallocate the queue and leave a reference dangling.
    Pending folder = queue[q];
    DIR* dir = opendir(folder.path.c_str());
    if (!dir) {
      error = "cannot read folder " + folder.path + ": " + std::strerror(errno);
      return false;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; only errno tells them apart, and it is
    // saved before closedir can change it.
    errno = 0;
    while (dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    }
    int read_errno = errno;
    closedir(dir);
    if (read_errno) {
      error = "cannot read folder " + folder.path + ": " + std::strerror(read_errno);
      return false;
    }
    // Byte order makes the IDs independent of the order in which the host lists entries.
    std::sort(names.begin(), names.end());
    uint32_t valence = 0;
    for (const auto& name : names) {
      SourceItem item;
      item.path = folder.path + "/" + name;
      item.relative_path = folder.relative.empty() ? name : folder.relative + "/" + name;
      if (lstat(item.path.c_str(), &st) != 0) {
        error = "cannot read " + item.path + ": " + std::strerror(errno);
        return false;
      }
      if (S_ISDIR(st.st_mode)) {
        item.kind = ItemKind::Folder;
      } else if (S_ISREG(st.st_mode)) {
        item.kind = ItemKind::File;
        item.size = static_cast<uint64_t>(st.st_size);
      } else if (S_ISLNK(st.st_mode)) {
        item.kind = ItemKind::Symlink;
        if (!read_link(item.path, item.link_target)) {
          error = "cannot read the link " + item.path;
          return false;
        }
        item.size = item.link_target.size();
      } else {
        warnings.push_back("skipped " + item.path + ": not a folder, file or symbolic link");
        // Leaves before an ID is taken or the child counted.
        continue;
      }
      if (!to_hfs_name(name, item.name, true)) {
        error = "the name of " + item.path + " is not valid UTF-8";
        return false;
      }
      if (item.name.size() > kMaxNameUnits) {
        error = "the name of " + item.path + " is longer than 255 UTF-16 units";
        return false;
      }
      if (next_id == 0xFFFFFFFFu) {
        error = "too many items in " + root;
        return false;
      }
      take_attributes(st, item);
      // With next_id 16 and a root holding folder a and file b, a gets 16, b 17, and a/c gets 18
      // with parent 16.
      item.id = next_id++;
      item.parent_id = folder.id;
      ++valence;
      if (item.kind == ItemKind::Folder) {
        // The root has depth 0, so a folder at depth 255 is accepted and one at 256 refused.
        if (folder.depth + 1 >= kMaxDepth) {
          error = "folders nested deeper than " + std::to_string(kMaxDepth) + " levels at " + item.path;
          return false;
        }
        // items.size() is the index this item gets from the push_back below, so queue it first,
        // while its strings are not yet moved out.
        queue.push_back({static_cast<long>(items.size()), item.path, item.relative_path, item.id,
                         folder.depth + 1});
      }
      items.push_back(std::move(item));
    }
    if (folder.index < 0) root_item.valence = valence;
    else items[static_cast<size_t>(folder.index)].valence = valence;
  }
  return true;
}

}  // namespace hfsplus
