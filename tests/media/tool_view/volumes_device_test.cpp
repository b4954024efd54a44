// The list of mounted volumes on this machine, against findmnt and df: every local volume that
// the mount table shows whole is listed, in the table's order, with the device it is mounted
// from and whether it is read-only; the figures of volumes of the test's own agree with df's.
#include <sys/stat.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/tool_view/volumes.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/mount.h"
#include "tests/support/partition_oracles.h"
#include "tests/support/temp_dir.h"

namespace {

bool isBlockDevice(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

struct FindmntRow {
  std::string source, target, type, root, options;
  bool operator==(const FindmntRow&) const = default;
};

// The mounts of this process's table, in order, as findmnt lists them.
std::vector<FindmntRow> findmntRows() {
  std::istringstream in(qmtest::check_output({"findmnt", "-r", "-n", "-o", "SOURCE,TARGET,FSTYPE,FSROOT,OPTIONS"}));
  std::vector<FindmntRow> rows;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    FindmntRow row;
    fields >> row.source >> row.target >> row.type >> row.root >> row.options;
    for (std::string* field : {&row.source, &row.target, &row.root}) *field = qmtest::unescape_hex_bytes(*field);
    rows.push_back(row);
  }
  return rows;
}

bool hasOption(const std::string& options, const std::string& option) {
  return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

// The mounts that the list holds: local volumes (block devices, FUSE servers that root started)
// mounted at their root, except the device folder.
std::vector<FindmntRow> localVolumeRows() {
  std::vector<FindmntRow> rows;
  for (const FindmntRow& row : findmntRows()) {
    const bool fuseOfRoot = row.type.rfind("fuse", 0) == 0 && hasOption(row.options, "user_id=0");
    const bool local = isBlockDevice(row.source) && (row.type.rfind("fuse", 0) != 0 || fuseOfRoot);
    if (local && row.root == "/" && row.target != "/dev") rows.push_back(row);
  }
  return rows;
}

TEST(VolumesOfThisMachine, AgreeWithFindmntAndDf) {
  QM_REQUIRE_ROOT();
  for (const char* program : {"findmnt", "df", "mkfs.ext4", "mkfs.ext2"}) QM_REQUIRE_PROGRAM(program);
  qmtest::TempDir tmp;
  // Volumes of the test's own (of the kinds this kernel mounts), one read-only, one on a folder
  // whose name has a blank.
  struct Own {
    std::vector<std::string> mkfs;
    const char* type;
    const char* folder;
    const char* options;
    int32_t fsCode;
  } own[] = {{{"mkfs.ext4", "-q", "-F"}, "ext4", "own ext4", "", 0}, {{"mkfs.ext2", "-q", "-F"}, "ext2", "own-ext2", "ro", 0}};
  std::vector<std::unique_ptr<qmtest::LoopDevice>> loops;
  std::vector<std::unique_ptr<qmtest::Mount>> mounts;
  std::vector<std::string> ownPoints;
  for (const Own& o : own) {
    const std::string image = tmp.file(std::string(o.type) + ".img");
    qmtest::make_sparse_file(image, 48 << 20);
    std::vector<std::string> mkfs = o.mkfs;
    mkfs.push_back(image);
    ASSERT_EQ(qmtest::run(mkfs).status, 0);
    loops.push_back(std::make_unique<qmtest::LoopDevice>(image));
    ASSERT_TRUE(loops.back()->ok());
    const std::string folder = tmp.file(o.folder);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    mounts.push_back(std::make_unique<qmtest::Mount>(loops.back()->device(), folder, o.type, o.options));
    ASSERT_TRUE(mounts.back()->ok());
    ownPoints.push_back(folder);
  }
  // A bind mount of a folder of a volume is part of a listed volume: not listed again.
  const std::string inner = ownPoints[0] + "/inner", bound = tmp.file("bound");
  ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(bound.c_str(), 0755), 0);
  qmtest::Mount bind(inner, bound, "", "bind");
  ASSERT_TRUE(bind.ok());

  // Other tests mount and unmount meanwhile: the list is compared with a table that findmnt read
  // the same before and after it.
  std::vector<KV::Volume> volumes;
  std::vector<FindmntRow> expected;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::vector<FindmntRow> before = localVolumeRows();
    volumes = VolumesPlatform_();
    expected = localVolumeRows();
    if (expected == before) break;
  }
  ASSERT_EQ(volumes.size(), expected.size());
  for (size_t i = 0; i < volumes.size(); ++i) {
    const KV::Volume& v = volumes[i];
    const FindmntRow& row = expected[i];
    SCOPED_TRACE(row.target);
    EXPECT_EQ(v.mountPoint, row.target);
    EXPECT_EQ(v.rawDevicePath, row.source);
    EXPECT_EQ(v.readOnly, hasOption(row.options, "ro"));
  }
  for (size_t n = 0; n < ownPoints.size(); ++n) {
    const std::string& point = ownPoints[n];
    SCOPED_TRACE(point);
    const KV::Volume* v = nullptr;
    for (const KV::Volume& candidate : volumes)
      if (candidate.mountPoint == point) v = &candidate;
    ASSERT_TRUE(v);
    std::istringstream df(qmtest::check_output({"df", "-B1", "--output=size,used", point}));
    std::string header;
    std::getline(df, header);
    int64_t size = -1, used = -1;
    df >> size >> used;
    EXPECT_EQ(v->totalBytes, size);
    EXPECT_EQ(v->usedBytes, used);
    EXPECT_EQ(v->wholeDiskRawPath, v->rawDevicePath) << "a whole loop device";
    EXPECT_EQ(v->fsCode, own[n].fsCode);
  }
  EXPECT_EQ(KV::mount_point_for_path(bound), bound);
}

}  // namespace
