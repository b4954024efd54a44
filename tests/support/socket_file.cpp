/*
 * Makes the entry by binding a Unix stream socket to the path, since bind itself creates the file
 * and close does not remove it.
 */
#include "tests/support/socket_file.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace qmtest {

void make_socket_file(const std::string& path) {
  sockaddr_un address{};
  // The length must stay below the array's size so that a terminating zero fits.
  ASSERT_LT(path.size(), sizeof address.sun_path) << path;
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(s);
  ASSERT_EQ(bound, 0) << path << ": " << std::strerror(errno);
}

}  // namespace qmtest
