/*
 * Checks the nesting limit that property_list_nesting_within applies to property lists, in XML and
 * in binary form. Two builders make lists of an exact depth, so a limit equal to the depth must
 * pass and a limit one lower must fail; a third assembles binary lists object by object, for
 * shapes a regular writer would not produce. Cyclic and damaged binary input must give false too,
 * so that answer does not by itself mean the list is too deep.
 */
#include "platform/property_list_nesting.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/python.h"

namespace {

// Even levels are arrays and odd ones dictionaries, from the outside in: depth 3 gives array,
// dictionary, array around the string, and depth 0 the bare string.
std::string nested_xml(size_t depth) {
  std::string text = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n";
  for (size_t i = 0; i < depth; ++i) text += i % 2 ? "<dict><key>k</key>" : "<array>";
  text += "<string>x</string>";
  // Closes the innermost container first. The index is unsigned, so it is tested before it is
  // decremented; a condition of i >= 0 would never end the loop.
  for (size_t i = depth; i-- > 0;) text += i % 2 ? "</dict>" : "</array>";
  return text + "</plist>\n";
}

// A binary list from Python's writer, nested `depth` containers deep.
std::string nested_binary(size_t depth) {
  return qmtest::python(R"(
import plistlib, sys
depth = int(sys.stdin.read())
value = "x"
for i in range(depth):
    value = [value, 1] if i % 2 else {"k": value}
sys.stdout.buffer.write(plistlib.dumps(value, fmt=plistlib.FMT_BINARY))
)",
                        std::to_string(depth));
}

// A binary list of hand-made objects (each a hex string, in the object table's order), one-byte
// offsets and references, object 0 at the top.
std::string binary_objects(const std::string& hex_objects_joined_by_space) {
  // Python's bytes() rejects values above 255, so each object must start within the first 256
  // bytes of the list, header included.
  return qmtest::python(R"(
import struct, sys
objects = [bytes.fromhex(o) for o in sys.stdin.read().split()]
out = bytearray(b"bplist00")
offsets = []
for o in objects:
    offsets.append(len(out))
    out += o
table = len(out)
out += bytes(offsets)
out += struct.pack(">6xBBQQQ", 1, 1, len(objects), 0, table)
sys.stdout.buffer.write(out)
)",
                        hex_objects_joined_by_space);
}

TEST(PropertyListNesting, CountsNestedContainersInXml) {
  EXPECT_TRUE(platform::property_list_nesting_within(nested_xml(0), 0));
  EXPECT_TRUE(platform::property_list_nesting_within(nested_xml(10), 10));
  EXPECT_FALSE(platform::property_list_nesting_within(nested_xml(11), 10));
  EXPECT_FALSE(platform::property_list_nesting_within(nested_xml(200000), 128));
  // Siblings do not nest; empty and commented-out containers do not count.
  std::string wide = "<plist><array>";
  for (int i = 0; i < 1000; ++i) wide += "<dict><key>a</key><array/></dict>";
  wide += "</array></plist>";
  EXPECT_TRUE(platform::property_list_nesting_within(wide, 2));
  EXPECT_TRUE(platform::property_list_nesting_within(
      "<plist><array><!-- <array><array><array> --><string><![CDATA[<array><array>]]></string></array></plist>", 1));
  EXPECT_TRUE(platform::property_list_nesting_within("<plist><array ><dict\n></dict></array></plist>", 2));
  EXPECT_FALSE(platform::property_list_nesting_within("<plist><array ><dict\n></dict></array></plist>", 1));
}

TEST(PropertyListNesting, FollowsTheReferencesOfBinaryLists) {
  EXPECT_TRUE(platform::property_list_nesting_within(nested_binary(0), 0));
  EXPECT_TRUE(platform::property_list_nesting_within(nested_binary(40), 40));
  EXPECT_FALSE(platform::property_list_nesting_within(nested_binary(41), 40));

  struct Case {
    const char* name;
    std::string objects;
    // The answer expected for a limit of 2. In "three levels" objects 0, 1 and 2 each hold the
    // next, which makes 3. A cycle has no finite depth, so it must end in false and not in endless
    // recursion.
    bool within_two;
  } cases[] = {
      {"array of a dictionary of a string", "a101 d10203 5161 5162", true},
      {"a shared container counts on every path", "a20101 a102 5178", true},
      {"three levels", "a101 a102 a103 5178", false},
      {"a long count written as an integer object", "af10020102 5161 5162", true},
      {"an array that holds itself", "a100", false},
      {"two arrays that hold each other", "a101 a100", false},
      {"a reference past the object table", "a109", false},
      {"a count larger than the data", "af13ffffffffffffffff", false},
      {"a count marker that is no integer", "af5101", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::property_list_nesting_within(binary_objects(c.objects), 2), c.within_two) << c.name;

  std::string good = nested_binary(3);
  struct Damage {
    const char* name;
    // Written as 32 minus the position in the 32-byte trailer: 32 - 6 is its byte 6. Positions 9,
    // 17 and 25 are the second-highest bytes of big-endian 8-byte numbers, so 0xFF there makes the
    // number enormous.
    size_t offset_from_end;  // the trailer byte to change
    unsigned char value;
  } damages[] = {
      {"offset width 0", 32 - 6, 0},
      {"reference width 9", 32 - 7, 9},
      {"object count beyond the data", 32 - 9, 0xFF},
      {"top object past the count", 32 - 17, 0xFF},
      {"offset table past the trailer", 32 - 25, 0xFF},
  };
  // Each damage goes into a fresh copy, one at a time. The list is only 3 deep against a limit of
  // 128, so depth cannot be what makes the answer false.
  for (const auto& d : damages) {
    std::string bad = good;
    bad[bad.size() - d.offset_from_end] = static_cast<char>(d.value);
    EXPECT_FALSE(platform::property_list_nesting_within(bad, 128)) << d.name;
  }
  EXPECT_FALSE(platform::property_list_nesting_within("bplist00", 128)) << "no trailer";
}

}  // namespace
