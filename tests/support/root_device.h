// The block device that holds this machine's root file system, for tests that look at the live
// system disk (read only).
#pragma once

#include <string>

namespace qmtest {

// The kernel name of the block device that holds "/" ("vda1"); empty when "/" is on none (a
// container's overlay, tmpfs).
std::string root_device_name();

}  // namespace qmtest
