#include "foundation/log_record.h"

#include <cstring>

namespace KV::log {
namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Copies the text and its NUL, then zeros up to its padded size; returns the end.
uint8_t* put_text(uint8_t* out, std::string_view text) {
  const size_t padded = padded_text_size(text.size());
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  std::memset(out + text.size(), 0, padded - text.size());
  return out + padded;
}

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 character
// (`text` is longer than `limit`), so that a cut text stays readable.
size_t utf8_prefix(std::string_view text, size_t limit) {
  size_t length = limit;
  while (length > 0 && (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80) --length;
  return length;
}

}  // namespace

format_scan scan_format(const char* format) {
  format_scan scan;
  const char* p = format;
  while (*p != '\0') {
    if (*p == '%') {
      if (p[1] == '%') {
        p += 2;
        continue;
      }
      ++scan.specifiers;
    }
    ++p;
  }
  scan.length = static_cast<size_t>(p - format);
  return scan;
}

size_t lay_out_record(size_t format_length, record_item* items, size_t count) {
  if (format_length >= max_padded_text_size) return 0;
  size_t used = record_header_size + padded_text_size(format_length);
  if (count > max_record_size / 8 || used + 8 * count > max_record_size) return 0;
  for (size_t i = 0; i < count; ++i) {
    if (items[i].is_text()) {
      // Every later argument takes at least 8 bytes; what remains, in whole 8-byte steps, is
      // this text's room (at least 8 by the check above).
      const size_t later = 8 * (count - i - 1);
      const size_t room = std::min((max_record_size - used - later) & ~size_t{7}, max_padded_text_size);
      const std::string_view text = items[i].text();
      if (padded_text_size(text.size()) > room) items[i].cut_text(utf8_prefix(text, room - 1));
    }
    used += items[i].encoded_size();
  }
  return used;
}

void encode_record(uint8_t* out, size_t size, const record_fields& fields, const char* format,
                   size_t format_length, const record_item* items, size_t count) {
  put64(out, static_cast<uint64_t>(fields.time));
  put16(out + 8, static_cast<uint16_t>(fields.facility));
  put16(out + 10, static_cast<uint16_t>(fields.event));
  put16(out + 12, static_cast<uint16_t>(size - record_header_size));
  out[14] = fields.level;
  out[15] = record_marker;
  uint8_t* p = put_text(out + record_header_size, std::string_view(format, format_length));
  for (size_t i = 0; i < count; ++i) {
    if (items[i].is_text()) {
      p = put_text(p, items[i].text());
    } else {
      put64(p, items[i].bits());
      p += 8;
    }
  }
}

}  // namespace KV::log
