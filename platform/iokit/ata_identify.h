// The 256 words a drive answers to ATA IDENTIFY DEVICE: the kernel keeps a copy of them for every
// drive it runs through libata (sysfs "id", hex words), and a pass-through command reads them
// afresh (512 bytes, little-endian words). Only what the registry and the SMART reader use is
// decoded: serial number, model, rotation and the SMART feature set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::iokit {

using IdentifyWords = std::array<uint16_t, 256>;

// The words of the kernel's text form: 256 four-digit hex numbers separated by blanks or line
// ends; nothing for any other count or a word that is not hex.
std::optional<IdentifyWords> identify_words_from_text(std::string_view text);
// The words of the 512 bytes a drive sends.
IdentifyWords identify_words_from_bytes(const uint8_t* data);

// Serial number (words 10-19) and model (words 27-46), trimmed; "" when blank or when they hold
// anything but printable ASCII.
std::string identify_serial(const IdentifyWords& words);
std::string identify_model(const IdentifyWords& words);

// Word 82 bit 0: the drive has the SMART feature set (a word of all zeros or all ones is not
// filled in and says nothing).
bool identify_smart_supported(const IdentifyWords& words);
// Word 85 bit 0: the SMART feature set is switched on.
bool identify_smart_enabled(const IdentifyWords& words);

// Word 217, the nominal rotation rate: true for a drive that does not rotate, false for one that
// gives its speed, nothing when the drive does not say.
std::optional<bool> identify_solid_state(const IdentifyWords& words);

}  // namespace platform::iokit
