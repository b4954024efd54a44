/*
 * Drives the byte streams through open, seek and read, checking the bytes that come back and, for
 * the memory stream, the calls that reach its primitives. Those recorded calls tell the block
 * path, where unaligned reads go through a buffer, from the direct path of aligned ones. A public
 * seek only notes the position; the resource moves at the next read. Range streams are stacked on
 * a parent that is already open, while the file and raw-disk streams run over temporary files.
 */
#include "storage/byte_stream.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "storage/byte_stream_file.h"
#include "storage/byte_stream_range.h"
#include "storage/byte_stream_raw_disk.h"
#include "tests/support/memory_byte_stream.h"
#include "tests/support/raw_disk_image_files.h"
#include "tests/support/temp_dir.h"

namespace {

using qmtest::MemoryByteStream;
using Reads = std::vector<std::pair<uint64_t, uint64_t>>;

// A fixed seed gives the same bytes on every run, and a shorter string is the beginning of a
// longer one with the same seed.
std::string randomBytes(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::shared_ptr<MemoryByteStream> openMemory(std::string data, uint32_t alignment, int mode = KV::ByteStream::kRead) {
  auto stream = std::make_shared<MemoryByteStream>(std::move(data), alignment);
  EXPECT_TRUE(stream->open(mode));
  return stream;
}

// Reads `count` bytes at `at` and returns what came back (empty after -1).
std::string readAt(KV::ByteStream& stream, uint64_t at, uint64_t count, int64_t* result = nullptr) {
  std::string out(count, '\0');
  // -2 marks a refused seek, so that a test can tell it from the -1 of a failed read.
  int64_t n = stream.seek(at) ? stream.read(out.data(), count) : -2;
  if (result) *result = n;
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Offset 1000 lies in the block at 512, so the stream seeks there once and reads two blocks: 24
// bytes come from the first and 76 from the second. The second needs no seek, because the resource
// already stands at 1024.
TEST(ByteStream, UnalignedReadGoesThroughWholeBlocks) {
  const std::string data = randomBytes(4096);
  auto stream = openMemory(data, 512);
  int64_t n = 0;
  EXPECT_EQ(readAt(*stream, 1000, 100, &n), data.substr(1000, 100));
  EXPECT_EQ(n, 100);
  EXPECT_EQ(stream->seeks, std::vector<uint64_t>{512});
  EXPECT_EQ(stream->reads, (Reads{{512, 512}, {1024, 512}}));
  // The position counts what the caller has taken, up to 1100, although the resource has been read
  // up to 1536.
  EXPECT_EQ(stream->position, 1100u);
  EXPECT_FALSE(stream->pendingSeek);
  EXPECT_EQ(stream->blockBuffer.size(), 512u);
}

TEST(ByteStream, AlignedReadGoesStraightToTheResource) {
  const std::string data = randomBytes(4096);
  auto stream = openMemory(data, 512);
  EXPECT_EQ(readAt(*stream, 1024, 512), data.substr(1024, 512));
  EXPECT_EQ(stream->seeks, std::vector<uint64_t>{1024});
  EXPECT_EQ(stream->reads, (Reads{{1024, 512}}));
  // Offset and length are whole blocks, so the bytes go straight to the caller and the block
  // buffer is never filled.
  EXPECT_TRUE(stream->blockBuffer.empty());
  // The resource is already where the next read starts: no seek.
  std::string next(512, '\0');
  EXPECT_EQ(stream->read(next.data(), 512), 512);
  EXPECT_EQ(next, data.substr(1536, 512));
  EXPECT_EQ(stream->seeks.size(), 1u);
}

// Every read, aligned or not, returns exactly the bytes of the data it covers and stops at the
// end; the data's length is not a whole number of blocks, so the last block is short.
TEST(ByteStream, ReadsReturnExactlyTheBytesTheyCover) {
  // 4000 bytes are seven blocks of 512 and one of 416, which begins at 3584.
  const std::string data = randomBytes(4000);
  struct Case {
    uint64_t at, count;
  } cases[] = {{0, 1}, {0, 512}, {1, 511}, {511, 2}, {100, 3000}, {3584, 512}, {3584, 1024},
               {3600, 400}, {3600, 401}, {3999, 1}, {3999, 600}, {3000, 5000}, {4000, 512}, {4000, 1}};
  // Alignment 0 asks for no alignment; at 4096 the whole data is shorter than a single block.
  for (uint32_t alignment : {0u, 512u, 4096u}) {
    for (const Case& c : cases) {
      // A new stream for each case, so no position or buffered block is left over from the one
      // before.
      auto stream = openMemory(data, alignment);
      int64_t n = 0;
      const std::string got = readAt(*stream, c.at, c.count, &n);
      // The cases at 4000 start exactly at the end, where substr still gives an empty string, so a
      // count of 0 is expected and not -1.
      const std::string want = data.substr(c.at, c.count);
      EXPECT_EQ(n, static_cast<int64_t>(want.size())) << alignment << " " << c.at << "+" << c.count;
      EXPECT_TRUE(got == want) << alignment << " " << c.at << "+" << c.count;
      EXPECT_EQ(stream->position, c.at + want.size()) << alignment << " " << c.at << "+" << c.count;
      // The next read continues where this one ended.
      if (c.at + want.size() < data.size()) {
        char byte = 0;
        EXPECT_EQ(stream->read(&byte, 1), 1);
        EXPECT_EQ(byte, data[c.at + want.size()]) << alignment << " " << c.at << "+" << c.count;
      }
    }
  }
}

// A failure after some bytes were delivered gives a short count. The block at 512 yields 24 bytes
// and the one at 1024 fails, so the result is 24 and the position stops at 1024. Only a read that
// delivered nothing returns -1.
TEST(ByteStream, FailingResourceReadEndsTheBlockPath) {
  const std::string data = randomBytes(4096);
  auto stream = openMemory(data, 512);
  stream->failReadsFrom = 1024;
  int64_t n = 0;
  EXPECT_EQ(readAt(*stream, 1000, 100, &n), data.substr(1000, 24));
  EXPECT_EQ(n, 24);
  EXPECT_EQ(stream->position, 1024u);

  auto failing = openMemory(data, 512);
  failing->failReadsFrom = 0;
  readAt(*failing, 10, 10, &n);
  EXPECT_EQ(n, -1);
  readAt(*failing, 512, 512, &n);  // direct path
  EXPECT_EQ(n, -1);
}

// The mode is checked before the resource is touched, so no seek or read is recorded. Write mode
// still accepts a seek, append mode does not.
TEST(ByteStream, WriteAndAppendModesCannotBeRead) {
  for (int mode : {KV::ByteStream::kWrite, KV::ByteStream::kAppend}) {
    auto stream = openMemory(randomBytes(1024), 0, mode);
    char buffer[16];
    EXPECT_EQ(stream->read(buffer, sizeof buffer), -1) << mode;
    EXPECT_TRUE(stream->reads.empty());
    EXPECT_TRUE(stream->seeks.empty());
    EXPECT_EQ(stream->seek(10), mode != KV::ByteStream::kAppend) << mode;
  }
}

TEST(ByteStream, SeekAcceptsTheEndAndRefusesBeyond) {
  auto stream = openMemory(randomBytes(1000), 0);
  EXPECT_TRUE(stream->seek(1000));
  EXPECT_TRUE(stream->pendingSeek);
  EXPECT_FALSE(stream->seek(1001));
  // A refused seek leaves the earlier position in place, so the read after it starts at the end
  // and returns 0.
  EXPECT_EQ(stream->position, 1000u);
  char byte;
  EXPECT_EQ(stream->read(&byte, 1), 0);
}

// Length, block size and alignment are taken at open and kept. A second open must fail and leave
// mode, position and length as they were.
TEST(ByteStream, OpenTakesTheGeometryOnceAndRefusesASecondOpen) {
  auto stream = std::make_shared<MemoryByteStream>(randomBytes(1000), 4096);
  EXPECT_EQ(stream->mode, 0);
  ASSERT_TRUE(stream->open(KV::ByteStream::kRead));
  EXPECT_TRUE(stream->isOpen);
  EXPECT_EQ(stream->length, 1000u);
  EXPECT_EQ(stream->blockSize, 512u);
  EXPECT_EQ(stream->alignment, 4096u);
  ASSERT_TRUE(stream->seek(10));
  // The data is now 1004 bytes long, so a refused open that took the length again would show.
  stream->data += "more";
  EXPECT_FALSE(stream->open(KV::ByteStream::kReadWrite));
  EXPECT_EQ(stream->mode, KV::ByteStream::kRead);
  EXPECT_EQ(stream->position, 10u);
  EXPECT_EQ(stream->length, 1000u);
}

// A stream that leaves out length, seek, read or write gets an exception when that primitive is
// used. Open and close succeed by default, with blocks of 512 bytes and no alignment.
TEST(ByteStream, BaseClassPrimitivesThrowWhereAStreamHasNone) {
  struct Bare : KV::ByteStream {};
  Bare bare;
  EXPECT_THROW(bare._length(), std::runtime_error);
  EXPECT_THROW(bare._seek(0), std::runtime_error);
  EXPECT_THROW(bare._read(nullptr, 0), std::runtime_error);
  EXPECT_THROW(bare._write(nullptr, 0, nullptr), std::runtime_error);
  EXPECT_TRUE(bare._open(KV::ByteStream::kRead));
  EXPECT_TRUE(bare._close());
  EXPECT_EQ(bare._blockSize(), 512u);
  EXPECT_EQ(bare._alignment(), 0u);
}

// Opens the window in the mode of its parent, so the parent must be open already. Callers pass
// temporaries, so the window has to keep the parent alive.
std::shared_ptr<KV::ByteStreamRange> openWindow(std::shared_ptr<KV::ByteStream> parent, uint64_t offset, uint64_t size) {
  auto window = std::make_shared<KV::ByteStreamRange>(parent, offset, size);
  EXPECT_TRUE(window->open(parent->mode));
  return window;
}

// The window covers bytes 4096 to 5095 of the parent, so 1000 of the 2000 bytes asked for come
// back. A further read gives -1, unlike the 0 that follows a seek to the end in the next test.
TEST(ByteStreamRange, ReadsStopAtTheWindowsEnd) {
  const std::string data = randomBytes(8192);
  auto window = openWindow(openMemory(data, 0), 4096, 1000);
  EXPECT_EQ(window->length, 1000u);
  EXPECT_EQ(window->alignment, 0u);
  int64_t n = 0;
  EXPECT_EQ(readAt(*window, 0, 2000, &n), data.substr(4096, 1000));
  EXPECT_EQ(n, 1000);
  EXPECT_EQ(window->windowPosition, 1000u);
  char byte;
  EXPECT_EQ(window->read(&byte, 1), -1);  // reached the end by reading
}

TEST(ByteStreamRange, SeekToTheEndIsRefusedWhenReading) {
  auto window = openWindow(openMemory(randomBytes(8192), 0), 4096, 1000);
  EXPECT_TRUE(window->seek(1000));  // the base class accepts the end
  char byte;
  EXPECT_EQ(window->read(&byte, 1), 0);  // the window's own seek does not
}

TEST(ByteStreamRange, UnalignedWindowReadsUseTheParentsBlocks) {
  const std::string data = randomBytes(16384);
  auto parent = openMemory(data, 512);
  auto window = openWindow(parent, 1536, 8000);
  // Offsets count from the window's start at 1536. The read at 511 covers 2047 to 2049 and so
  // crosses the parent's block edge at 2048; the one at 7000 is cut to 1000 bytes by the window's
  // end.
  for (auto [at, count] : std::vector<std::pair<uint64_t, uint64_t>>{{0, 512}, {7, 1000}, {511, 3}, {7000, 2000}}) {
    int64_t n = 0;
    const std::string want = data.substr(1536 + at, std::min<uint64_t>(count, 8000 - at));
    EXPECT_TRUE(readAt(*window, at, count, &n) == want) << at;
    EXPECT_EQ(n, static_cast<int64_t>(want.size())) << at;
  }
}

// Such a window still opens, and the failure comes only with the read. For the wrapping offset,
// UINT64_MAX - 10 plus 100 overflows to 89, which would look like an end inside the parent if the
// sum were used unchecked.
TEST(ByteStreamRange, WindowOutsideItsParentCannotBeRead) {
  struct Case {
    std::string what;
    uint64_t offset, size;
  } cases[] = {
      {"starts past the parent", 5000, 100},
      {"offset that wraps", UINT64_MAX - 10, 100},
  };
  for (const Case& c : cases) {
    auto window = openWindow(openMemory(randomBytes(4096), 0), c.offset, c.size);
    char buffer[16];
    EXPECT_EQ(window->read(buffer, sizeof buffer), -1) << c.what;
  }
  // A window reaching past the parent's end reads what the parent has.
  auto tail = openWindow(openMemory(randomBytes(4096), 0), 4000, 1000);
  char buffer[200];
  // Of the window's 1000 bytes the parent has only those from 4000 to 4095.
  EXPECT_EQ(tail->read(buffer, sizeof buffer), 96);
}

// The window itself opens in append mode. The refusal appears in its primitives, which depend on a
// parent that cannot seek in this mode.
TEST(ByteStreamRange, ParentInAppendModeRefusesTheWindow) {
  auto parent = openMemory(randomBytes(4096), 0, KV::ByteStream::kAppend);
  auto window = openWindow(parent, 0, 100);
  EXPECT_FALSE(window->_seek(0));
  char byte;
  EXPECT_EQ(window->_read(&byte, 1), -1);
}

TEST(ByteStreamFile, ReadsTheFileAndReportsItsLength) {
  qmtest::TempDir dir;
  const std::string data = randomBytes(10000);
  qmtest::write_file(dir.file("f"), data);
  auto stream = std::make_shared<KV::ByteStreamFile>(korvane::u8string(dir.file("f")));
  ASSERT_TRUE(stream->open(KV::ByteStream::kRead));
  EXPECT_EQ(stream->length, 10000u);
  EXPECT_EQ(stream->alignment, 0u);
  EXPECT_EQ(stream->blockSize, 512u);
  EXPECT_EQ(readAt(*stream, 9000, 5000), data.substr(9000));
  EXPECT_EQ(readAt(*stream, 3, 10), data.substr(3, 10));
  // Close-on-exec keeps the descriptor from being inherited by programs the process starts.
  EXPECT_NE(fcntl(fileno(stream->file), F_GETFD) & FD_CLOEXEC, 0);
}

// A failed open stores the errno as the code of an error in the system domain, and the stream
// stays closed.
TEST(ByteStreamFile, FailedOpenLeavesASystemError) {
  qmtest::TempDir dir;
  KV::ByteStreamFile stream(korvane::u8string(dir.file("missing")));
  EXPECT_FALSE(stream.open(KV::ByteStream::kRead));
  EXPECT_FALSE(stream.isOpen);
  ASSERT_TRUE(stream.lastError);
  EXPECT_EQ(stream.lastError->domain, "KV::SYSTEM");
  EXPECT_EQ(stream.lastError->code, ENOENT);
  KV::ByteStreamFile badMode(korvane::u8string(dir.file("missing")));
  EXPECT_FALSE(badMode.open(7));
}

// The five bytes may still be in the stdio buffer, where the size of the file on disk would not
// show them, yet _length must count them.
TEST(ByteStreamFile, LengthCountsOutputNotYetFlushed) {
  qmtest::TempDir dir;
  KV::ByteStreamFile stream(korvane::u8string(dir.file("out")));
  ASSERT_TRUE(stream.open(KV::ByteStream::kWrite));
  uint64_t length = 0;
  EXPECT_EQ(stream._write("hello", 5, &length), 5);
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(stream._length(), 5u);
}

// The file was never opened, so every primitive has to cope with having none: no length, failed
// seek, read and write, and a close that succeeds because there is nothing to do.
TEST(ByteStreamFile, PrimitivesWithoutAFileFail) {
  KV::ByteStreamFile stream(korvane::u8string("/nonexistent"));
  char byte;
  uint64_t length = 0;
  EXPECT_EQ(stream._length(), 0u);
  EXPECT_FALSE(stream._seek(0));
  EXPECT_EQ(stream._read(&byte, 1), -1);
  EXPECT_EQ(stream._write(&byte, 1, &length), -1);
  EXPECT_TRUE(stream._close());
}

TEST(ByteStreamRawDisk, ImageFileReadsInWholeBlocks) {
  qmtest::TempDir dir;
  // The 100 bytes after the last whole sector are not part of the disk, so the length is 10240 and
  // not 10340.
  const std::string data = randomBytes(512 * 20 + 100);
  qmtest::write_file(dir.file("disk.img"), data);
  auto stream = std::make_shared<KV::ByteStreamRawDisk>(dir.file("disk.img"));
  KV::RawDiskImageFiles::allow(stream->disk);
  ASSERT_TRUE(stream->open(KV::ByteStream::kRead));
  EXPECT_EQ(stream->length, 512u * 20);
  EXPECT_EQ(stream->alignment, 512u);
  EXPECT_EQ(stream->blockSize, 512u);
  EXPECT_EQ(readAt(*stream, 1000, 100), data.substr(1000, 100));
  EXPECT_EQ(readAt(*stream, 1024, 2048), data.substr(1024, 2048));
  // The end is a valid place to seek to; one byte further is not.
  EXPECT_TRUE(stream->_seek(512 * 20));
  EXPECT_FALSE(stream->_seek(512 * 20 + 1));
}

TEST(ByteStreamRawDisk, FailedOpenLeavesASystemError) {
  qmtest::TempDir dir;
  KV::ByteStreamRawDisk stream(dir.file("missing"));
  EXPECT_FALSE(stream.open(KV::ByteStream::kRead));
  ASSERT_TRUE(stream.lastError);
  EXPECT_EQ(stream.lastError->domain, "KV::SYSTEM");
  EXPECT_EQ(stream.lastError->code, ENOENT);
  char byte;
  EXPECT_EQ(stream._read(&byte, 1), -1);
  // A read without an open descriptor sets EINVAL, which replaces the ENOENT of the failed open on
  // the disk, while lastError was checked before.
  EXPECT_EQ(stream.disk.error, EINVAL);
}

// A raw disk has no append access of its own, so kAppend opens it write-only just as kWrite does.
TEST(ByteStreamRawDisk, OpenModesChooseTheAccessFlags) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("disk.img"), std::string(4096, '\0'));
  struct Case {
    int mode, access;
  } cases[] = {{KV::ByteStream::kRead, O_RDONLY}, {KV::ByteStream::kWrite, O_WRONLY},
               {KV::ByteStream::kReadWrite, O_RDWR}, {KV::ByteStream::kAppend, O_WRONLY}};
  for (const Case& c : cases) {
    KV::ByteStreamRawDisk stream(dir.file("disk.img"));
    KV::RawDiskImageFiles::allow(stream.disk);
    ASSERT_TRUE(stream.open(c.mode));
    // F_GETFL also returns status flags, and O_RDONLY is 0 on Linux and has no bit to test, so the
    // access mode must be masked out and compared as a value.
    EXPECT_EQ(fcntl(stream.disk.fd, F_GETFL) & O_ACCMODE, c.access) << c.mode;
    EXPECT_TRUE(stream._close());
    // Closing resets the descriptor, so a number that the system may hand out again is not used or
    // closed a second time.
    EXPECT_EQ(stream.disk.fd, -1);
  }
}

}  // namespace
