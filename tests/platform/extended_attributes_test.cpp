// The copy of extended attributes between the objects of one copy, and where the platform's own
// attributes go on a FUSE-served HFS+ volume.
#include "platform/sys/extended_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unique_descriptor.h"
#include "platform/volumes/deferred_finder_info.h"
#include "tests/support/temp_dir.h"

namespace platform::sys {
namespace {

// The length is passed because the literal contains zeros: without it the string would end after
// the first eight characters.
const std::string kFinderInfoWithZeros("APPLquil\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 32);
const std::string kFinderInfoWithoutZeros(32, 'f');

// A zero byte is what makes a value a problem on a served volume. It can then only be kept for the
// unmount if it is file-manager information of the full 32 bytes and inode numbers identify items;
// if any of these fails, the value is refused. The five-byte "ab\0cd" has the right name but the
// wrong length, so it is refused.
TEST(PlatformValueRoute, OnlyAServedVolumeTakesValuesApart) {
  // No served volume means local, where zeros do not matter and the value is written directly.
  const attribute_file_system local{"user.", std::nullopt};
  const attribute_file_system served{"osx.", served_volume{"/media/V", true}};
  // Differs from the previous one only in the flag saying whether inode numbers name items, which
  // turns keep_for_unmount into refuse for the same value.
  const attribute_file_system served_without_ids{"osx.", served_volume{"/media/V", false}};
  struct Case {
    const char* what;
    // A reference to one of the three locals above, which must therefore outlive the table.
    const attribute_file_system& file_system;
    std::string name;
    std::string value;
    platform_value_route route;
  };
  const Case cases[] = {
      {"anything on a local volume", local, finder_info_attribute, kFinderInfoWithZeros, platform_value_route::write},
      {"text on a served volume", served, finder_info_attribute, kFinderInfoWithoutZeros, platform_value_route::write},
      {"file-manager information with zeros", served, finder_info_attribute, kFinderInfoWithZeros,
       platform_value_route::keep_for_unmount},
      {"the same where inode numbers name no item", served_without_ids, finder_info_attribute, kFinderInfoWithZeros,
       platform_value_route::refuse},
      {"file-manager information of another length", served, finder_info_attribute, std::string("ab\0cd", 5),
       platform_value_route::refuse},
      {"another attribute with zeros", served, "com.apple.ResourceFork", std::string("\0\1", 2),
       platform_value_route::refuse},
  };
  // Data and size are passed separately because a C string would hide everything from the first
  // zero on.
  for (const Case& c : cases)
    EXPECT_EQ(route_platform_value(c.file_system, c.name, c.value.data(), c.value.size()), c.route) << c.what;
}

// Sources, copies and the record all lie in one temporary directory. No FUSE server runs: a test
// makes the target a served volume merely by describing it so to attribute_copy.
class AttributeCopyTest : public ::testing::Test {
 protected:
  // A file of the source with the attributes given (name and value).
  std::string source_file(const std::string& name, const std::vector<std::pair<std::string, std::string>>& attributes) {
    const std::string path = dir.file(name);
    qmtest::write_file(path, name);
    // The directory has to be on a file system that accepts user attributes, or the expectation
    // here fails before any copy is tried.
    for (const auto& [attribute, value] : attributes)
      EXPECT_EQ(setxattr(path.c_str(), attribute.c_str(), value.data(), value.size(), 0), 0) << attribute;
    return path;
  }

  // Copies the attributes of `from` onto a new file, the access-control lists apart, as a copy of
  // `copy` does; the new file's path.
  std::string copy_onto_new_file(attribute_copy& copy, const std::string& from, std::error_code& ec) {
    // One test cuts this suffix off again by its length of five characters, so the two must change
    // together.
    const std::string to = from + ".copy";
    UniqueDescriptor in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueDescriptor out(open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    std::vector<std::string> names;
    // The attributes are copied only if listing the names succeeded. The path is returned in
    // either case, so callers learn of a failure only through ec.
    if (copy.list({in.get(), nullptr}, names, ec)) copy.copy_attributes({in.get(), nullptr}, {out.get(), nullptr}, names, 0, ec);
    return to;
  }

  // The buffer has the largest size Linux allows for a value, so one call is enough and no value
  // is too long for it. Any failure, not just a missing attribute, reads as "(none)".
  static std::string value_of(const std::string& path, const std::string& name) {
    std::string value(XATTR_SIZE_MAX, '\0');
    const ssize_t size = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    return size < 0 ? "(none)" : value.substr(0, static_cast<size_t>(size));
  }

  // The inode number is the key under which deferred information is looked up. If stat fails, the
  // expectation is recorded and the zeroed structure yields 0.
  static uint64_t inode_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    return status.st_ino;
  }

  // Must be declared before records, whose initializer calls dir.file(); members are initialized
  // in order of declaration.
  qmtest::TempDir dir;
  const std::string records = dir.file("records");
};

// Onto a served volume the file-manager information of every file waits in the mount's record,
// written there once the copy is done; everything else goes onto the files.
TEST_F(AttributeCopyTest, FileManagerInformationForAServedVolumeIsKeptInOneGo) {
  // The test directory itself plays the mount point, and the same path must be given to the
  // record, the copy and the later lookups.
  const std::string mount_point = dir.path();
  volumes::volume_error error;
  // The mount's record is saved before the copy starts, because keep_for_unmount later adds the
  // collected information to it.
  ASSERT_TRUE(volumes::mount_record(records, mount_point).save(false, error)) << error.message;
  // The target uses "user." although it is described as served, since the files really lie on a
  // local file system, where value_of can read that namespace back.
  attribute_copy copy({"user.", std::nullopt}, {"user.", served_volume{mount_point, true}}, records);
  std::vector<std::string> copies;
  for (const char* name : {"one", "two", "three"}) {
    std::string info = kFinderInfoWithZeros;
    // Changes a byte of the leading text and leaves the zeros, so the value still takes the
    // deferred route.
    info[7] = name[0];
    const std::string from =
        source_file(name, {{"user.com.apple.FinderInfo", info}, {"user.note", "kept there"}});
    std::error_code ec;
    copies.push_back(copy_onto_new_file(copy, from, ec));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(value_of(copies.back(), "user.note"), "kept there");
    // Withholding the value is not an error: ec stays clear, and the absence on the file is how
    // the deferral shows at this point.
    EXPECT_EQ(value_of(copies.back(), "user.com.apple.FinderInfo"), "(none)");
    // Nothing is kept before the copy is done with.
    EXPECT_EQ(volumes::find_deferred_finder_info(mount_point, inode_of(copies.back()), records), std::nullopt);
  }
  std::error_code ec;
  // One call for all three files: it writes what the copy object gathered, so the object must live
  // across the whole loop.
  ASSERT_TRUE(copy.keep_for_unmount(ec)) << ec.message();
  for (const std::string& copied : copies) {
    const std::optional<volumes::finder_info_bytes> kept =
        volumes::find_deferred_finder_info(mount_point, inode_of(copied), records);
    // Stops the test before the empty optional would be dereferenced below.
    ASSERT_TRUE(kept) << copied;
    EXPECT_EQ(std::string(kept->begin(), kept->end()), value_of(copied.substr(0, copied.size() - 5), "user.com.apple.FinderInfo"));
  }
}

// The two-byte value contains a zero and is not file-manager information, so it can neither be
// written nor deferred. The refusal must reach the caller as not_supported rather than lose the
// attribute silently.
TEST_F(AttributeCopyTest, AValueTheServedVolumeCannotTakeFailsTheCopy) {
  attribute_copy copy({"user.", std::nullopt}, {"user.", served_volume{dir.path(), true}}, records);
  std::error_code ec;
  copy_onto_new_file(copy, source_file("fork", {{"user.com.apple.ResourceFork", std::string("\0\1", 2)}}), ec);
  EXPECT_EQ(ec, std::errc::not_supported);
}

// Lists and values longer than most are read at their full size.
TEST_F(AttributeCopyTest, LongListsAndValuesArriveWhole) {
  std::vector<std::pair<std::string, std::string>> attributes;
  // Each name takes 5 + 90 characters and a terminator, 96 bytes, so the twelve fill 1152 bytes of
  // the name list; the letters a to l keep them distinct.
  for (int i = 0; i < 12; ++i) attributes.push_back({"user." + std::string(90, static_cast<char>('a' + i)), "v"});
  // This one name brings the list to 1162 bytes, and its value tests the value buffer separately
  // from the list buffer.
  attributes.push_back({"user.long", std::string(2500, 'x')});
  const std::string from = source_file("long", attributes);
  attribute_copy copy(records);
  std::error_code ec;
  const std::string to = copy_onto_new_file(copy, from, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Every attribute is compared, so a list cut short shows up as "(none)" for the names that were
  // lost.
  for (const auto& [name, value] : attributes) EXPECT_EQ(value_of(to, name), value) << name;
}

}  // namespace
}  // namespace platform::sys
