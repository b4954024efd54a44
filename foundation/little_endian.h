// Little-endian integers in byte buffers, as the MBR and GPT store them. The caller bounds the
// buffer; these only assemble the bytes.
#pragma once

#include <cstdint>

namespace KV::little_endian {

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}
inline uint64_t get64(const uint8_t* p) { return uint64_t{get32(p + 4)} << 32 | get32(p); }

}  // namespace KV::little_endian
