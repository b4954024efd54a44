// Counting this process's open descriptors, to show that an operation leaks none.
#pragma once

namespace qmtest {

// The number of entries in /proc/self/fd (the count includes the one used to read it).
int open_descriptor_count();

}  // namespace qmtest
