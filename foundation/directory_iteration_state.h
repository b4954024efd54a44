// The walk behind make_iterator_state, over a type that supplies the directory calls, so that
// tests can drive it with directories of their own making (read failures, unknown entry types).
//
// dir_ops provides, as members:
//   handle                                     a pointer type, null for "no directory"
//   handle opendir(const char* path)           null with errno set on failure
//   const dirent* readdir(handle)              null at the end or on failure (errno set)
//   void closedir(handle)
//   bool identify(handle, uint64_t& device, uint64_t& inode)   false when unknown
#pragma once

#include <dirent.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <utf8.h>

#include "foundation/directory_iterator.h"
#include "foundation/filesystem_operations.h"
#include "platform/sys/file_stat.h"

namespace korvane {
namespace filesystem {
inline namespace v1 {
namespace ifilesystem {

template <typename dir_ops>
class state final : public iterator_state {
 public:
  using handle = typename dir_ops::handle;

  state(dir_ops ops, int options) : ops_(std::move(ops)), options_(options) {}
  ~state() override {
    while (!frames_.empty()) pop();
  }
  state(const state&) = delete;
  state& operator=(const state&) = delete;

  // Opens dir as the walk's next frame. On failure an unopened frame stays for dir and ec holds
  // errno, except that EACCES under skip_permission_denied counts as success.
  bool push(const path& dir, std::error_code& ec);

  path increment(int& type, std::error_code& ec) override;

  void pop() override {
    if (frames_.empty()) return;
    if (frames_.back().opened()) ops_.closedir(frames_.back().dir);
    frames_.pop_back();
  }

  int depth() const override {
    int d = static_cast<int>(frames_.size()) - 1;
    if (frames_.size() >= 2 && top_belongs_to_entry()) --d;
    return d < 0 ? 0 : d;
  }

  void disable_recursion_pending() override {
    // Only the frame of the directory just reported may go: after a file, the top frame is the
    // directory being listed, and closing it would end that listing early.
    if (frames_.size() < 2 || !top_belongs_to_entry()) return;
    pop();
    options_ &= ~kTopFrameForEntry;
  }

  bool at_end() const override { return frames_.empty(); }

  dir_ops& ops() { return ops_; }

 private:
  static constexpr int kTopFrameForEntry = 0x20000000;
  static constexpr int kPostOrderReport = static_cast<int>(0x80000000u);
  static constexpr int kStateBits = static_cast<int>(0xF0000000u);

  struct frame {
    handle dir;
    path dir_path;
    bool identity_known = false;
    uint64_t device = 0;
    uint64_t inode = 0;

    bool opened() const { return dir != unopened(); }
  };

  // The handle slot of a frame that holds a path but no open directory.
  static handle unopened() { return reinterpret_cast<handle>(static_cast<uintptr_t>(0xBAADF00D)); }

  bool has(int option) const { return (options_ & option) != 0; }
  bool top_belongs_to_entry() const {
    return !frames_.empty() && (has(kTopFrameForEntry) || !frames_.back().opened());
  }

  void hold_back(const path& dir) { frames_.push_back(frame{unopened(), dir}); }
  path finish_step(path result, file_type type, int& type_out);
  bool is_apple_double_companion(const path& dir, const u8string& name, std::string_view bytes);
  bool leads_back_to_open_directory(const path& target);

  dir_ops ops_;
  int options_;
  std::vector<frame> frames_;
};

template <typename dir_ops>
bool state<dir_ops>::push(const path& dir, std::error_code& ec) {
  errno = 0;
  handle h = ops_.opendir(dir.c_str());
  if (h) {
    options_ |= kTopFrameForEntry;
    frames_.push_back(frame{h, dir});
    ec.clear();
    return true;
  }
  int err = errno != 0 ? errno : EIO;
  options_ &= ~kTopFrameForEntry;
  hold_back(dir);
  if (has(directory_options::skip_permission_denied) && err == EACCES) {
    ec.clear();
    return true;
  }
  ec.assign(err, std::system_category());
  return false;
}

template <typename dir_ops>
path state<dir_ops>::finish_step(path result, file_type type, int& type_out) {
  type_out = static_cast<int>(type);
  entry_.entry_path = result;
  entry_.type.store(type_out);
  return result;
}

template <typename dir_ops>
bool state<dir_ops>::is_apple_double_companion(const path& dir, const u8string& name,
                                               std::string_view bytes) {
  if (name.length() <= 2 || bytes.substr(0, 2) != "._") return false;
  std::error_code ec;
  if (status(dir / path::from_file_system(bytes), 0, ec).type == file_type::directory) return false;
  return exists(dir / path::from_file_system(bytes.substr(2)), ec);
}

template <typename dir_ops>
bool state<dir_ops>::leads_back_to_open_directory(const path& target) {
  platform::sys::file_stat st;
  std::error_code ec;
  platform::sys::stat_file(target.c_str(), platform::sys::links::follow, st, ec);
  if (ec) return false;
  for (frame& f : frames_) {
    if (!f.opened()) continue;
    if (!f.identity_known) f.identity_known = ops_.identify(f.dir, f.device, f.inode);
    if (f.identity_known && f.device == st.device && f.inode == st.inode) return true;
  }
  return false;
}

template <typename dir_ops>
path state<dir_ops>::increment(int& type, std::error_code& ec) {
  options_ &= ~kStateBits;
  ec.clear();
  entry_.cached_size.store(-1);
  entry_.cached_time.store(std::numeric_limits<int64_t>::min());

  // The second report of a directory that was held back instead of descended.
  if (has(directory_options::post_order) && frames_.size() >= 2 && !frames_.back().opened()) {
    options_ |= kPostOrderReport;
    path dir = frames_.back().dir_path;
    pop();
    return finish_step(dir, file_type::directory, type);
  }

  for (;;) {
    while (!frames_.empty() && !frames_.back().opened()) pop();
    if (frames_.empty()) return finish_step(path(), file_type::none, type);

    frame& top = frames_.back();
    errno = 0;
    const dirent* d = ops_.readdir(top.dir);
    if (!d) {
      int err = errno == ENOENT ? 0 : errno;
      if (err == 0 && has(directory_options::post_order) && frames_.size() >= 2) {
        options_ |= kPostOrderReport;
        path dir = top.dir_path;
        pop();
        return finish_step(dir, file_type::directory, type);
      }
      pop();
      if (err != 0) {
        ec.assign(err, std::system_category());
        return finish_step(path(), file_type::none, type);
      }
      continue;
    }

#ifdef DT_WHT
    if (d->d_type == DT_WHT) continue;
#endif
    std::string_view bytes(d->d_name, strnlen(d->d_name, sizeof d->d_name));
    if (bytes == "." || bytes == "..") continue;

    // The name keeps its bytes: on file systems that store names byte for byte, a name stored
    // decomposed is reachable only through exactly those bytes.
    path name;
    try {
      name = path::from_file_system(bytes);
    } catch (const utf8::exception&) {
      ec.assign(non_utf8_name_error, iterator_error_category());
      return finish_step(path(), file_type::none, type);
    }

    const path& dir = top.dir_path;
    if (!has(directory_options::keep_apple_double) && is_apple_double_companion(dir, name.string(), bytes))
      continue;

    path entry = dir / name;
    std::error_code test_ec;
    if (has(directory_options::skip_hidden) && is_hidden(entry, test_ec)) continue;

    if (!has(directory_options::no_recursion)) {
      bool link = d->d_type == DT_LNK;
      bool candidate = d->d_type == DT_DIR ||
                       (link && has(directory_options::follow_directory_symlink) &&
                        status(entry, 0, test_ec).type == file_type::directory);
      if (candidate) {
        if (!has(directory_options::cross_mount_points) && is_mount_point(entry, test_ec)) {
          hold_back(entry);
        } else if (has(directory_options::skip_packages) && is_package(entry, test_ec)) {
          hold_back(entry);
        } else if (link && leads_back_to_open_directory(entry)) {
          // Following it would walk the same directories again without end.
          hold_back(entry);
        } else {
          path target = entry;
          if (link) {
            std::error_code cwd_ec;
            path resolved = canonical(entry, current_path(cwd_ec), test_ec);
            if (!resolved.empty()) target = resolved;
          }
          if (!push(target, ec)) {
            pop();
            return finish_step(path(), file_type::none, type);
          }
        }
      }
    }

    file_type entry_type;
    switch (d->d_type) {
      case DT_FIFO: entry_type = file_type::fifo; break;
      case DT_CHR: entry_type = file_type::character; break;
      case DT_DIR: entry_type = file_type::directory; break;
      case DT_BLK: entry_type = file_type::block; break;
      case DT_REG: entry_type = file_type::regular; break;
      case DT_LNK: entry_type = file_type::symlink; break;
      case DT_SOCK: entry_type = file_type::socket; break;
      default: entry_type = file_type::unknown; break;
    }
    return finish_step(entry, entry_type, type);
  }
}

}  // namespace ifilesystem
}  // namespace v1
}  // namespace filesystem
}  // namespace korvane
