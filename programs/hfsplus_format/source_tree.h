// Reads a host folder tree into the items that the formatter stores in the catalog: folders,
// regular files and symbolic links with their modes, owners and dates. Other kinds are skipped
// with a warning; names must be valid UTF-8 and fit the 255-unit limit once decomposed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hfsplus {

enum class ItemKind { Folder, File, Symlink };

struct SourceItem {
  ItemKind kind = ItemKind::Folder;
  uint32_t id = 0;          // catalog node identifier
  uint32_t parent_id = 0;
  std::u16string name;      // as stored: decomposed UTF-16, ':' swapped for '/'
  std::string path;         // host path (relative_path below the source for lookups)
  std::string relative_path;
  std::string link_target;  // symbolic links: the target, stored as the data fork
  uint64_t size = 0;        // data fork bytes
  uint32_t uid = 0, gid = 0;
  uint16_t mode = 0;        // with the file-type bits
  int64_t access_time = 0, modify_time = 0, change_time = 0;
  uint32_t valence = 0;     // folders: direct children
};

// Appends the items below `root` (not `root` itself) to `items`, numbering them from `next_id`
// on; `root_item` receives the root folder's own attributes. False with `error` on an unreadable
// folder, a bad name or too many levels.
bool scan_source(const std::string& root, uint32_t root_id, uint32_t& next_id,
                 SourceItem& root_item, std::vector<SourceItem>& items,
                 std::vector<std::string>& warnings, std::string& error);

}  // namespace hfsplus
