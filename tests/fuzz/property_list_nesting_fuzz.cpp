// Any bytes as a serialised property list, XML or binary: measuring how deep its containers nest
// never reads outside the input, never loops for ever on references that form a cycle, and
// answers the same for a limit as for the next one up whenever the list is within the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/property_list_nesting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (size_t limit : {1, 8, 128}) {
    if (platform::property_list_nesting_within(bytes, limit) && !platform::property_list_nesting_within(bytes, limit + 1))
      std::abort();
  }
  return 0;
}
