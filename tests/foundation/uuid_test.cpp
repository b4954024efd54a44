/*
 * Checks that KV::parse_uuid turns the 36-character text form into bytes in GUID layout, that the
 * name-space constants share that layout, and that the other forms listed are refused with
 * std::invalid_argument.
 */
#include "foundation/uuid.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ParseUuid, SwapsTheFirstThreeFields) {
  // The first three fields are reversed byte by byte, so 00112233 gives 33 22 11 00 and 4455 gives
  // 55 44; the last eight bytes keep the order of the text.
  const KV::uuid_bytes expected = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(KV::parse_uuid("00112233-4455-6677-8899-AABBCCDDEEFF"), expected);
  EXPECT_EQ(KV::parse_uuid("00112233-4455-6677-8899-aabbccddeeff"), expected);
}

TEST(ParseUuid, NameSpaceConstantsAreInGuidLayout) {
  const KV::uuid_bytes dns = {0x10, 0xb8, 0xa7, 0x6b, 0xad, 0x9d, 0xd1, 0x11,
                              0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(KV::uuid_namespace_dns, dns);
  KV::uuid_bytes url = dns;
  url[0] = 0x11;
  EXPECT_EQ(KV::uuid_namespace_url, url);
}

TEST(ParseUuid, RefusesEverythingButTheStandardForm) {
  const std::string refused[] = {
      "",
      "00112233-4455-6677-8899-AABBCCDDEEF",    // one digit short
      "00112233-4455-6677-8899-AABBCCDDEEFF0",  // one digit long
      "{00112233-4455-6677-8899-AABBCCDDEEFF}",
      "00112233445566778899AABBCCDDEEFF",
      "0011223-34455-6677-8899-AABBCCDDEEFF",   // hyphen misplaced
      "00112233-4455-6677-8899-AABBCCDDEEFG",   // not hex
      std::string("00112233-4455-6677-8899-AABBCCDDEEFF\0junk", 41),
  };
  // The last entry carries its length, 41 = 36 + 1 + 4, so that the NUL and the text after it
  // reach the parser.
  for (const std::string& text : refused) {
    try {
      KV::parse_uuid(text);
      ADD_FAILURE() << "accepted \"" << text << "\"";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Not a UUID string.");
    }
  }
}

}  // namespace
