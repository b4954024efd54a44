// Copying files, folders and symbolic links, with everything below a folder, in the manner of
// the platform's copyfile: flags choose what is copied, and a status callback hears of every
// entry and decides what happens after a failure.
//
// What is copied:
//   data       the contents; holes of sparse files stay holes
//   xattr      extended attributes (the platform's own ones move between the "osx." namespace of
//              hfsplus and "user." elsewhere)
//   stat       owner and group first, then the mode (so that set-id bits survive the change of
//              owner), then access and modification times; a folder gets its mode and times
//              after its contents. Where the owner or group cannot be kept (a copy by another
//              user), the set-id bits are dropped.
//   acl        access-control lists, after the mode
// Below a folder the copy goes by folder descriptors, one name at a time: a folder swapped for a
// link meanwhile is never walked, and a mount point inside the tree, on either side, is not
// entered (EXDEV). A destination whose name is taken by anything but a regular file, a link or a
// folder is never opened (ENOTSUP).
// Symbolic links inside a folder are copied as links, never followed; the source itself is
// followed unless nofollow_src is given. Destination links are never followed: a link where a
// file or link is to be written is replaced, a link where a folder is wanted is a failure.
// Folders merge into existing folders; files replace existing files. Devices, pipes and sockets
// cannot be copied: they fail with ENOTSUP. A folder is never copied into itself (EINVAL), and
// folders deeper than 256 levels below the source fail with ENAMETOOLONG.
//
// Reports to the callback, in order, for each entry: (file or dir, start); for a file or link
// (file, finish) once it is complete; for a folder, after its contents and its mode and times,
// (dir_cleanup, finish). A failure is reported as (file, dir or dir_cleanup, err), or
// (recurse_error, err) when a folder's listing breaks off, with errno set to the error.
// Answers: continue (after a failure: pass over the entry and go on), skip (at start: leave the
// entry out), quit (stop the copy). Without a callback every failure stops the copy.
#pragma once

#include <cstdint>
#include <string>

namespace platform::sys {

using copyfile_flags_t = uint32_t;
inline constexpr copyfile_flags_t copyfile_acl = 0x1;
inline constexpr copyfile_flags_t copyfile_stat = 0x2;
inline constexpr copyfile_flags_t copyfile_xattr = 0x4;
inline constexpr copyfile_flags_t copyfile_data = 0x8;
inline constexpr copyfile_flags_t copyfile_recursive = 0x8000;
inline constexpr copyfile_flags_t copyfile_nofollow_dst = 0x40000;
inline constexpr copyfile_flags_t copyfile_nofollow_src = 0x80000;

// What a report is about.
inline constexpr int copyfile_recurse_file = 1;
inline constexpr int copyfile_recurse_dir = 2;
inline constexpr int copyfile_recurse_dir_cleanup = 3;
inline constexpr int copyfile_recurse_error = 4;

// The stage of a report.
inline constexpr int copyfile_start = 1;
inline constexpr int copyfile_finish = 2;
inline constexpr int copyfile_err = 3;

// The callback's answers.
inline constexpr int copyfile_continue = 0;
inline constexpr int copyfile_skip = 1;
inline constexpr int copyfile_quit = 2;

struct copyfile_state;

using copyfile_callback_t = int (*)(int what, int stage, copyfile_state* state, const char* source,
                                    const char* destination, void* context);

// A new state without a callback; null when there is no memory for it. Freed with copyfile_state_free.
copyfile_state* copyfile_state_alloc();
void copyfile_state_free(copyfile_state* state);
// The callback and the context handed to it with every report.
void copyfile_state_set_status_callback(copyfile_state* state, copyfile_callback_t callback, void* context);
// The paths of the entry reported last: after a failed copy, the entry that failed. Empty before
// the first report.
const std::string& copyfile_state_source(const copyfile_state* state);
const std::string& copyfile_state_destination(const copyfile_state* state);

// Copies from onto to (the path to create or merge into). 0 on success; -1 with errno set to the
// error of the entry that stopped the copy (ECANCELED when the callback quit without a failure).
// A source that cannot be examined fails at once, unreported. state may be null. What was copied
// before a failure stays.
int copyfile(const char* from, const char* to, copyfile_state* state, copyfile_flags_t flags);

// An entry named by an open folder and a name in it ("." for the folder itself), or by a path
// when `dir` is AT_FDCWD; `path` is what the reports show.
struct copy_place {
  int dir;
  std::string name;
  std::string path;
};
// copyfile from and onto entries of open folders: nothing on the way to them is resolved again.
int copyfile_at(const copy_place& from, const copy_place& to, copyfile_state* state, copyfile_flags_t flags);

}  // namespace platform::sys
