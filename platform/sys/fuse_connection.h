// The kernel's control file system of FUSE connections: one folder per connection, named after
// the device number of the file system it serves, whose file "abort" ends the connection at once.
// Every request still waiting for the server, and every later one, then fails with ENOTCONN: the
// callers held by a server that stopped answering return, and its volume can be unmounted.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace platform::sys {

inline constexpr const char* default_fuse_connections = "/sys/fs/fuse/connections";

// The name of the connection folder of the FUSE file system with device number `device` (st_dev,
// as stat and the mount table give it): the kernel's own encoding of the number, in decimal.
std::string fuse_connection_name(uint64_t device);

// Aborts the connection of the FUSE file system with device number `device`, through the control
// file system at `connections`. Where none is mounted there, one is mounted for the moment on a
// fresh folder of its own and unmounted again. Needs root. False with ec on failure (ENOENT: no
// such connection).
bool abort_fuse_connection(uint64_t device, std::error_code& ec,
                           const std::string& connections = default_fuse_connections);

}  // namespace platform::sys
