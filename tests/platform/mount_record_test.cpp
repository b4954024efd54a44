// The volume operations' record of a mount counts only in the boot that saved it: a record that
// outlived a restart of the system says nothing about a later mount on the same place.
#include "platform/volumes/mount_record.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

namespace volumes = platform::volumes;

volumes::boot_id_source boot(const std::string& id) {
  return [id] { return id; };
}

TEST(MountRecord, CountsOnlyInTheBootThatSavedIt) {
  qmtest::TempDir dir;
  const std::string records = dir.file("records"), mount_point = "/media/Ondavia";
  const volumes::mount_record saved(records, mount_point, boot("boot A"));
  volumes::volume_error error;
  ASSERT_TRUE(saved.save(true, error)) << error.message;
  qmtest::write_file(saved.server_pid_file(), "4242\n");

  struct Case {
    const char* what;
    std::string boot;
    bool counts;
  } cases[] = {
      {"read in the boot that saved it", "boot A", true},
      {"read after a restart", "boot B", false},
      {"read where the boot cannot be told", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const volumes::mount_record record(records, mount_point, boot(c.boot));
    EXPECT_EQ(record.current(), c.counts);
    EXPECT_EQ(record.created_folder(), c.counts);
    EXPECT_EQ(record.has_server(), c.counts);
  }
  // A record of another mount point is not this one's, whatever its boot.
  EXPECT_FALSE(volumes::mount_record(records, "/media/Other", boot("boot A")).current());
}

TEST(MountRecord, ARecordThatNamesNoBootCountsForNothing) {
  qmtest::TempDir dir;
  const std::string records = dir.file("records"), mount_point = "/media/Ondavia";
  const volumes::mount_record record(records, mount_point, boot("boot A"));
  volumes::volume_error error;
  ASSERT_TRUE(record.save(false, error)) << error.message;
  // As records were written before they named their boot.
  const std::string pid_file = record.server_pid_file();
  qmtest::write_file(pid_file.substr(0, pid_file.size() - 4), mount_point + "\ncreated-folder\n");
  qmtest::write_file(pid_file, "4242\n");
  EXPECT_FALSE(record.current());
  EXPECT_FALSE(record.created_folder());
  EXPECT_FALSE(record.has_server());
}

TEST(MountRecord, IsNotSavedWhereTheBootCannotBeTold) {
  qmtest::TempDir dir;
  const volumes::mount_record record(dir.file("records"), "/media/Ondavia", boot(""));
  volumes::volume_error error;
  EXPECT_FALSE(record.save(true, error));
  EXPECT_NE(error.message.find("boot"), std::string::npos) << error.message;
  EXPECT_FALSE(record.current());
}

TEST(MountRecord, TheKernelNamesThisBoot) {
  const std::string id = volumes::kernel_boot_id();
  // The kernel's form: 36 characters of a UUID, no line end.
  EXPECT_EQ(id.size(), 36u) << id;
  EXPECT_EQ(id, volumes::kernel_boot_id());
}

TEST(MountRecord, ForgettingTakesEveryFileKeptBesideIt) {
  qmtest::TempDir dir;
  const volumes::mount_record record(dir.file("records"), "/media/Ondavia", boot("boot A"));
  volumes::volume_error error;
  ASSERT_TRUE(record.save(true, error)) << error.message;
  for (const std::string& file : {record.server_pid_file(), record.server_keeper_file(), record.server_status_file(),
                                  record.deferred_finder_info_file()})
    qmtest::write_file(file, "kept\n");
  record.forget();
  EXPECT_EQ(qmtest::run({"find", dir.file("records"), "-type", "f"}).out, "");
}

}  // namespace
