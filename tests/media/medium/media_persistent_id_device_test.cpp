// Persistent identifiers of loop devices as the machine's registry describes them: the same image
// keeps its identifiers under another loop number; other sizes and other GPT GUIDs give other
// identifiers; two blank disks of one size cannot be told apart.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "platform/iokit/registry.h"
#include "tests/media/media_fakes.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr unsigned long long imageSize = 32ull << 20;

class LivePersistentID : public MediaControllerTest {
 protected:
  void SetUp() override {
    QM_REQUIRE_ROOT();
    QM_REQUIRE_PROGRAM("sfdisk");
    QM_REQUIRE_PROGRAM("partx");
  }

  // The identifiers of the loop device and its `partitions` partitions, disk first, from media
  // made afresh over the machine's registry (a medium of an earlier attachment with the same
  // name is replaced).
  std::vector<std::string> identifiersOf(const qmtest::LoopDevice& loop, int partitions) {
    std::vector<std::string> names{loop.name()};
    for (int n = 1; n <= partitions; ++n) names.push_back(loop.name() + "p" + std::to_string(n));
    std::vector<std::string> identifiers;
    for (const std::string& name : names) {
      platform::iokit::Entry entry = platform::iokit::Registry::system().media_entry(name);
      EXPECT_NE(entry, nullptr) << name;
      if (!entry) return {};
      std::shared_ptr<KVMedia> media = controller()->createMediaWithIOService(entry, entry->properties());
      EXPECT_NE(media, nullptr) << name;
      if (!media) return {};
      identifiers.push_back(media->generatePersistentID());
    }
    // Undo the tree's links: the test's media go with the test.
    for (const std::string& name : names) {
      std::shared_ptr<KVMedia> media = controller()->removeMediaWithBSDName(name);
      if (media && media->parent()) media->parent()->remChild(media);
      if (media) KVMediaTesting::setParent(*media, nullptr);
    }
    return identifiers;
  }

  qmtest::TempDir dir_;
};

TEST_F(LivePersistentID, SameImageUnderAnotherLoopNumberKeepsItsIdentifiers) {
  const std::string image = dir_.file("disk.img");
  qmtest::make_gpt_image(image, imageSize, {8, 8});
  qmtest::LoopDevice loop(image, 0, true);
  ASSERT_TRUE(loop.ok());
  const std::vector<std::string> first = identifiersOf(loop, 2);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NE(first[1], first[2]) << "partitions of one disk differ by GUID";

  // The same image attached once more while the first device holds its number: other tests
  // attach and detach loop devices meanwhile, so a detach and re-attach could get the number back.
  qmtest::LoopDevice again(image, 0, true);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.name(), loop.name());
  EXPECT_EQ(identifiersOf(again, 2), first);
}

TEST_F(LivePersistentID, IdentifiersFollowSizesAndGuids) {
  const std::string a = dir_.file("a.img"), b = dir_.file("b.img"), bigger = dir_.file("bigger.img");
  qmtest::make_gpt_image(a, imageSize, {8});
  qmtest::make_gpt_image(b, imageSize, {8});  // sfdisk gives it other disk and partition GUIDs
  qmtest::make_gpt_image(bigger, imageSize * 2, {8});
  qmtest::LoopDevice la(a, 0, true), lb(b, 0, true), lbigger(bigger, 0, true);
  ASSERT_TRUE(la.ok() && lb.ok() && lbigger.ok());
  const std::vector<std::string> ia = identifiersOf(la, 1), ib = identifiersOf(lb, 1), ibig = identifiersOf(lbigger, 1);
  ASSERT_EQ(ia.size(), 2u);
  ASSERT_EQ(ib.size(), 2u);
  ASSERT_EQ(ibig.size(), 2u);
  EXPECT_NE(ia[0], ib[0]) << "disk GUIDs differ";
  EXPECT_NE(ia[1], ib[1]) << "partition GUIDs differ";
  EXPECT_NE(ia[0], ibig[0]) << "disk sizes differ";

  // A third disk given the first one's disk GUID: only the partition GUID tells the partitions
  // apart.
  const std::string c = dir_.file("c.img");
  qmtest::make_gpt_image(c, imageSize, {8});
  const std::string diskGuid = qmtest::check_output_trimmed({"sfdisk", "--disk-id", a});
  ASSERT_FALSE(diskGuid.empty());
  ASSERT_EQ(qmtest::run({"sfdisk", "--disk-id", c, diskGuid}).status, 0);
  qmtest::LoopDevice lc(c, 0, true);
  ASSERT_TRUE(lc.ok());
  const std::vector<std::string> sameDisk = identifiersOf(lc, 1);
  ASSERT_EQ(sameDisk.size(), 2u);
  EXPECT_EQ(sameDisk[0], ia[0]) << "same size, registry name and disk GUID";
  EXPECT_NE(sameDisk[1], ia[1]) << "partition GUIDs still differ";
}

TEST_F(LivePersistentID, TwoBlankDisksOfOneSizeShareTheirIdentifier) {
  const std::string a = dir_.file("a.img"), b = dir_.file("b.img");
  qmtest::make_sparse_file(a, imageSize);
  qmtest::make_sparse_file(b, imageSize);
  qmtest::LoopDevice la(a), lb(b);
  ASSERT_TRUE(la.ok() && lb.ok());
  const std::vector<std::string> ia = identifiersOf(la, 0), ib = identifiersOf(lb, 0);
  ASSERT_EQ(ia.size(), 1u);
  ASSERT_EQ(ib.size(), 1u);
  EXPECT_EQ(ia[0], ib[0]);
}

}  // namespace
