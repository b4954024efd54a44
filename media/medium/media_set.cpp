/*
 * Orders and matches media by BSD name instead of by address, so that two objects made for one
 * name meet as one member.
 */
#include "media/medium/media_set.h"

#include <algorithm>

#include "media/medium/media.h"
#include "media/extensions/name_order.h"

bool KVMediaNameOrder::operator()(const std::shared_ptr<KVMedia>& a, const std::shared_ptr<KVMedia>& b) const {
  // Two nulls compare equal here, and the lines below can rely on both pointers.
  if (!a || !b) return !a && b;
  // Names that count the same but are spelled differently ("sdb02", "sdb2") are still two media.
  const auto order = KVCompareNamesNumerically(a->bsdName(), b->bsdName());
  if (order != 0) return order < 0;
  return a->bsdName() < b->bsdName();
}

bool KVMediaSetsIntersect(const KVMediaSet& a, const KVMediaSet& b) {
  // Walking the smaller set keeps the test cheap: 2 members against 500 cost at most 2 lookups.
  const KVMediaSet& smaller = a.size() <= b.size() ? a : b;
  const KVMediaSet& larger = a.size() <= b.size() ? b : a;
  return std::any_of(smaller.begin(), smaller.end(), [&](const auto& m) { return larger.count(m) != 0; });
}

bool KVMediaListContains(const KVMediaList& list, const KVMedia& media) {
  return std::any_of(list.begin(), list.end(), [&](const auto& m) { return media.isEqual(m.get()); });
}
