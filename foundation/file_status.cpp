/*
 * Turns the type bits of a st_mode value into a file_type, ignoring the twelve permission bits
 * below them.
 */
#include "foundation/file_status.h"

namespace korvane {
namespace filesystem {
inline namespace v1 {

file_type file_type_of_mode(unsigned mode) {
  // Octal 0100644 shifts to 8, a regular file; 040755 shifts to 4, a directory.
  switch (mode >> 12) {
    case 1: return file_type::fifo;
    case 2: return file_type::character;
    case 4: return file_type::directory;
    case 6: return file_type::block;
    case 8: return file_type::regular;
    case 10: return file_type::symlink;
    case 12: return file_type::socket;
    default: return file_type::unknown;
  }
}

}  // namespace v1
}  // namespace filesystem
}  // namespace korvane
