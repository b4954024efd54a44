// Device names in the order people count them: runs of digits compare by their numeric value, so
// disk2 comes before disk10, sdb2 before sdb10 and loop1p2 before loop1p10. Everything else
// compares byte by byte, except that a digit comes before any other byte at the same place.
#pragma once

#include <compare>
#include <string_view>

// The order of a and b. Digit runs of equal value are equivalent whatever their leading zeros
// ("disk02" and "disk2"); runs of any length compare without overflow.
std::weak_ordering KVCompareNamesNumerically(std::string_view a, std::string_view b);
