/*
 * Creates a varied tree from three tables of folders, files and links, then adds what the tables
 * cannot express: a sparse file, extended attributes, an access-control list and foreign owners.
 * The order of the steps matters, since creating entries changes the times of their folders and
 * changing an owner can clear mode bits; times therefore come last. Failures are recorded through
 * must and the building goes on, so one test run can report several of them.
 */
#include "tests/support/sample_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

// Paths in the three tables are relative to the root given to make_sample_tree.
struct Folder {
  const char* path;
  unsigned mode;
};

struct File {
  const char* path;
  const char* content;
  unsigned mode;
};

struct Link {
  const char* path;
  const char* target;
};

// Parents come before their children.
const Folder kFolders[] = {
    {"Tool.app", 0755},
    {"Tool.app/Contents", 0755},
    {"Tool.app/Contents/MacOS", 0755},
    {"Tool.app/Contents/Resources", 0755},
    {"Tool.app/Contents/Resources/Base.lproj", 0755},
    {"Tool.app/Contents/Frameworks", 0755},
    {"Tool.app/Contents/Frameworks/Kit.framework", 0755},
    {"Tool.app/Contents/Frameworks/Kit.framework/Versions", 0755},
    {"Tool.app/Contents/Frameworks/Kit.framework/Versions/A", 0755},
    {"empty-folder", 0700},
    {"deep", 0755},
    {"deep/a", 0755},
    {"deep/a/b", 0755},
    {"deep/a/b/c", 0755},
    {"deep/a/b/c/d", 0755},
    {"links", 0755},
    {"names", 0755},
    {"read-only", 0755},  // made read-only once filled
};

// Contents are C strings and so end at their first zero byte. The executable's text is split after
// "\x7f" because the "E" that follows would otherwise be read as one more hexadecimal digit.
const File kFiles[] = {
    {"Tool.app/Contents/Info.plist", "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict/></plist>\n", 0644},
    {"Tool.app/Contents/PkgInfo", "APPL????", 0644},
    {sample_executable, "\x7f" "ELF tool", 0755},
    {"Tool.app/Contents/Resources/Base.lproj/Main.strings", "\"a\" = \"b\";\n", 0644},
    {"Tool.app/Contents/Resources/empty", "", 0644},
    {"Tool.app/Contents/Frameworks/Kit.framework/Versions/A/Kit", "kit code", 0755},
    {"deep/a/b/c/d/leaf", "leaf", 0600},
    {"names/caf\xc3\xa9", "composed", 0644},
    {"names/cafe\xcc\x81", "decomposed", 0644},
    {"names/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "nihongo", 0644},
    {"names/\xce\xa9mega", "omega", 0444},
    {"read-only/inside", "kept", 0644},
    {".hidden", "dot", 0640},
};

// Targets are stored as written and resolved from the link's own folder: "../deep" in "links"
// leads to "deep" below the root. A target need not exist when its link is made.
const Link kLinks[] = {
    {"Tool.app/Contents/Frameworks/Kit.framework/Versions/Current", "A"},
    {"Tool.app/Contents/Frameworks/Kit.framework/Kit", "Versions/Current/Kit"},
    {"links/absolute", "/usr/share"},
    {sample_dangling_link, "nowhere/at/all"},
    {"links/to-folder", "../deep"},
    {"links/to-file", "../Tool.app/Contents/PkgInfo"},
};

// Uses ADD_FAILURE, which does not return from the function, so callers continue after a failed
// step.
void must(bool ok, const std::string& what) {
  if (!ok) ADD_FAILURE() << what << ": " << strerror(errno);
}

// The size must be at least one block of 4096 bytes, as the unsigned subtraction for the last
// offset would wrap around otherwise. For the default 64 MiB the blocks start at 0, 33554432 and
// 67104768, and the last one ends exactly at the file's size.
void make_sparse(const std::string& path, uint64_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  must(fd >= 0, path);
  if (fd < 0) return;
  std::string block(4096, 'x');
  // Data at the start, in the middle and at the very end; holes in between.
  for (uint64_t at : {uint64_t{0}, size / 2, size - block.size()})
    must(pwrite(fd, block.data(), block.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(block.size()), path);
  close(fd);
}

}  // namespace

void set_sample_times(const std::string& path, int64_t modification_seconds) {
  // The first entry is the access time, the second the modification time. Their nanoseconds are
  // not zero, so a copy that keeps only whole seconds differs from the sample.
  const struct timespec times[2] = {{time(nullptr) + 86400, 123456789}, {modification_seconds, 987654321}};
  // Without AT_SYMLINK_NOFOLLOW the call would change a link's target instead of the link, and
  // would fail on the dangling one.
  must(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, path);
}

void make_sample_tree(const std::string& root, const SampleTreeOptions& options) {
  must(mkdir(root.c_str(), 0755) == 0, root);
  std::vector<std::string> made;  // every entry, parents first
  for (const Folder& f : kFolders) {
    must(mkdir((root + "/" + f.path).c_str(), f.mode) == 0, f.path);
    // The umask cuts the mode given to mkdir (0755 under 077 becomes 0700); chmod sets it exactly.
    must(chmod((root + "/" + f.path).c_str(), f.mode) == 0, f.path);
    made.push_back(f.path);
  }
  for (const File& f : kFiles) {
    std::string path = root + "/" + f.path;
    write_file(path, f.content);
    // Set after the content is written, since a mode such as 0444 would keep an ordinary user from
    // opening the file for writing.
    must(chmod(path.c_str(), f.mode) == 0, path);
    made.push_back(f.path);
  }
  make_sparse(root + "/" + sample_sparse_file, options.sparse_size);
  made.push_back(sample_sparse_file);
  for (const Link& l : kLinks) {
    must(symlink(l.target, (root + "/" + l.path).c_str()) == 0, l.path);
    made.push_back(l.path);
  }

  must(setxattr((root + "/Tool.app/Contents/Info.plist").c_str(), "user.note", "a note", 6, 0) == 0, "user.note");
  // A length of zero makes an attribute that exists with an empty value, which differs from having
  // no attribute.
  must(setxattr((root + "/Tool.app/Contents/Resources/empty").c_str(), "user.empty", "", 0, 0) == 0, "user.empty");
  unsigned char info[32] = {};
  info[8] = 0x40;  // invisible
  must(setxattr((root + "/Tool.app").c_str(), "user.com.apple.FinderInfo", info, sizeof info, 0) == 0, "FinderInfo");

  // An access-control list, where the file system keeps them.
  std::string strings = root + "/Tool.app/Contents/Resources/Base.lproj/Main.strings";
  if (run({"setfacl", "-m", "u:1234:r", strings}).status != 0) ADD_FAILURE() << "setfacl failed on " << strings;

  if (options.foreign_owners) {
    std::string tool = root + "/" + sample_executable;
    must(chown(tool.c_str(), 1234, 5678) == 0, tool);
    // The mode follows the owner because chown can clear the set-user-id and set-group-id bits of
    // an executable.
    must(chmod(tool.c_str(), 04755) == 0, tool);
    std::string kit = root + "/Tool.app/Contents/Frameworks/Kit.framework/Versions/A/Kit";
    must(chown(kit.c_str(), 0, 4321) == 0, kit);
    must(chmod(kit.c_str(), 02755) == 0, kit);
    std::string deep = root + "/deep/a";
    must(chown(deep.c_str(), 4321, 4321) == 0, deep);
    must(chmod(deep.c_str(), 02775) == 0, deep);
    // lchown changes the link itself; chown would follow it and change the owner of "deep".
    must(lchown((root + "/links/to-folder").c_str(), 2222, 3333) == 0, "links/to-folder");
  }
  must(chmod((root + "/read-only").c_str(), 0555) == 0, "read-only");

  // Last of all, when no entry is made in a folder any more.
  made.insert(made.begin(), "");
  int64_t second = 1500000000;
  // The step is added before the call, so the root gets 1500003600, "Tool.app" 1500007200, and
  // each later entry one hour more; no two share a modification time. Setting a child's times
  // leaves its folder's modification time alone, so parents can come first.
  for (const std::string& entry : made) set_sample_times(entry.empty() ? root : root + "/" + entry, second += 3600);
}

}  // namespace qmtest
