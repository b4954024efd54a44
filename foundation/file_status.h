// The status record of a file-system object: its type, owner, group, times, size and permissions,
// each with a "not filled" value for what a status call could not or was not asked to read.
#pragma once

#include <cstdint>
#include <limits>

namespace korvane {
namespace filesystem {
inline namespace v1 {

enum class file_type : int {
  none = 0,        // the status call failed for a reason other than the two below
  not_found = -1,
  regular = 1,
  directory = 2,
  symlink = 3,
  block = 4,
  character = 5,
  fifo = 6,
  socket = 7,
  unknown = 8,     // also: the status call was refused (EPERM, EACCES)
};

// The file type of a st_mode value.
file_type file_type_of_mode(unsigned mode);

enum class identity_kind : int { user = 0, group = 1 };

struct identity {
  identity_kind kind;
  int64_t id;  // -1 when not filled
};

inline constexpr int64_t time_not_filled = std::numeric_limits<int64_t>::min();
inline constexpr uint16_t permissions_not_filled = 0xFFFF;

struct file_status {
  identity owner{identity_kind::user, -1};
  identity group{identity_kind::group, -1};
  int64_t modification_time = time_not_filled;  // microseconds since 1970
  int64_t change_time = time_not_filled;
  int64_t access_time = time_not_filled;
  int64_t birth_time = time_not_filled;
  uint64_t size = 0;
  file_type type = file_type::none;
  uint16_t permissions = permissions_not_filled;  // st_mode & 0xFFF
};

}  // namespace v1
}  // namespace filesystem
}  // namespace korvane
