// The read-ahead of a device's range, over a file that stands for the device: every piece comes
// in order with the bytes of its place, the last one short; a read that fails or comes short
// ends the pieces with its error; a reader given up halfway stops its thread.
#include "storage/device_read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

constexpr uint64_t kPiece = 64 * 1024;

// Bytes that differ from piece to piece and within each.
std::string pattern(size_t bytes) {
  std::string text(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>((i * 131 + i / kPiece) & 0xFF);
  return text;
}

class DeviceReadAheadTest : public testing::Test {
 protected:
  void SetUp() override {
    content_ = pattern(5 * kPiece + 1000);
    write_file(dir_.file("device"), content_);
    fd_ = open(dir_.file("device").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }

  TempDir dir_;
  std::string content_;
  int fd_ = -1;
};

TEST_F(DeviceReadAheadTest, PiecesComeInOrderWithTheBytesOfTheirPlace) {
  struct Case {
    const char* what;
    uint64_t length;
    unsigned depth;
  } cases[] = {
      {"the whole file, the last piece short", 5 * kPiece + 1000, 3},
      {"whole pieces only, one ahead", 4 * kPiece, 1},
      {"less than a piece", 100, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KV::DeviceReadAhead reader(fd_, c.length, kPiece, 1, c.depth);
    uint64_t expected = 0;
    for (;;) {
      const KV::DeviceReadAhead::Piece piece = reader.next();
      ASSERT_EQ(piece.error, 0);
      if (piece.bytes == 0) break;
      ASSERT_EQ(piece.offset, expected);
      ASSERT_EQ(piece.bytes, std::min(kPiece, c.length - expected));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(piece.data), piece.bytes), content_.substr(expected, piece.bytes));
      expected += piece.bytes;
    }
    EXPECT_EQ(expected, c.length);
    // Nothing more comes after the end.
    EXPECT_EQ(reader.next().bytes, 0u);
  }
}

TEST_F(DeviceReadAheadTest, AReadThatComesShortOrFailsEndsThePiecesWithItsError) {
  {
    // The range runs past the file's end: the piece there comes short.
    KV::DeviceReadAhead reader(fd_, 7 * kPiece, kPiece, 1);
    KV::DeviceReadAhead::Piece piece;
    int pieces = 0;
    while ((piece = reader.next()).error == 0 && piece.bytes != 0) ++pieces;
    EXPECT_EQ(pieces, 5);
    EXPECT_EQ(piece.error, EIO);
    EXPECT_EQ(piece.offset, 5 * kPiece);
  }
  {
    // A descriptor that cannot be read: the first piece carries the read's errno.
    const int writeOnly = open(dir_.file("device").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    {
      KV::DeviceReadAhead reader(writeOnly, 2 * kPiece, kPiece, 1);
      EXPECT_EQ(reader.next().error, EBADF);
    }
    close(writeOnly);
  }
}

TEST_F(DeviceReadAheadTest, AReaderGivenUpHalfwayStopsItsThread) {
  for (unsigned taken : {0u, 1u, 2u}) {
    SCOPED_TRACE(std::to_string(taken) + " pieces taken");
    KV::DeviceReadAhead reader(fd_, 5 * kPiece, kPiece, 1, 1);
    for (unsigned i = 0; i < taken; ++i) ASSERT_EQ(reader.next().error, 0);
    // The destructor stops the thread, which waits for a free buffer: a hang fails the test
    // run by its time limit.
  }
}

}  // namespace
}  // namespace qmtest
