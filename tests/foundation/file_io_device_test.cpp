#include "foundation/file_io.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

// A tmpfs of a few pages mounted on a fresh folder for one test, unmounted on every way out.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& options) {
    mounted_ = mount("quillmore-test", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) umount2(dir_.path().c_str(), 0);
  }
  bool ok() const { return mounted_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  qmtest::TempDir dir_;
  bool mounted_ = false;
};

TEST(WriteFileContentsDevice, AFullFileSystemFailsTheWrite) {
  QM_REQUIRE_ROOT();
  SmallTmpfs fs("size=64k");
  ASSERT_TRUE(fs.ok()) << "mount: " << errno;
  const std::string big(1 << 20, 'x');
  std::shared_ptr<KV::Error> error;
  EXPECT_FALSE(KV::write_file_contents(big.data(), big.size(), fs.file("big"), &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, ENOSPC);

  // Once there is room again, what fits is written and reported as written.
  ASSERT_EQ(unlink(fs.file("big").c_str()), 0);
  const std::string small(1000, 'y');
  EXPECT_TRUE(KV::write_file_contents(small.data(), small.size(), fs.file("small")));
  EXPECT_EQ(KV::read_file_contents(fs.file("small")), small);
}

}  // namespace
