// Facts about the machine the tool runs on.
#pragma once

namespace KV {

// The tool is built for x86-64 only, so the processor always runs 64-bit code.
constexpr bool is_processor_64bit_capable() { return true; }

}  // namespace KV
