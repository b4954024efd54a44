/*
 * Exercises whole-file reads and writes and the positional calls on real files, in a temporary
 * folder of each test's own. The bool forms report failure by returning false and filling an
 * optional error object, the positional calls by -1 and errno. Output strings start out with stale
 * text, so that a call which fails, or reads nothing, must be seen to clear them.
 */
#include "foundation/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

// The term i / 256 sets the blocks of 256 bytes apart, since i * 7 alone repeats after each: byte
// 0 is 0, byte 256 is 1793 mod 256 = 1, byte 4096 is 16. A piece that is dropped, repeated or
// swapped therefore changes the content.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 256);
  return s;
}

TEST(ReadFileContents, ReadsTheWholeFileAcrossPieces) {
  qmtest::TempDir dir;
  for (size_t size : {0ul, 1ul, 4096ul, 10000ul}) {
    const std::string content = pattern(size);
    qmtest::write_file(dir.file("f"), content);
    EXPECT_EQ(KV::read_file_contents(dir.file("f")), content) << size;
    std::string out = "stale";
    std::shared_ptr<KV::Error> error;
    EXPECT_TRUE(KV::read_file_contents(dir.file("f"), out, &error)) << size;
    EXPECT_EQ(out, content);
    EXPECT_EQ(error, nullptr);
  }
}

TEST(ReadFileContents, FailuresAreEmptyAndReported) {
  qmtest::TempDir dir;
  struct FailCase {
    const char* name;
    std::string path;
    int err;
  };
  const FailCase cases[] = {
      {"missing file", dir.file("missing"), ENOENT},
      // A folder opens for reading but every read fails: that is an error, not an empty file.
      {"read error", dir.path(), EISDIR},
  };
  for (const FailCase& c : cases) {
    // This form returns the empty string on failure too, so its result alone cannot tell a failed
    // read from an empty file.
    EXPECT_EQ(KV::read_file_contents(c.path), "") << c.name;
    std::string out = "stale";
    std::shared_ptr<KV::Error> error;
    EXPECT_FALSE(KV::read_file_contents(c.path, out, &error)) << c.name;
    EXPECT_EQ(out, "") << c.name;
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->domain, "KV::SYSTEM");
    EXPECT_EQ(error->code, c.err) << c.name;
    EXPECT_FALSE(KV::read_file_contents(c.path, out, nullptr));  // no slot: still a failure
  }
}

TEST(ReadFileContents, AFileBeyondTheCeilingIsNotRead) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("f"), pattern(10000));
  // The ceiling is inclusive, and 0 is a real ceiling, not "no limit". A refused file leaves the
  // output empty rather than cut to the ceiling.
  struct Case {
    size_t max_size;
    bool read;
  } cases[] = {{10000, true}, {9999, false}, {4096, false}, {0, false}};
  for (const Case& c : cases) {
    std::string out = "stale";
    std::shared_ptr<KV::Error> error;
    EXPECT_EQ(KV::read_file_contents(dir.file("f"), out, &error, c.max_size), c.read) << c.max_size;
    EXPECT_EQ(out, c.read ? pattern(10000) : "") << c.max_size;
    if (!c.read) {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->code, EFBIG);
    }
  }
}

TEST(WriteFileContents, CreatesOrTruncatesTheFile) {
  qmtest::TempDir dir;
  const std::string content = pattern(10000);
  EXPECT_TRUE(KV::write_file_contents(content.data(), content.size(), dir.file("f")));
  EXPECT_EQ(qmtest::read_file(dir.file("f")), content);
  // A null pointer is accepted when the size is 0, and the 10000 bytes written before are gone.
  EXPECT_TRUE(KV::write_file_contents(nullptr, 0, dir.file("f")));
  EXPECT_EQ(qmtest::read_file(dir.file("f")), "");
  EXPECT_TRUE(KV::write_file_contents("", 0, dir.file("new")));
  // stat proves that an empty write still creates the file.
  struct stat st;
  ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST(WriteFileContents, DataThatNeverReachesTheFileIsAFailure) {
  qmtest::TempDir dir;
  struct FailCase {
    const char* name;
    std::string path;
    size_t size;
    int err;
  };
  const FailCase cases[] = {
      {"folder missing", dir.file("none/f"), 10, ENOENT},
      // /dev/full takes the buffered write and refuses it when the stream is flushed.
      {"full device, small write", "/dev/full", 10, ENOSPC},
      {"full device, large write", "/dev/full", 100000, ENOSPC},
  };
  const std::string content = pattern(100000);
  for (const FailCase& c : cases) {
    std::shared_ptr<KV::Error> error;
    EXPECT_FALSE(KV::write_file_contents(content.data(), c.size, c.path, &error)) << c.name;
    ASSERT_NE(error, nullptr) << c.name;
    EXPECT_EQ(error->code, c.err) << c.name;
    EXPECT_FALSE(KV::write_file_contents(content.data(), c.size, c.path)) << c.name;
  }
}

TEST(PositionalIo, TransfersAtTheOffsetAndReportsFailures) {
  qmtest::TempDir dir;
  int fd = open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kv_pwrite(fd, "hello", 5, 4096), 5);
  char buffer[16] = {};
  EXPECT_EQ(kv_pread(fd, buffer, 5, 4096), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // The data ends at 4096 + 5 = 4101, so 3 bytes are left from 4098.
  EXPECT_EQ(kv_pread(fd, buffer, 16, 4098), 3);  // short at the end of the file
  EXPECT_EQ(kv_pread(fd, buffer, 16, 1 << 20), 0);
  close(fd);
  // Cleared so that EBADF can only come from the call below. The closed number stays invalid
  // because nothing opens a file in between.
  errno = 0;
  EXPECT_EQ(kv_pread(fd, buffer, 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(kv_pwrite(-1, "x", 1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
