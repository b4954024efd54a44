/*
 * Sets and reads the calling thread's name through pthreads, with one byte limit for both
 * directions.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace platform {

namespace {
constexpr size_t max_name_bytes = 15;  // the kernel's 16 bytes with their NUL
}  // namespace

int set_current_thread_name(const std::string& name) {
  size_t length = name.size();
  // If the first byte cut off continues a character, the cut moves back to that character's start:
  // 14 ASCII letters and a two-byte character keep 14 bytes, not 15.
  if (length > max_name_bytes) {
    length = max_name_bytes;
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  return pthread_setname_np(pthread_self(), name.substr(0, length).c_str());
}

std::string current_thread_name() {
  char name[max_name_bytes + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace platform
