// Sets of media. A medium is identified by its BSD name, not by its address: the registry may
// hold a newer object for a name that an older set still refers to, and both count as one.
#pragma once

#include <memory>
#include <set>
#include <vector>

class KVMedia;

// Media by the numeric order of their BSD names (disk2 before disk10), equal names being one
// member; a null entry comes first.
struct KVMediaNameOrder {
  bool operator()(const std::shared_ptr<KVMedia>& a, const std::shared_ptr<KVMedia>& b) const;
};

using KVMediaSet = std::set<std::shared_ptr<KVMedia>, KVMediaNameOrder>;
using KVMediaList = std::vector<std::shared_ptr<KVMedia>>;

// Whether the two sets have a member in common.
bool KVMediaSetsIntersect(const KVMediaSet& a, const KVMediaSet& b);

// Whether the list holds a medium equal to `media` (by BSD name).
bool KVMediaListContains(const KVMediaList& list, const KVMedia& media);
