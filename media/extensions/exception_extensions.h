// Call stacks as the framework's failure reports write them down: the return addresses, then the
// address the program was loaded at, from which a reader finds each address in the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_image.h"

namespace KV {

// Each return address as "0x%lx", then the load address as "0x%llx" (all ones when it is not
// known). The load address is the start of the process's lowest mapping unless one is given.
std::vector<std::string> formatted_call_stack_return_addresses(
    const std::vector<uintptr_t>& returnAddresses,
    std::optional<uint64_t> loadAddress = platform::process_load_address());

}  // namespace KV
