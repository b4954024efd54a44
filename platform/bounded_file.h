// Small files read and written whole. Reads have a ceiling on the size: files that come from
// outside (a volume, a bundle) must not make the tool allocate whatever they hold.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Reads the whole file into `contents`; false (contents empty, errno set) when it cannot be
// opened or read, or when it holds more than `max_size` bytes (EFBIG).
bool read_bounded_file(const std::string& path, size_t max_size, std::string& contents);
// The same from an open descriptor, read from where it stands; the descriptor stays open.
bool read_bounded(int fd, size_t max_size, std::string& contents);

// Writes `contents` as the file's whole content, creating it with mode 0644 or truncating it;
// true only when every byte reached the file and it was closed. errno tells a failure.
bool write_whole_file(const std::string& path, const std::string& contents);

// Replaces the file at `path` with one holding `contents`, in one step: the data goes to a new
// file beside it (the replaced file's mode and owner, else mode 0644), which is synced and then
// renamed over `path`, so that a reader sees the old content or the new, never a part, and a
// failed write leaves the old file as it was. The new file is removed on failure.
bool write_file_atomically(const std::string& path, const std::string& contents);
// write_file_atomically for the name `name` in the open folder `folder` (the new file and the
// rename stay in that folder, and a link at `name` is replaced, never followed), without syncing
// the new file before the rename: for a caller that syncs the whole volume once after all its
// writes and relies on none of them before then (on a served volume one file's sync flushes the
// whole volume). A reader still sees the old content or the new, and a full volume still leaves
// the old file; only a crash before the caller's sync can leave the new name with less than its
// data.
bool replace_file_at(int folder, const std::string& name, const std::string& contents);

}  // namespace platform
