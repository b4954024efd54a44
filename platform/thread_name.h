// Names of threads as tools that list a process's threads show them.
#pragma once

#include <string>

namespace platform {

// Names the calling thread; the name is cut to the 15 bytes the kernel keeps (at a UTF-8
// character boundary). 0, or an errno value.
int set_current_thread_name(const std::string& name);

// The calling thread's name; empty when it cannot be read.
std::string current_thread_name();

}  // namespace platform
