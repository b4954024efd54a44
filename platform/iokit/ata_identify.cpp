/*
 * Turns either form of a drive's IDENTIFY answer, hex text or raw bytes, into one array of 256
 * words, from which the remaining functions each decode a single fact. The decoders use fixed word
 * indexes without checks, which the array's fixed size allows. They keep no state and can be
 * called in any order.
 */
#include "platform/iokit/ata_identify.h"

#include <charconv>

namespace platform::iokit {
namespace {

// ATA strings put the first character of each pair in the high byte of its word, and are
// padded with spaces.
std::string identify_string(const IdentifyWords& words, size_t first, size_t count) {
  std::string text;
  for (size_t i = first; i < first + count; ++i) {
    // The word 0x4142 gives "AB".
    text += static_cast<char>(words[i] >> 8);
    text += static_cast<char>(words[i] & 0xff);
  }
  // One unprintable byte, a NUL included, discards the whole string; this runs before trimming, so
  // padding with NULs is not accepted as blank.
  for (char c : text)
    if (c < 0x20 || c > 0x7e) return {};
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

}  // namespace

std::optional<IdentifyWords> identify_words_from_text(std::string_view text) {
  IdentifyWords words{};
  size_t count = 0;
  size_t pos = 0;
  const std::string_view blanks = " \t\r\n";
  while (true) {
    pos = text.find_first_not_of(blanks, pos);
    if (pos == std::string_view::npos) break;
    size_t end = text.find_first_of(blanks, pos);
    if (end == std::string_view::npos) end = text.size();
    // The count is tested before the store below, so a 257th word is refused and not written past
    // the array.
    if (count == words.size() || end - pos != 4) return std::nullopt;
    unsigned value = 0;
    auto [stop, ec] = std::from_chars(text.data() + pos, text.data() + end, value, 16);
    // from_chars stops at the first character that is not hex: "12g4" yields 0x12 without an
    // error, and only the end position shows that the word was bad.
    if (ec != std::errc() || stop != text.data() + end) return std::nullopt;
    words[count++] = static_cast<uint16_t>(value);
    pos = end;
  }
  if (count != words.size()) return std::nullopt;
  return words;
}

// `data` must hold 512 bytes; the low byte comes first, so 0x34 0x12 becomes 0x1234.
IdentifyWords identify_words_from_bytes(const uint8_t* data) {
  IdentifyWords words{};
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return words;
}

std::string identify_serial(const IdentifyWords& words) { return identify_string(words, 10, 10); }

std::string identify_model(const IdentifyWords& words) { return identify_string(words, 27, 20); }

bool identify_smart_supported(const IdentifyWords& words) {
  uint16_t w = words[82];
  return w != 0 && w != 0xffff && (w & 1) != 0;
}

bool identify_smart_enabled(const IdentifyWords& words) { return (words[85] & 1) != 0; }

std::optional<bool> identify_solid_state(const IdentifyWords& words) {
  const uint16_t rate = words[217];
  if (rate == 1) return true;
  // 7200 revolutions are 0x1c20 and fall in this range; 0 and 0xffff fall outside it and give no
  // answer.
  if (rate >= 0x0401 && rate <= 0xfffe) return false;  // revolutions per minute
  return std::nullopt;
}

}  // namespace platform::iokit
