// The constant facts of each property: whether a set of values may write it, and where it falls
// in the order in which a set is written (flags that lock a file after the values they would
// block).
#pragma once

#include <cstdint>

#include "fs/property_id.h"

namespace KV::FS {

struct property_traits {
  int32_t id;
  // 0 for no place in the order; otherwise 0x80000000 plus a rank from 0 to 5. Compared as a
  // signed number, so unranked properties sort above every rank.
  uint32_t set_order;
  bool read_only;
  // Carried for completeness of the table; nothing reads it.
  bool second_flag;
};

namespace detail {

// The record of an id from 0 to 36; null_property's for any other number.
const property_traits& traits_of(property_id id);

// set_order as the signed number that orders a set of writes (higher first).
inline int32_t signed_set_order(const property_traits& traits) { return static_cast<int32_t>(traits.set_order); }

}  // namespace detail

}  // namespace KV::FS
