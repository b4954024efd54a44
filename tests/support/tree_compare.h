// Comparing two file trees entry by entry: what a copy must keep of its source (content, mode,
// owner, times, extended attributes, link targets). Written for checking a copy against a
// reference copy made by another program, such as `cp -a`.
//
// The trees are read without changing them: folders and files are opened with O_NOATIME where
// that is allowed, and every entry is examined before its folder is listed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qmtest {

// What one entry is, as far as a copy must keep it.
struct TreeEntry {
  char type = '?';          // 'f' file, 'd' folder, 'l' link, 'p' pipe, 'c'/'b' device, 's' socket
  unsigned mode = 0;        // permission and set-id bits (& 07777)
  unsigned uid = 0;
  unsigned gid = 0;
  int64_t access_ns = 0;
  int64_t modification_ns = 0;
  uint64_t size = 0;             // files only
  uint64_t content_digest = 0;   // files only: 64-bit FNV-1a of the bytes
  std::string link_target;       // links only
  std::map<std::string, std::string> attributes;  // extended attributes: name -> value bytes
};

// Every entry below root and root itself ("" is the root), by path relative to root.
std::map<std::string, TreeEntry> describe_tree(const std::string& root);

// The aspects a comparison looks at.
struct TreeAspects {
  bool content = true;
  bool mode = true;
  bool owner = true;
  bool times = true;
  bool access_times = true;  // with times
  bool attributes = true;
};

// The differences between the trees below a and b, one readable line each ("sub/x: mode 644 vs
// 600", "sub/y: only in b"); empty when they agree in every aspect asked for.
std::vector<std::string> compare_trees(const std::string& a, const std::string& b, const TreeAspects& aspects = {});

}  // namespace qmtest
