/*
 * Feeds small XML property lists to the parser and checks the typed values that come out, from
 * scalars and base64 data to nested containers. Most tests build a document with plist(), turn it
 * into a value with parse(), then read it through the kind-specific accessors, held() or
 * bytesOf(). Faulty input is expected to show up as an empty value, while asking a value for the
 * wrong kind is expected to throw. The last test takes its document from Python's plistlib instead
 * of a hand-written string.
 */
#include "foundation/property_list.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/python.h"

namespace {

using KV::PropertyList;

// Passes pointer and length, so the text need not end at a NUL. Callers often hand in a temporary
// and read the result afterwards, so the value must not point into `xml`.
PropertyList parse(const std::string& xml) { return PropertyList(xml.data(), xml.size()); }

// A plist document around one value.
std::string plist(const std::string& value) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + value + "</plist>";
}

std::string bytesOf(const PropertyList& value) {
  auto buffer = value.data();
  // The buffer carries its length twice, in `size` and in the storage itself; every read through
  // this helper checks that they agree.
  EXPECT_EQ(buffer->size, buffer->storage.size());
  return std::string(buffer->storage.begin(), buffer->storage.end());
}

// `depth` elements named `name`, each inside the one before.
std::string nested(const std::string& name, int depth) {
  // All opening tags come before all closing ones: nested("array", 2) gives
  // <array><array></array></array>.
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<" + name + ">";
  for (int i = 0; i < depth; ++i) s += "</" + name + ">";
  return s;
}

template <typename T>
T held(const PropertyList& value) {
  // any_cast matches the exact type and converts nothing, so held<int64_t> also checks how the
  // number is stored: a held int would throw.
  return boost::any_cast<T>(value.value());
}

TEST(PropertyList, PlistRootAndBareRootGiveTheSameDictionary) {
  for (const std::string& xml : {plist("<dict><key>a</key><string>x</string></dict>"),
                                 std::string("<dict><key>a</key><string>x</string></dict>")}) {
    PropertyList root = parse(xml);
    ASSERT_TRUE(root.is_dictionary()) << xml;
    EXPECT_EQ(root.dictionary()->size(), 1u);
    ASSERT_TRUE(root["a"].is_string());
    EXPECT_EQ(*root["a"].string(), korvane::u8string("x"));
  }
}

TEST(PropertyList, ScalarsConvertByElementName) {
  // Leading space is skipped and reading stops at the first non-digit, so " 42x" counts as 42.
  // Text with no digits at all is a fault, tested further down.
  EXPECT_EQ(held<int64_t>(parse(plist("<integer> 42x</integer>"))), 42);
  EXPECT_EQ(held<int64_t>(parse(plist("<integer>-9223372036854775808</integer>"))), INT64_MIN);
  EXPECT_DOUBLE_EQ(held<double>(parse(plist("<real>2.5e3</real>"))), 2500.0);
  EXPECT_TRUE(held<bool>(parse(plist("<true/>"))));
  EXPECT_FALSE(held<bool>(parse(plist("<false></false>"))));
  // A date stays as its text, held in a plain std::string rather than the u8string used for
  // <string>.
  EXPECT_EQ(*held<std::shared_ptr<std::string>>(parse(plist("<date>2024-01-02T03:04:05Z</date>"))),
            "2024-01-02T03:04:05Z");
  EXPECT_EQ(*held<std::shared_ptr<std::string>>(parse(plist("<date/>"))), "");
  EXPECT_EQ(*parse(plist("<string/>")).string(), korvane::u8string());
  // Both entity forms are resolved: &#233; is U+00E9, which is C3 A9 in UTF-8.
  EXPECT_EQ(*parse(plist("<string>a &amp; b &#233;</string>")).string(), korvane::u8string("a & b \xC3\xA9"));
  EXPECT_EQ(*parse(plist("<string>  spaced  </string>")).string(), korvane::u8string("  spaced  "));
  EXPECT_TRUE(parse(plist("<array/>")).array()->empty());
}

TEST(PropertyList, DataIsBase64WithSpaceAndPaddingSkipped) {
  // Four characters carry 24 bits, or three bytes. "QUI" carries 18 bits: two bytes come out and
  // the two spare bits are dropped, with or without the "=". Padding does not end the data either,
  // so "Q=U=J=D" still reads as "QUJD". The last case gives its length explicitly because its
  // bytes begin with a NUL.
  struct Case {
    std::string text, bytes;
  } cases[] = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QUI", "AB"},
      {"QQ==", "A"},
      {"\n\tQU JD\n  QUJD\n", "ABCABC"},
      {"Q=U=J=D", "ABC"},
      {"", ""},
      {"AAEC/w==", std::string("\x00\x01\x02\xFF", 4)},
  };
  for (const Case& c : cases) {
    PropertyList value = parse(plist("<data>" + c.text + "</data>"));
    ASSERT_TRUE(value.is_data()) << c.text;
    EXPECT_EQ(bytesOf(value), c.bytes) << c.text;
  }
  EXPECT_EQ(bytesOf(parse(plist("<data/>"))), "");
}

// One fault anywhere in the document makes the whole document the empty value.
TEST(PropertyList, AnyFaultGivesTheEmptyValue) {
  // A lone "Q" holds 6 bits, too few for a byte. The twenty-digit integer lies beyond int64_t. An
  // empty <real/> or <integer> is a fault, although an empty <string/>, <date/> or <data/> is a
  // value.
  const std::string cases[] = {
      "",
      "not xml at all",
      "<dict><key>a</key>",
      plist(""),
      plist("<data>Q</data>"),
      plist("<data>QUJ@</data>"),
      plist("<data>QU\xC3\xA9JD</data>"),
      plist("<integer>x</integer>"),
      plist("<integer></integer>"),
      plist("<integer>99999999999999999999</integer>"),
      plist("<real>abc</real>"),
      plist("<real/>"),
      plist("<true>yes</true>"),
      plist("<array><string>a</string><set/></array>"),
      plist("<dict><key>a</key><string>x</string><string>b</string><string>y</string></dict>"),
      plist("<dict><key>a</key><string>x</string><key>b</key></dict>"),
      plist("<string>\xFF\xFE</string>"),
      plist("<dict><key>\xC3</key><true/></dict>"),
      plist(nested("array", 200)),
  };
  for (const std::string& xml : cases) {
    EXPECT_TRUE(parse(xml).empty()) << xml.substr(0, 120);
  }
  EXPECT_TRUE(parse(plist(nested("array", 50))).is_array());  // nesting within the XML limit
  // A null pointer with a nonzero size and a valid pointer with size zero both count as no
  // document.
  EXPECT_TRUE(PropertyList(nullptr, 10).empty());
  EXPECT_TRUE(PropertyList("<true/>", 0).empty());
}

TEST(PropertyList, LaterDuplicateKeyReplacesTheEarlierValue) {
  PropertyList root = parse(plist("<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict>"));
  ASSERT_TRUE(root.is_dictionary());
  EXPECT_EQ(root.dictionary()->size(), 1u);
  EXPECT_EQ(held<int64_t>(root["a"]), 2);
}

TEST(PropertyList, LookupsGiveTheEmptyValueAndAccessorsOfTheWrongKindThrow) {
  PropertyList root = parse(plist("<dict><key></key><string>empty key</string><key>s</key><string>x</string>"
                                  "<key>list</key><array><integer>1</integer></array></dict>"));
  ASSERT_TRUE(root.is_dictionary());
  EXPECT_EQ(*root[""].string(), korvane::u8string("empty key"));
  EXPECT_TRUE(root["missing"].empty());
  // A lookup key that is not valid UTF-8 finds nothing instead of throwing.
  EXPECT_TRUE(root["\xFF"].empty());
  EXPECT_TRUE(root["list"].is_array());
  // Subscripting something other than a dictionary also gives the empty value, so chained lookups
  // need no check at each step.
  EXPECT_TRUE(root["list"]["s"].empty());
  EXPECT_TRUE(root["s"]["s"].empty());
  EXPECT_TRUE(PropertyList()["s"].empty());
  EXPECT_FALSE(PropertyList().is_string());
  EXPECT_FALSE(PropertyList().is_dictionary());
  EXPECT_THROW(root["s"].data(), boost::bad_any_cast);
  EXPECT_THROW(root["list"].string(), boost::bad_any_cast);
  EXPECT_THROW(PropertyList().dictionary(), boost::bad_any_cast);
}

TEST(PropertyList, KeysCompareAsNormalisedText) {
  // "é" written decomposed finds the key written precomposed.
  PropertyList root = parse(plist("<dict><key>caf\xC3\xA9</key><true/></dict>"));
  // "e" followed by CC 81 (U+0301) composes to U+00E9, the C3 A9 of the stored key.
  EXPECT_TRUE(held<bool>(root["cafe\xCC\x81"]));
}

TEST(PropertyList, CopiesShareContainersAndBuffers) {
  PropertyList root = parse(plist("<dict><key>d</key><data>QUJD</data></dict>"));
  PropertyList copy = root;
  // Writes through one copy and reads through the other: "ABC" becomes "ZBC" in both.
  root["d"].data()->storage[0] = 'Z';
  EXPECT_EQ(bytesOf(copy["d"]), "ZBC");
  EXPECT_EQ(root.dictionary(), copy.dictionary());
}

// A document written by Python's plistlib, read back value by value.
TEST(PropertyList, ReadsWhatPythonsPlistlibWrites) {
  QM_REQUIRE_PROGRAM("python3");
  const std::string script = R"(
import plistlib, sys, datetime
value = {
  "name": "Disque \u00e9tendu \u2603",
  "count": -12345678901,
  "ratio": 0.125,
  "flags": [True, False],
  "blob": bytes(range(256)) * 3,
  "when": datetime.datetime(2020, 5, 17, 8, 30, 0),
  "nested": {"list": [{"a": 1}, {"b": b""}], "empty": {}},
}
sys.stdout.buffer.write(plistlib.dumps(value, fmt=plistlib.FMT_XML))
)";
  PropertyList root = parse(qmtest::python(script));
  ASSERT_TRUE(root.is_dictionary());
  EXPECT_EQ(*root["name"].string(), korvane::u8string("Disque \xC3\xA9tendu \xE2\x98\x83"));
  EXPECT_EQ(held<int64_t>(root["count"]), -12345678901);
  EXPECT_DOUBLE_EQ(held<double>(root["ratio"]), 0.125);
  auto flags = root["flags"].array();
  ASSERT_EQ(flags->size(), 2u);
  EXPECT_TRUE(held<bool>((*flags)[0]));
  EXPECT_FALSE(held<bool>((*flags)[1]));
  std::string blob;
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 256; ++b) blob += static_cast<char>(b);
  EXPECT_EQ(bytesOf(root["blob"]), blob);
  EXPECT_EQ(*held<std::shared_ptr<std::string>>(root["when"]), "2020-05-17T08:30:00Z");
  auto list = root["nested"]["list"].array();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(held<int64_t>((*list)[0]["a"]), 1);
  // Empty bytes must arrive as data of length zero; a missing entry would make data() throw.
  EXPECT_EQ(bytesOf((*list)[1]["b"]), "");
  EXPECT_TRUE(root["nested"]["empty"].is_dictionary());
}

}  // namespace
