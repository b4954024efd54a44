// Any bytes as an XML property list: parsing never throws and never reads outside the input.
#include <cstddef>
#include <cstdint>

#include "foundation/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KV::PropertyList root(data, size);
  // Look through what came out, the way the disk-image reader does.
  (void)root["resource-fork"]["blkx"].is_array();
  if (root.is_dictionary()) {
    for (const auto& [key, value] : *root.dictionary()) {
      if (value.is_data()) (void)value.data()->storage.size();
      if (value.is_string()) (void)value.string()->length();
    }
  }
  return 0;
}
