// What a medium's "Content" says, the text that entries take from devices, and the IDENTIFY words
// the registry and the SMART reader decode.
#include "platform/iokit/content_names.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/iokit/ata_identify.h"
#include "platform/iokit/storage_device.h"

namespace {

namespace io = platform::iokit;

// The rows show that the scheme decides how a type is read. A GPT type is turned to upper case, an
// Apple type passes through, and an MBR type goes through a table of names.
TEST(ContentNames, PartitionContentByScheme) {
  struct Case {
    const char* what;
    io::ProbeValues values;
    // An MBR byte with no name in the table comes back as its own text. So does 0x1ff, which is
    // 511 and too large for one byte. A device with no partition entry, even one that has a table
    // itself, gives an empty string.
    const char* content;
  };
  const Case cases[] = {
      {"GPT type in upper case", {{"PART_ENTRY_SCHEME", "gpt"}, {"PART_ENTRY_TYPE", "48465300-0000-11aa-aa11-00306543ecac"}},
       "48465300-0000-11AA-AA11-00306543ECAC"},
      {"Apple map type as it stands", {{"PART_ENTRY_SCHEME", "mac"}, {"PART_ENTRY_TYPE", "Apple_partition_map"}},
       "Apple_partition_map"},
      {"MBR EFI", {{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0xef"}}, "EFI"},
      {"MBR HFS", {{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0xaf"}}, "Apple_HFS"},
      {"MBR Apple boot", {{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0xab"}}, "Apple_Boot"},
      {"MBR FAT32 with LBA", {{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0xc"}}, "DOS_FAT_32"},
      {"MBR extended holds no file system", {{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0xf"}},
       "DOS_Extended_partition"},
      {"MBR byte without a name", {{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0x42"}}, "0x42"},
      {"MBR text that is no byte", {{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_TYPE", "0x1ff"}}, "0x1ff"},
      {"no entry", {{"PTTYPE", "gpt"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(io::partition_content(c.values), c.content) << c.what;
}

// A scheme without a name of its own gets the suffix, so "atari" becomes "atari_partition_scheme".
// An empty scheme must stay empty and not become a bare suffix.
TEST(ContentNames, SchemesAndUuids) {
  EXPECT_EQ(io::scheme_content("gpt"), "GUID_partition_scheme");
  EXPECT_EQ(io::scheme_content("dos"), "FDisk_partition_scheme");
  EXPECT_EQ(io::scheme_content("mac"), "Apple_partition_scheme");
  EXPECT_EQ(io::scheme_content("atari"), "atari_partition_scheme");
  EXPECT_EQ(io::scheme_content(""), "");

  // The flag passed to medium_uuid picks the key: true goes with a whole disk and its PTUUID,
  // false with a partition and its PART_ENTRY_UUID. An MBR disk has just the eight digits of its
  // signature there, which is no GUID, so the answer is empty.
  const io::ProbeValues gpt_disk = {{"PTTYPE", "gpt"}, {"PTUUID", "c0ffee00-1234-4abc-9def-001122334455"}};
  const io::ProbeValues dos_disk = {{"PTTYPE", "dos"}, {"PTUUID", "4c1e0f9a"}};
  const io::ProbeValues gpt_part = {{"PART_ENTRY_SCHEME", "gpt"}, {"PART_ENTRY_UUID", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}};
  const io::ProbeValues dos_part = {{"PART_ENTRY_SCHEME", "dos"}, {"PART_ENTRY_UUID", "4c1e0f9a-01"}};
  EXPECT_EQ(io::medium_uuid(gpt_disk, true), "C0FFEE00-1234-4ABC-9DEF-001122334455");
  EXPECT_EQ(io::medium_uuid(dos_disk, true), "");
  EXPECT_EQ(io::medium_uuid(gpt_part, false), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  EXPECT_EQ(io::medium_uuid(dos_part, false), "");  // a disk signature and a number, no GUID
}

TEST(DeviceText, OnlyPrintableTextIsTaken) {
  struct Case {
    // A std::string and not a char pointer, because one row holds a NUL. As a C string that row
    // would end at "Nul", which is printable, and the case would test nothing.
    std::string text;
    const char* taken;
  };
  const Case cases[] = {
      {"  PocketDrive  ", "PocketDrive"},
      {"Zo\xc3\xab Disk", "Zo\xc3\xab Disk"},
      {"Bad\xff\xfe", ""},        // not UTF-8
      {"Tab\there", ""},          // a control character
      {std::string("Nul\0x", 5), ""},
      {"    ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(io::printable_text(c.text), c.taken) << c.text;
}

// Each word is four digits and one separator, and the 256th ends in a newline. Cutting five
// characters therefore removes exactly one word, and appending "0001" adds a separate one instead
// of lengthening the last.
TEST(IdentifyWords, TextMustHoldExactly256HexWords) {
  std::string words;
  for (int i = 0; i < 256; ++i) words += (i % 8 == 7) ? "0001\n" : "0001 ";
  ASSERT_TRUE(io::identify_words_from_text(words));
  EXPECT_FALSE(io::identify_words_from_text(words.substr(0, words.size() - 5)));  // 255 words
  EXPECT_FALSE(io::identify_words_from_text(words + "0001"));                      // 257 words
  std::string bad = words;
  // Both damaged texts still hold 256 words, so the count alone cannot reject them: one has a
  // digit that is not hexadecimal, the other a word of five digits.
  bad.replace(0, 4, "00g1");
  EXPECT_FALSE(io::identify_words_from_text(bad));
  bad = words;
  bad.replace(0, 4, "12345");
  EXPECT_FALSE(io::identify_words_from_text(bad));
}

// Bit 0 carries the answer in both words: 0x746b has it set and 0x746a has not, 0x7469 means
// enabled and 0x7468 disabled. A word 82 of 0xffff counts as not supported although its bit 0 is
// set.
TEST(IdentifyWords, SmartFeatureSet) {
  struct Case {
    uint16_t word82, word85;
    bool supported, enabled;
  };
  const Case cases[] = {
      {0x746b, 0x7469, true, true},
      {0x746b, 0x7468, true, false},
      {0x746a, 0x7468, false, false},
      {0x0000, 0x0000, false, false},  // not filled in
      {0xffff, 0x0000, false, false},
  };
  for (const auto& c : cases) {
    // The braces zero all the words, so nothing but words 82 and 85 can affect the result.
    io::IdentifyWords w{};
    w[82] = c.word82;
    w[85] = c.word85;
    EXPECT_EQ(io::identify_smart_supported(w), c.supported) << std::hex << c.word82;
    EXPECT_EQ(io::identify_smart_enabled(w), c.enabled) << std::hex << c.word85;
  }
  // Strings hold two characters a word, the first in the high byte; binary junk is no name.
  io::IdentifyWords w{};
  w[27] = ('A' << 8) | 'B';
  w[28] = ('C' << 8) | ' ';
  // The rest of the model field is filled with blanks, as a drive pads it. The blank in word 28
  // and these must all be trimmed to leave "ABC".
  for (int i = 29; i < 47; ++i) w[i] = 0x2020;
  EXPECT_EQ(io::identify_model(w), "ABC");
  // The bytes 1 and 2 are control characters, so the whole serial is dropped and not just those
  // two.
  w[10] = 0x0102;
  EXPECT_EQ(io::identify_serial(w), "");
}

}  // namespace
