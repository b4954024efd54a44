// Damaged volumes, one structure at a time: every step of the finishing chain either refuses or
// works within the volume; nothing reads or writes outside its buffers (run under the sanitizers).
#include <functional>

#include <gtest/gtest.h>

#include "foundation/u8string.h"
#include "storage/hfs_volume.h"
#include "tests/storage/hfs_test_util.h"
#include "tests/support/hfs_synthetic.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_name.h"

namespace qmtest {
namespace {

// Each table row patches one structure of a well-formed synthetic volume in memory, and a
// parameterised test writes the result to the start of a larger image file. That test then runs
// the editing steps in turn: open, resize to the file's length, new volume ID, rename through the
// catalog, hfs_cleanOpenDir. Only the result of the open is compared, because afterwards a refusal
// is as acceptable as a success. A second test pins the exact error numbers of two resize
// refusals.
struct Damage {
  const char* what;
  std::function<void(std::string& image, const SyntheticHfs& v)> apply;
  bool opens;  // whether hfs_open still accepts the volume
};

// Offsets within the primary volume header.
constexpr uint64_t H = 1024;

// Only the block-size rows make hfs_open refuse; 256 and 2 MiB are powers of two, so they probe
// the range and not the shape. Header rows use fixed offsets from H, while catalog rows get node
// positions from v, which describes the undamaged layout.
const Damage kDamages[] = {
    {"block size 0", [](std::string& b, const SyntheticHfs&) { put_be32(b, H + 40, 0); }, false},
    {"block size 256", [](std::string& b, const SyntheticHfs&) { put_be32(b, H + 40, 256); }, false},
    {"block size 3000", [](std::string& b, const SyntheticHfs&) { put_be32(b, H + 40, 3000); }, false},
    {"block size 2 MiB", [](std::string& b, const SyntheticHfs&) { put_be32(b, H + 40, 2u << 20); }, false},
    {"block size 2^31", [](std::string& b, const SyntheticHfs&) { put_be32(b, H + 40, 1u << 31); }, false},
    {"total blocks 0", [](std::string& b, const SyntheticHfs&) { put_be32(b, H + 44, 0); }, true},
    {"total blocks 2^32 - 1", [](std::string& b, const SyntheticHfs&) { put_be32(b, H + 44, 0xFFFFFFFF); }, true},
    {"free blocks above total", [](std::string& b, const SyntheticHfs&) { put_be32(b, H + 48, 0xFFFFFFF0); }, true},
    {"allocation file of 2^32 - 1 blocks",
     [](std::string& b, const SyntheticHfs&) { put_be32(b, H + 124, 0xFFFFFFFF); }, true},
    {"allocation file beyond the device",
     [](std::string& b, const SyntheticHfs&) { put_be32(b, H + 128, 0x7FFFFFFF); }, true},
    {"allocation file smaller than the volume's bitmap",
     [](std::string& b, const SyntheticHfs&) {
       // 16,777,215 blocks need 2,097,152 bytes of bitmap, which is 512 blocks of 4096 bytes.
       put_be32(b, H + 44, 0x00FFFFFF);
       put_be32(b, H + 48, 0);
     }, true},
    {"catalog beyond the device", [](std::string& b, const SyntheticHfs&) { put_be32(b, H + 288, 0x7FFFFFFF); }, true},
    {"catalog without blocks",
     [](std::string& b, const SyntheticHfs&) {
       put_be32(b, H + 284, 0);
       put_be32(b, H + 292, 0);
     }, true},
    {"catalog node size 0", [](std::string& b, const SyntheticHfs& v) { put_be16(b, v.node_offset(0) + 32, 0); }, true},
    {"catalog node size 65535",
     [](std::string& b, const SyntheticHfs& v) { put_be16(b, v.node_offset(0) + 32, 65535); }, true},
    {"root node far beyond the catalog",
     [](std::string& b, const SyntheticHfs& v) { put_be32(b, v.node_offset(0) + 16, 0xFFFFFFFF); }, true},
    {"root node is the header node",
     [](std::string& b, const SyntheticHfs& v) { put_be32(b, v.node_offset(0) + 16, 0); }, true},
    {"record count larger than the node",
     [](std::string& b, const SyntheticHfs& v) { put_be16(b, v.node_offset(1) + 10, 0xFFFF); }, true},
    {"record offset beyond the node",
     [](std::string& b, const SyntheticHfs& v) { put_be16(b, v.node_offset(1) + v.nodeSize - 2, 0xFFF0); }, true},
    {"record offset inside the node descriptor",
     [](std::string& b, const SyntheticHfs& v) { put_be16(b, v.node_offset(1) + v.nodeSize - 2, 3); }, true},
    {"record offsets all equal",
     [](std::string& b, const SyntheticHfs& v) {
       // Record offsets are stored backwards from the node's end: record 0 at nodeSize - 2, record
       // 3 at nodeSize - 8. 14 is the first byte after the node descriptor, so each offset is in
       // range by itself, yet records 0 to 2 come out zero bytes long.
       for (int i = 0; i < 4; ++i) put_be16(b, v.node_offset(1) + v.nodeSize - 2 * (i + 1), 14);
     }, true},
    {"key length 65535 in the root folder record",
     [](std::string& b, const SyntheticHfs& v) { put_be16(b, record_at(b, v, 1, 0), 0xFFFF); }, true},
    {"key length 0 in the thread record",
     [](std::string& b, const SyntheticHfs& v) { put_be16(b, record_at(b, v, 1, 1), 0); }, true},
    {"name length 255 in a short key",
     [](std::string& b, const SyntheticHfs& v) { put_be16(b, record_at(b, v, 1, 0) + 6, 255); }, true},
    {"thread name longer than its record",
     [](std::string& b, const SyntheticHfs& v) {
       const uint64_t r = record_at(b, v, 1, 1);
       // Behind the 2-byte key length and the key come 8 bytes of record data, then the name
       // length. With a key of 6 bytes that is r + 16. 200 units would take 400 bytes.
       put_be16(b, r + 2 + be16(b, r) + 8, 200);
     }, true},
    {"index key length 65535",
     [](std::string& b, const SyntheticHfs& v) { put_be16(b, record_at(b, v, v.rootNode, 1), 0xFFFF); }, true},
    {"index child 2^32 - 1",
     [](std::string& b, const SyntheticHfs& v) {
       const uint64_t r = record_at(b, v, v.rootNode, 1);
       // The data of an index record is the 4-byte number of its child node, directly behind the
       // key.
       put_be32(b, r + 2 + be16(b, r), 0xFFFFFFFF);
     }, true},
    {"index child is the index itself",
     [](std::string& b, const SyntheticHfs& v) {
       // Descending through this record leads back to the root, so a walk without a limit would
       // not end.
       const uint64_t r = record_at(b, v, v.rootNode, 2);
       put_be32(b, r + 2 + be16(b, r), v.rootNode);
     }, true},
    {"leaf turned into an index leading to the root",
     [](std::string& b, const SyntheticHfs& v) {
       const uint64_t node = v.node_offset(2);
       // Byte 8 of the node descriptor is the node kind, 0 for an index node. The first data bytes
       // of record 0 then count as a child number, which makes a loop over two nodes instead of
       // one.
       b[node + 8] = 0;
       const uint64_t r = record_at(b, v, 2, 0);
       put_be32(b, r + 2 + be16(b, r), v.rootNode);
     }, true},
};

class HfsMalformedTest : public ::testing::TestWithParam<Damage> {};

TEST_P(HfsMalformedTest, TheFinishingChainRefusesOrStaysInsideTheVolume) {
  SyntheticHfsOptions o;
  o.leafCount = 3;
  o.totalBlocks = 1024;
  SyntheticHfs v = make_synthetic_hfs(o);
  std::string image = v.image();
  GetParam().apply(image, v);
  TempDir dir;
  const std::string path = dir.file("damaged.img");
  // 1024 blocks of 4096 bytes plus 1 MiB make 5 MiB, so an intact volume would grow to 1280
  // blocks.
  write_file(path, image + std::string(1 << 20, '\0'));  // a device larger than the volume
  const uint64_t deviceBytes = file_size(path);

  // Declared before the volume and so destroyed after it, which captures the lines logged while
  // opening and closing too.
  CapturedLog log;
  OpenVolume volume(path);
  ASSERT_EQ(volume.result() == 0, GetParam().opens) << volume.result();
  if (!volume.get()) return;
  // A refusal does not end the test: the later steps also run on the handle that a failed resize
  // leaves behind.
  hfs_resize(volume.get(), deviceBytes);
  hfs_newVolumeID(volume.get());
  HFSCatalog* catalog = nullptr;
  if (hfs_catalogOpen(volume.get(), &catalog) == 0) {
    hfs_volumeNameOverwrite(catalog, korvane::u8string("Ondavia"));
    hfs_catalogClose(catalog);
  }
  hfs_cleanOpenDir(volume.get());
  EXPECT_EQ(file_size(path), deviceBytes);  // nothing written past the device's end
}

INSTANTIATE_TEST_SUITE_P(Damages, HfsMalformedTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                           // Googletest needs unique names of letters, digits and underscores, so
                           // the texts of two rows must still differ after this conversion.
                           return test_name_of(info.param.what);
                         });

// The checks that matter most, stated exactly.
TEST(HfsMalformed, ResultsOfTheKeyRefusals) {
  TempDir dir;
  SyntheticHfsOptions o;
  o.totalBlocks = 1024;
  SyntheticHfs v = make_synthetic_hfs(o);
  const std::string path = dir.file("v.img");

  std::string image = v.image();
  put_be32(image, H + 48, 2000);  // more free blocks than blocks
  write_file(path, image + std::string(1 << 20, '\0'));
  // The table's rows for both kinds of damage pass hfs_open, so the error seen here comes from
  // hfs_resize.
  EXPECT_EQ(resize_image(path, file_size(path)), EINVAL);
  // A fresh copy keeps the free count of 2000 out of the second case, where it would be a second
  // reason to refuse.
  image = v.image();
  put_be32(image, H + 124, 0xFFFFFFFF);  // an allocation file no volume has
  write_file(path, image + std::string(1 << 20, '\0'));
  EXPECT_EQ(resize_image(path, file_size(path)), ENOMEM);
}

}  // namespace
}  // namespace qmtest
