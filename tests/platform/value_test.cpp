/*
 * Checks how a Value converts between kinds, what lookups give for absent keys, and how property
 * lists are written and read. The tests build their values in place and share no state. The round
 * trip passes the writer's output to the parser and compares the result with the starting value,
 * so it checks the two together and not the XML text itself.
 */
#include "platform/value.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Array;
using platform::Dictionary;
using platform::Value;

TEST(Value, NumbersConvertAsPlatformNumbersDo) {
  // Fractions are cut toward zero: rounding would give 3 here, and flooring would give -3 for
  // -2.9.
  EXPECT_EQ(Value(2.9).as_int(), 2);
  EXPECT_EQ(Value(-2.9).as_int(), -2);
  EXPECT_EQ(Value(true).as_int(), 1);
  EXPECT_EQ(Value(int64_t{0}).as_bool(), false);
  EXPECT_EQ(Value(uint64_t{UINT64_MAX}).as_int(), -1);  // the same 64 bits
  // 1e300 lies far outside the 64-bit range, so there is no integer at all instead of a clamped
  // one.
  EXPECT_FALSE(Value(1e300).as_int().has_value());
  EXPECT_FALSE(Value("1").as_int().has_value());
  EXPECT_EQ(Value(3), Value(3.0));
  EXPECT_FALSE(Value(3) == Value("3"));
}

TEST(Value, MissingKeysAndOtherTypesReadAsNull) {
  Value v(Dictionary{{"Size", Value(int64_t{4096})}, {"Inner", Value(Dictionary{{"Name", Value("disk")}})}});
  EXPECT_EQ(v["Size"].int_or(0), 4096);
  EXPECT_EQ(v["Inner"]["Name"].string_or(""), "disk");
  EXPECT_TRUE(v["Absent"].is_null());
  // "Size" holds a number, and looking up a key in it gives null, so chained lookups need no check
  // at each step.
  EXPECT_TRUE(v["Size"]["Deeper"].is_null());
  EXPECT_EQ(v["Size"].as_string(), nullptr);
}

TEST(Value, PropertyListsRoundTrip) {
  Value original(Dictionary{
      {"fstype", Value("hfs")},
      {"journaled", Value(true)},
      {"fsBlockCount", Value(int64_t{1} << 40)},
      {"negative", Value(int64_t{-5})},
      {"ratio", Value(0.25)},
      {"uuid", Value(platform::Data{0xde, 0xad, 0xbe, 0xef})},
      {"list", Value(Array{Value("a"), Value(int64_t{1})})},
  });
  std::string xml = platform::to_xml_property_list(original);
  auto parsed = platform::parse_property_list(xml);
  ASSERT_TRUE(parsed.has_value()) << xml;
  EXPECT_EQ(*parsed, original) << platform::describe(*parsed);
}

TEST(Value, RefusesWhatIsNoListTooLargeOrTooDeep) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t max_size;
  };
  // The tags balance, 201 arrays in 3030 bytes, far below the size limit of 1 << 20 used for this
  // case, so only the depth can be the reason for refusal.
  std::string deep = "<plist><array>";
  for (int i = 0; i < 200; ++i) deep += "<array>";
  for (int i = 0; i < 200; ++i) deep += "</array>";
  deep += "</array></plist>";
  const Case cases[] = {
      {"empty", "", 100},
      {"not a list", "hello world", 100},
      {"larger than allowed", "<plist><string>abc</string></plist>", 10},
      {"nested past the limit", deep, 1 << 20},
  };
  for (const Case& c : cases) EXPECT_FALSE(platform::parse_property_list(c.bytes, c.max_size).has_value()) << c.name;
}

}  // namespace
