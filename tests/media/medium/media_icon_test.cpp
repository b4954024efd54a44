// Icons of media: none without an image class; with one, inherited from the parent or loaded
// once per bundle and resource through the shared cache.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "media/medium/media_icon.h"
#include "tests/media/media_fakes.h"
#include "tests/support/record_capture.h"

namespace {

using KVMediaAttributes::bit;

// Loads an image for every resource it was given, and counts the loads.
class FakeIconLoader : public KVMediaIconLoader {
 public:
  // Each entry is a bundle and a resource joined by a slash and compared whole, so a resource may
  // hold slashes itself, as in "org.example.storage/Resources/External.icns".
  explicit FakeIconLoader(std::vector<std::string> available) : available_(std::move(available)) {}
  // The request is recorded before the search, so a load that finds nothing counts too. A match
  // makes a new image each time; equal pointers in the tests therefore mean a shared image, not a
  // second load.
  std::shared_ptr<KVMediaImage> loadIcon(const std::string& bundle, const std::string& resource) override {
    std::lock_guard guard(lock_);
    loads_.push_back(bundle + "/" + resource);
    for (const std::string& a : available_)
      if (a == bundle + "/" + resource) return std::make_shared<KVMediaImage>();
    return nullptr;
  }
  std::vector<std::string> loads() {
    std::lock_guard guard(lock_);
    return loads_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> available_;
  std::vector<std::string> loads_;
};

platform::Dictionary iconDescription(const std::string& bundle, const std::string& resource) {
  return {{"CFBundleIdentifier", bundle}, {"IOBundleResourceFile", resource}};
}

class MediaIconTest : public ::testing::Test {
 protected:
  // The installed loader and the icon cache outlive a test, so both are reset here; otherwise an
  // image cached by one test could answer the next one without a load. The body runs before
  // runtime_ is destroyed, so the resets still have the runtime.
  ~MediaIconTest() override {
    KVMediaSetIconLoaderForTesting(nullptr);
    KVMediaIconCacheResetForTesting();
  }
  // The test keeps a share of the loader so that it can read the recorded loads after icon() has
  // used it.
  std::shared_ptr<FakeIconLoader> install(std::vector<std::string> available) {
    auto loader = std::make_shared<FakeIconLoader>(std::move(available));
    KVMediaSetIconLoaderForTesting(loader);
    return loader;
  }
  static std::shared_ptr<KVMedia> described(const std::string& name, const std::string& bundle, const std::string& resource) {
    auto media = KVMediaTesting::make(name);
    KVMediaTesting::edit(*media, [&](KVMediaTesting::State& s) { s.e_iconDesc = iconDescription(bundle, resource); });
    return media;
  }
  platform::runtime::testing::ScopedRuntime runtime_{platform::runtime::testing::ClockMode::fake};
};

// No loader is installed, so a complete description still gives no icon. Bit 10 stays clear,
// whereas a load that was tried and failed sets it.
TEST_F(MediaIconTest, WithoutAnImageClassThereIsNoIcon) {
  auto media = described("sdb", "org.example.storage", "External.icns");
  EXPECT_EQ(media->icon(), nullptr);
  EXPECT_EQ(KVMediaTesting::attributes(*media) & bit(10), 0u) << "not a failed lookup";
}

TEST_F(MediaIconTest, MediaWithTheSameDescriptionShareOneCachedImage) {
  auto loader = install({"org.example.storage/Resources/External.icns"});
  auto first = described("sdb", "org.example.storage", "Resources/External.icns");
  auto second = described("sdc", "org.example.storage", "Resources/External.icns");
  auto image = first->icon();
  ASSERT_NE(image, nullptr);
  // The name is the bundle, a dot and the last path component: "Resources/External.icns" gives
  // "External.icns". The fake loader sets no name.
  EXPECT_EQ(image->name, "org.example.storage.External.icns");
  EXPECT_EQ(second->icon(), image);
  EXPECT_EQ(first->icon(), image);
  // Three calls on two media led to one load.
  EXPECT_EQ(loader->loads().size(), 1u);
}

TEST_F(MediaIconTest, APartitionInheritsItsParentsIcon) {
  install({"org.example.storage/Internal.icns"});
  auto disk = described("sdb", "org.example.storage", "Internal.icns");
  // The partition has no description of its own, so its icon can come only through the link to the
  // disk.
  auto partition = KVMediaTesting::make("sdb1");
  TreeLinks tree;
  tree.link(disk, partition);
  auto image = partition->icon();
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image, disk->icon());
}

TEST_F(MediaIconTest, AMissingDescriptionIsAskedAgainEachTime) {
  auto loader = install({"org.example.storage/Internal.icns"});
  auto media = KVMediaTesting::make("sdb");
  qmtest::RecordCapture records;
  EXPECT_EQ(media->icon(), nullptr);
  EXPECT_EQ(media->icon(), nullptr);
  // Each of the two calls writes its own record: a missing description is not remembered as a
  // failure, which is why bit 10 stays clear and a later description still works.
  EXPECT_EQ(records.texts(), std::vector<std::string>(2, "Could not find icon path for sdb."));
  EXPECT_EQ(KVMediaTesting::attributes(*media) & bit(10), 0u);
  EXPECT_TRUE(loader->loads().empty());

  KVMediaTesting::edit(*media, [](KVMediaTesting::State& s) { s.e_iconDesc = iconDescription("org.example.storage", "Internal.icns"); });
  EXPECT_NE(media->icon(), nullptr) << "the description came later";
}

TEST_F(MediaIconTest, AFailedLoadIsNotRepeated) {
  auto loader = install({});
  auto media = described("sdb", "org.example.storage", "Missing.icns");
  EXPECT_EQ(media->icon(), nullptr);
  // Bit 10 marks the failed load; the second call returns null without reaching the loader again,
  // so the count stays at one.
  EXPECT_NE(KVMediaTesting::attributes(*media) & bit(10), 0u);
  EXPECT_EQ(media->icon(), nullptr);
  EXPECT_EQ(loader->loads().size(), 1u);
}

}  // namespace
