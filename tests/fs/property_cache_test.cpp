/*
 * Exercises the property cache behind get_item_property and set_item_properties with real files in
 * a temporary directory. CountingItem records the reads that reach the file system, so a hit shows
 * as a count that did not grow, and a miss as one that did. The cache is one shared instance that
 * outlives a test, so the fixture gives it a fresh memory-pressure source each time and clears its
 * hook afterwards. Tests that look at entry counts compare them with an earlier count or with zero
 * after a full purge.
 */
#include "fs/property_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "fs/item_operations.h"
#include "fs/properties.h"
#include "platform/dispatch/memory_pressure.h"
#include "tests/support/temp_dir.h"

// Whether a sanitizer's allocator serves new (AddressSanitizer's or ThreadSanitizer's): GCC says
// so with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QM_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifndef QM_SANITIZER_ALLOCATOR
#define QM_SANITIZER_ALLOCATOR 0
#endif

namespace KV::FS {
namespace {

using detail::path_type;
using detail::PropertyCache;

// An item that counts the properties read from the file system.
class CountingItem final : public detail::POSIX {
 public:
  explicit CountingItem(const std::string& path) : detail::POSIX(path_type(path), false) {}
  // Answers only same or different: -1 carries no order, so this result cannot be used for
  // sorting.
  int compare(const detail::Item* other) const override { return other->identity() == identity() ? 0 : -1; }
  bool exists() const override {
    struct stat status {};
    // lstat does not follow links, so a symbolic link whose target is gone still exists here.
    return lstat(path().c_str(), &status) == 0;
  }
  boost::any get_property(property_id id, ErrorSlot slot) const override {
    // Counted before the read is delegated, so a read that fails counts too.
    ++reads[id];
    return detail::POSIX::get_property(id, slot);
  }
  // Stands for an object whose identity cannot be read (restrictive permissions).
  ItemID identity() const override { return unexaminable ? ItemID{} : detail::POSIX::identity(); }

  // Mutable because get_property is const. Indexing with an id that was never read inserts a zero,
  // so a test comparing the whole map must do so before it indexes it.
  mutable std::map<property_id, int> reads;
  bool unexaminable = false;
};

class PropertyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ownership moves to the cache here; from now on the tests reach the source only through the
    // raw pointer.
    PropertyCache::instance().use_memory_pressure_source(std::move(owned_source));
    // A normal level turns storing on, so a test does not inherit the disabled state an earlier
    // one may have left.
    source->post(platform::dispatch::memory_pressure_normal);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    qmtest::write_file(dir.file("file"), "0123456789");
  }
  void TearDown() override {
    // The hook may capture the fixture by reference. Clearing it here, even when a test stopped
    // early, keeps the shared cache from calling into a destroyed object.
    PropertyCache::instance().set_after_read_hook(nullptr);
    source->post(platform::dispatch::memory_pressure_normal);
  }

  std::shared_ptr<CountingItem> counting(const std::string& name) {
    return std::make_shared<CountingItem>(dir.file(name));
  }

  // Can include entries left by earlier tests in the same process, hence no test expects an exact
  // count above zero.
  size_t entries() { return PropertyCache::instance().entry_count(); }

  std::unique_ptr<platform::dispatch::ManualMemoryPressureSource> owned_source =
      std::make_unique<platform::dispatch::ManualMemoryPressureSource>();
  // Must stay declared after owned_source: members are initialised in declaration order, and this
  // copies the address before SetUp moves the owner away.
  platform::dispatch::ManualMemoryPressureSource* source = owned_source.get();
  qmtest::TempDir dir;
};

TEST_F(PropertyCacheTest, ASecondItemOfTheSameFolderIsAnsweredFromTheCache) {
  auto first = counting("folder");
  EXPECT_TRUE(boost::any_cast<bool>(get_item_property(first, property_id::is_directory, nullptr, true)));
  // The miss read every cacheable property at once.
  for (property_id id : detail::cacheable_properties()) EXPECT_EQ(first->reads[id], 1) << static_cast<int>(id);

  auto second = counting("folder");
  EXPECT_TRUE(boost::any_cast<bool>(get_item_property(second, property_id::is_directory, nullptr, true)));
  EXPECT_EQ(boost::any_cast<property_id>(get_item_property(second, property_id::item_type, nullptr, true)),
            property_id::is_directory);
  // Each lookup reads the metadata date once to check that the entry is still current. Two lookups
  // give 2, and no other property was read through the second item.
  std::map<property_id, int> only_the_date = {{property_id::metadata_modification_date, 2}};
  EXPECT_EQ(second->reads, only_the_date);
}

TEST_F(PropertyCacheTest, AChangedMetadataDateRefetchesEverything) {
  auto item = counting("file");
  get_item_property(item, property_id::security_info, nullptr, true);
  // chmod leaves the content alone but updates the metadata date, which is what makes the entry
  // stale.
  ASSERT_EQ(chmod(dir.file("file").c_str(), 0600), 0);
  auto information = boost::any_cast<SecurityInformation>(get_item_property(item, property_id::security_info, nullptr, true));
  EXPECT_EQ(information.as<POSIXSecurityInformation>()->mode, 0600);
  // The size was never asked for: one read came with the first miss, the other with the refetch
  // after chmod, so a stale entry is replaced as a whole.
  EXPECT_EQ(item->reads[property_id::item_size], 2);
}

TEST_F(PropertyCacheTest, NonCacheableIdsAreReadEveryTime) {
  auto item = counting("file");
  for (int i = 0; i < 3; ++i) {
    get_item_property(item, property_id::item_name, nullptr, true);
    get_item_property(item, property_id::localized_name, nullptr, true);
    get_item_property(item, property_id::item_name, nullptr, false);
  }
  // Three rounds with two item_name lookups each give 6; localized_name is asked for once a round
  // and gives 3.
  EXPECT_EQ(item->reads[property_id::item_name], 6);
  EXPECT_EQ(item->reads[property_id::localized_name], 3);
}

TEST_F(PropertyCacheTest, AnUnreadableIdGivesNothingAndAnError) {
  auto item = counting("file");
  std::shared_ptr<Error> error;
  EXPECT_TRUE(get_item_property(item, property_id::is_package, &error, true).empty());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -2);
}

TEST_F(PropertyCacheTest, AnItemThatCannotBeExaminedIsReadButNotStored) {
  auto item = counting(".hidden");
  qmtest::write_file(dir.file(".hidden"), "");
  // identity() now returns an empty ItemID, which the cache cannot use as a key. The value is
  // still delivered, but both lookups have to read it.
  item->unexaminable = true;
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(boost::any_cast<bool>(get_item_property(item, property_id::is_hidden, nullptr, true)));
  EXPECT_EQ(item->reads[property_id::is_hidden], 2);
}

TEST_F(PropertyCacheTest, ARenameDuringTheReadStoresNothingForTheNewObject) {
  // The values of "file" are read; before the cache looks at the path again, another object
  // takes its place. Those values must not be stored as the other object's.
  qmtest::write_file(dir.file("replacement"), "a longer content of 31 bytes...");
  auto item = counting("file");
  PropertyCache::instance().set_after_read_hook(
      [&] { ASSERT_EQ(rename(dir.file("replacement").c_str(), dir.file("file").c_str()), 0); });
  // The 10 bytes of the original file are returned although the path already names the
  // replacement, because the hook runs after the values were read.
  EXPECT_EQ(boost::any_cast<size_info>(get_item_property(item, property_id::item_size, nullptr, true)).bytes, 10);
  // Has to go before the next lookup: the replacement was already moved, so a second rename would
  // fail.
  PropertyCache::instance().set_after_read_hook(nullptr);
  auto fresh = counting("file");
  // A 10 here would mean that the values of the old file had been filed under the identity of the
  // new one.
  EXPECT_EQ(boost::any_cast<size_info>(get_item_property(fresh, property_id::item_size, nullptr, true)).bytes, 31);
}

TEST_F(PropertyCacheTest, MemoryPressureStopsStoringUntilItIsNormalAgain) {
  // The critical level follows warning with no normal level between them, so storing must also
  // stay off across that change.
  for (unsigned level : {platform::dispatch::memory_pressure_warning, platform::dispatch::memory_pressure_critical}) {
    source->post(level);
    EXPECT_FALSE(detail::caching_enabled.load());
    qmtest::write_file(dir.file("under-pressure"), "abc");
    auto item = counting("under-pressure");
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(boost::any_cast<size_info>(get_item_property(item, property_id::item_size, nullptr, true)).bytes, 3);
    // With nothing stored, both lookups miss and read the size, giving 2.
    EXPECT_EQ(item->reads[property_id::item_size], 2) << level;
    ASSERT_EQ(unlink(dir.file("under-pressure").c_str()), 0);
  }
  source->post(platform::dispatch::memory_pressure_normal);
  EXPECT_TRUE(detail::caching_enabled.load());
  auto item = counting("file");
  for (int i = 0; i < 2; ++i) get_item_property(item, property_id::item_size, nullptr, true);
  // The first lookup stores and the second hits, so two lookups cost one size read.
  EXPECT_EQ(item->reads[property_id::item_size], 1);
}

TEST_F(PropertyCacheTest, WritingASetDropsTheEntryOnlyWhenSomethingWasWritten) {
  Item item = make_item(path_type(dir.file("file")), false);
  get_item_property(item, property_id::item_size, nullptr, true);
  // Taken after the lookup, so the count includes the entry of this file.
  size_t cached = entries();

  std::shared_ptr<Error> error;
  EXPECT_FALSE(set_item_properties(item, {{property_id::is_immutable, true}}, &error));
  ASSERT_TRUE(error);
  // The failed call wrote nothing, so the cached values still hold and the entry stays.
  EXPECT_EQ(entries(), cached);

  EXPECT_TRUE(set_item_properties(item, {{property_id::content_modification_date, item_date_from_microseconds(9000000)}},
                                  nullptr));
  // Exactly one entry goes: a successful write drops the written item's values and leaves those of
  // others.
  EXPECT_EQ(entries(), cached - 1);
  // The lookup after the write has to return the new date, 9000000 microseconds or 9 seconds,
  // rather than the one cached before.
  EXPECT_EQ(microseconds_of(boost::any_cast<item_date>(
                get_item_property(item, property_id::content_modification_date, nullptr, true))),
            9000000);
}

// A zero in either field makes an ItemID invalid, so each field is tried in turn. Invalidating
// such an id throws instead of silently doing nothing.
TEST_F(PropertyCacheTest, InvalidIdentitiesCannotBeInvalidated) {
  try {
    PropertyCache::instance().invalidate(ItemID{0, 5});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Item ID is invalid. The item has restrictive permissions or was removed from disk before invalidating.");
  }
  EXPECT_THROW(PropertyCache::instance().invalidate(ItemID{3, 0}), std::runtime_error);
}

TEST_F(PropertyCacheTest, AnAllocationFailureEmptiesTheCache) {
  get_item_property(counting("file"), property_id::item_size, nullptr, true);
  // Without an entry to lose, the check for an empty cache below would prove nothing.
  ASSERT_GT(entries(), 0u);
#if QM_SANITIZER_ALLOCATOR
  // The sanitizer's allocator reports a failed allocation itself and never asks the
  // new-handler, so the handler is called here the way the allocator would call it.
  std::get_new_handler()();
#else
  // Called as a function, not a new-expression, so that the compiler cannot drop the pair.
  EXPECT_THROW(::operator delete(::operator new(size_t{1} << 62)), std::bad_alloc);
#endif
  // operator new calls the installed handler and retries until memory is found, a handler throws
  // or none is left. The cache therefore gives up its entries before the request for 2^62 bytes
  // ends in bad_alloc.
  EXPECT_EQ(entries(), 0u);
  EXPECT_FALSE(detail::caching_enabled.load());
  // It ran once and handed over to the previous handler.
  EXPECT_NE(std::get_new_handler(), &PropertyCache::on_out_of_memory);
  // The handler removed itself when it ran, so it is put back for whatever runs later in this
  // process.
  PropertyCache::instance().install_out_of_memory_handler();
  EXPECT_EQ(std::get_new_handler(), &PropertyCache::on_out_of_memory);
}

}  // namespace
}  // namespace KV::FS
