// A tree of files that puts a copy to the test: nested folders, an application-bundle-like
// layout (with the versioned framework links such bundles carry), empty files and folders, a
// large sparse file, symbolic links (relative, absolute, dangling, to folders), extended
// attributes (the file-manager information among them), an access-control list (setfacl), a
// read-only folder, and names outside
// ASCII, one of them stored composed and the same name stored decomposed.
//
// Every entry gets a fixed modification time and an access time a day ahead, so that reading
// the tree (which may move access times that lie in the past) changes none of its times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmtest {

struct SampleTreeOptions {
  // Needs root: entries owned by other users and groups, with set-user-id and set-group-id bits.
  bool foreign_owners = false;
  uint64_t sparse_size = 64ull << 20;
};

// Builds the tree in root (which must not exist yet); fails the test on error.
void make_sample_tree(const std::string& root, const SampleTreeOptions& options = {});

// The sample tree's paths below root of a few kinds, for tests that look at them one by one.
inline constexpr const char* sample_sparse_file = "sparse.img";
inline constexpr const char* sample_executable = "Tool.app/Contents/MacOS/Tool";
inline constexpr const char* sample_dangling_link = "links/dangling";
inline constexpr const char* sample_decomposed_name = "names/cafe\xcc\x81";
inline constexpr const char* sample_composed_name = "names/caf\xc3\xa9";

// Gives path (not following a final link) the sample's times: modification at the given second,
// access a day after now.
void set_sample_times(const std::string& path, int64_t modification_seconds);

}  // namespace qmtest
