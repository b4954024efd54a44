// A Unix-domain socket left in the file system, for tests of code that must tell sockets from
// other kinds of entries.
#pragma once

#include <string>

namespace qmtest {

// Binds a socket at `path` and closes it, so that only the entry stays; fails the test on error.
void make_socket_file(const std::string& path);

}  // namespace qmtest
