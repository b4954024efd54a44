// Any bytes as what a drive or the kernel answers about it: sense data after a pass-through
// command, and the kernel's text copy of a drive's IDENTIFY words. Neither reads outside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/iokit/ata_identify.h"
#include "platform/iokit/ata_pass_through.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto sense = platform::iokit::parse_pass_through_sense(data, size); sense && sense->registers)
    (void)sense->registers->status;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto words = platform::iokit::identify_words_from_text(text)) {
    (void)platform::iokit::identify_model(*words);
    (void)platform::iokit::identify_serial(*words);
  }
  return 0;
}
