/*
 * Checks Base64 coding and SHA-256 file digests against Python's own modules, and the handling of
 * odd input against fixed expectations. Bytes travel to Python as hex text or as a file path, and
 * its printed answers are compared as strings. The random generators have fixed seeds, so each run
 * tests the same bytes.
 */
#include "media/extensions/data_extensions.h"

#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace KV {
namespace {

// Writes two lower-case digits per byte, the high half first, so 0x0f becomes "0f". This is the
// form Python's fromhex reads and hexdigest prints.
std::string hex(const uint8_t* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

TEST(Base64, EncodesLikePythonAndDecodesBack) {
  std::mt19937 random(7);
  std::vector<platform::Data> samples;
  std::vector<std::string> records;
  // Lengths 0 to 19 meet every remainder of three, and so each padding: one byte left over ends in
  // "==", two in "=", none without padding.
  for (size_t length = 0; length < 20; ++length) {
    platform::Data bytes(length);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    samples.push_back(bytes);
    records.push_back(hex(bytes.data(), bytes.size()));
  }
  const std::vector<std::string> expected = qmtest::python_lines(
      "import base64, sys\n"
      "for line in sys.stdin: print(base64.b64encode(bytes.fromhex(line.strip())).decode())\n",
      records);
  for (size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(base64_encoded_string(samples[i]), expected[i]) << records[i];
    EXPECT_EQ(data_with_base64_encoded_string(expected[i].c_str()), samples[i]) << records[i];
  }
}

TEST(Base64, DecodingSkipsUnknownCharacters) {
  // Seven letters carry 42 bits, enough for the five bytes of "Hello" with 2 bits left, so the
  // padding may be missing. A lone "Q" carries 6 bits, less than a byte, and gives nothing,
  // whereas empty text gives empty data.
  const platform::Data hello{'H', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* text;
    std::optional<platform::Data> expected;
  } cases[] = {
      {"SGVsbG8=", hello},
      {"SGVs\nbG8=\n", hello},
      {"SGVs*bG8!", hello},
      {"\u00e9SGVsbG8", hello},
      {"", platform::Data{}},
      {"Q", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(data_with_base64_encoded_string(c.text), c.expected) << c.text;
  try {
    data_with_base64_encoded_string(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Input string cannot be nil.");
  }
}

TEST(FileDigest, MatchesSha256sumAcrossBlocks) {
  qmtest::TempDir dir;
  std::mt19937 random(11);
  // An empty file must still have a digest. 20000 is 2 * 8192 + 3616, so it does not end on a
  // multiple of 8192.
  for (size_t size : {size_t{0}, size_t{8192}, size_t{20000}}) {
    std::string content(size, '\0');
    for (char& c : content) c = static_cast<char>(random());
    const std::string path = dir.file("data" + std::to_string(size));
    qmtest::write_file(path, content);
    const std::optional<platform::crypto::Sha256Digest> digest = sha256_digest_with_contents_of_file(path);
    ASSERT_TRUE(digest) << size;
    const std::string expected = qmtest::python(
        "import hashlib, sys\nprint(hashlib.sha256(open(sys.stdin.readline().strip(), 'rb').read()).hexdigest())\n",
        path + "\n");
    // Python's print ends the digest with a newline, hence the one added here.
    EXPECT_EQ(hex(digest->data(), digest->size()) + "\n", expected) << size;
  }
}

TEST(FileDigest, UnreadableFileGivesNothingAfterOneLogLine) {
  qmtest::TempDir dir;
  struct Case {
    std::string path;
    std::string line;  // empty: no log line
  } cases[] = {
      {dir.path(), "[1] digest failed for " + dir.path() + ": -1 -- Is a directory\n"},
      {dir.file("missing"), "[1] digest failed for " + dir.file("missing") + ": -1 -- No such file or directory\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // A new capture for each path keeps the line of one case out of the next.
    qmtest::LogCapture log;
    EXPECT_FALSE(sha256_digest_with_contents_of_file(c.path)) << c.path;
    EXPECT_EQ(log.text(), c.line);
  }
}

}  // namespace
}  // namespace KV
