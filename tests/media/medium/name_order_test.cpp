// The numeric order of device names, checked against a natural-sort key written in Python.
#include "media/extensions/name_order.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media_set.h"
#include "tests/media/media_fakes.h"
#include "tests/support/python.h"

namespace {

// The oracle: digit runs become numbers, the text between them stays text.
const char* const natural_key = R"(
import re, sys
def key(s):
    return [int(t) if i % 2 else t for i, t in enumerate(re.split(r'(\d+)', s))]
for line in sys.stdin.read().split('\n')[:-1]:
    a, b = line.split('\x1f')
    ka, kb = key(a), key(b)
    print((ka > kb) - (ka < kb))
)";

// Besides ordinary names, the list has an empty one, bare numbers, a leading zero ("sdb02") and
// numbers too large for 64 bits. "a1" and "a!" part from byte order: the key splits "a1" into "a"
// and 1, and "a" sorts before "a!", so "a1" comes first. Names must not contain a newline or \x1f,
// which separate the records.
const std::vector<std::string> names = {
    "disk2",   "disk10",   "disk2s2", "disk2s10", "sdb",     "sdb2",      "sdb10",    "sdb02", "sdc",
    "sda",     "loop1p2",  "loop1p10", "loop10",  "loop1",   "nvme0n1p2", "nvme0n1p10", "nvme1n1", "mmcblk0p1",
    "dm-0",    "dm-10",    "dm-2",    "a!",      "a1",      "a",         "",         "9",     "10",
    "x99999999999999999999999", "x100000000000000000000000", "sr0",
};

// Yields the same -1, 0 or 1 that the Python key prints, so the answers can be compared as text.
int sign(std::weak_ordering order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

TEST(NameOrder, AgreesWithThePythonNaturalKeyOnEveryPair) {
  std::vector<std::string> records;
  for (const std::string& a : names)
    for (const std::string& b : names) records.push_back(a + '\x1f' + b);
  // Python runs once for all pairs. Its answers come back in the order of the records, so the
  // loops below must nest as the ones above do.
  std::vector<std::string> answers = qmtest::python_lines(natural_key, records);
  size_t i = 0;
  for (const std::string& a : names)
    for (const std::string& b : names) {
      EXPECT_EQ(std::to_string(sign(KVCompareNamesNumerically(a, b))), answers[i]) << '"' << a << "\" vs \"" << b << '"';
      ++i;
    }
}

// Plain text order would put "disk10" before "disk2", since '1' sorts before '2'. Both directions
// are checked.
TEST(NameOrder, CountsDigitRuns) {
  struct Case {
    const char* before;
    const char* after;
  };
  for (const Case& c : {Case{"disk2", "disk10"}, Case{"sdb2", "sdb10"}, Case{"loop1p2", "loop1p10"},
                        Case{"disk2s2", "disk2s10"}, Case{"nvme0n1p9", "nvme0n1p10"}}) {
    EXPECT_EQ(KVCompareNamesNumerically(c.before, c.after), std::weak_ordering::less) << c.before << " " << c.after;
    EXPECT_EQ(KVCompareNamesNumerically(c.after, c.before), std::weak_ordering::greater) << c.after << " " << c.before;
  }
}

TEST(NameOrder, SetsOfMediaIterateInNameOrderAndKeepOneMediumPerName) {
  KVMediaSet set;
  for (const char* name : {"sdb10", "sdb2", "sdb", "sdb1", "loop1p10", "loop1p2"}) set.insert(KVMediaTesting::make(name));
  // Must be turned away: the expected order below lists "sdb2" once.
  set.insert(KVMediaTesting::make("sdb2"));  // a second object with a name already in the set
  std::vector<std::string> order;
  for (const auto& media : set) order.push_back(media->bsdName());
  EXPECT_EQ(order, (std::vector<std::string>{"loop1p2", "loop1p10", "sdb", "sdb1", "sdb2", "sdb10"}));
}

// The numeric comparison calls the two names equivalent, as both hold 2. A set ordered by it alone
// would drop one of two different devices, so the set has to separate such names further.
TEST(NameOrder, SameNumberSpelledTwiceIsTwoMedia) {
  KVMediaSet set{KVMediaTesting::make("sdb2"), KVMediaTesting::make("sdb02")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(KVCompareNamesNumerically("sdb2", "sdb02"), std::weak_ordering::equivalent);
}

}  // namespace
