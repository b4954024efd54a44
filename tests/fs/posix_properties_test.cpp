// Reading and writing properties with POSIX calls, on the test's temporary folder.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "fs/properties.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"

namespace KV::FS {
namespace {

using detail::lookup_property;
using detail::path_type;

// The temporary folder's file system must keep user attributes (some tmpfs kernels do not).
constexpr const char* kUserAttributes = "user extended attributes in the temporary folder";

// Goes straight to the property's POSIX getter without an item, so nothing that a platform's item
// adds can affect the result.
boost::any get(property_id id, const std::string& path, ErrorSlot slot = nullptr) {
  return lookup_property(id).posix_get(path_type(path), slot);
}

template <typename P>
typename P::value_type get_as(const std::string& path) {
  return detail::property_object<P>().from_any(get(P::id, path));
}

// Null means success. The setter's exceptions for a wrong value type are not caught here and reach
// the test.
std::shared_ptr<Error> set(property_id id, const std::string& path, const boost::any& value) {
  std::shared_ptr<Error> error;
  lookup_property(id).posix_set(path_type(path), value, &error);
  return error;
}

class PosixPropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.file("file");
    folder = dir.file("folder");
    link = dir.file("link");
    fifo = dir.file("fifo");
    // Only the path is stored; nothing is ever created there.
    missing = dir.file("missing");
    qmtest::write_file(file, "0123456789");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  }

  qmtest::TempDir dir;
  std::string file, folder, link, fifo, missing;
};

TEST_F(PosixPropertiesTest, TypeTestsDescribeTheObjectItself) {
  struct Case {
    const char* name;
    std::string path;
    property_id type;
  };
  const Case cases[] = {
      {"file", file, property_id::is_file},
      {"folder", folder, property_id::is_directory},
      {"link to a file", link, property_id::is_link},
      {"fifo", fifo, property_id::is_pipe},
  };
  const property_id tests[] = {property_id::is_directory, property_id::is_file, property_id::is_link,
                               property_id::is_char_device, property_id::is_block_device, property_id::is_pipe,
                               property_id::is_socket};
  for (const auto& c : cases) {
    // Each object is put to all seven tests, so it must match its own type and no other. The link
    // is a link and not a file, which shows that it is not followed.
    for (property_id test : tests)
      EXPECT_EQ(boost::any_cast<bool>(get(test, c.path)), test == c.type) << c.name << " " << static_cast<int>(test);
    EXPECT_EQ(boost::any_cast<property_id>(get(property_id::item_type, c.path)), c.type) << c.name;
  }
}

TEST_F(PosixPropertiesTest, AMissingPathIsNoTypeButAnAccessErrorForStatusValues) {
  // A type test on a missing path is a successful answer of false, so the caller's slot must be
  // left alone. Comparing the pointers shows that this very error is still in it, neither cleared
  // nor replaced.
  auto untouched = std::make_shared<Error>("marker", korvane::u8string("kept"), 1);
  std::shared_ptr<Error> slot = untouched;
  EXPECT_FALSE(boost::any_cast<bool>(get(property_id::is_file, missing, &slot)));
  EXPECT_EQ(slot, untouched);

  for (property_id id : {property_id::item_size, property_id::total_size, property_id::attribute_flags,
                         property_id::hardlink_count, property_id::item_type, property_id::security_info,
                         property_id::content_modification_date, property_id::creation_date}) {
    std::shared_ptr<Error> error;
    EXPECT_TRUE(get(id, missing, &error).empty()) << static_cast<int>(id);
    ASSERT_TRUE(error) << static_cast<int>(id);
    EXPECT_EQ(error->domain, "KV::SYSTEM");
    EXPECT_EQ(error->code, ENOENT);
    EXPECT_EQ(error->message, korvane::u8string("Could not access Item information."));
  }
  EXPECT_TRUE(get(property_id::item_size, missing).empty());  // no slot, still empty
}

TEST_F(PosixPropertiesTest, SizesAndCountsMatchTheStatus) {
  struct stat status {};
  ASSERT_EQ(lstat(file.c_str(), &status), 0);
  size_info size = get_as<item_size>(file);
  EXPECT_EQ(size.bytes, 10);
  EXPECT_EQ(size.blocks, status.st_blocks);
  EXPECT_EQ(size.block_size, status.st_blksize);
  // A second hard link raises the count from 1 to 2.
  ASSERT_EQ(::link(file.c_str(), dir.file("second-name").c_str()), 0);
  EXPECT_EQ(get_as<hardlink_count>(file), 2u);
}

TEST_F(PosixPropertiesTest, TotalSizeAddsExtendedAttributeValues) {
  QM_REQUIRE(lsetxattr(file.c_str(), "user.note", "12345", 5, 0) == 0, kUserAttributes);
  // 10 bytes of content plus the 5 bytes of the value; the 9 characters of the attribute's name
  // are not counted.
  EXPECT_EQ(get_as<total_size>(file), 15u);
}

TEST_F(PosixPropertiesTest, NamesAndParentsComeFromThePathText) {
  struct Case {
    const char* path;
    const char* name;
    const char* parent;
  };
  // None of these paths has to exist. A trailing slash is ignored, the root is its own name and
  // parent, and a bare relative name has an empty parent, not ".".
  const Case cases[] = {
      {"/a/b/c", "c", "/a/b"},
      {"/a/b/", "b", "/a"},
      {"/", "/", "/"},
      {"relative", "relative", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_as<item_name>(c.path).string(), korvane::u8string(c.name)) << c.path;
    EXPECT_EQ(get_as<parent_directory_path>(c.path).string(), korvane::u8string(c.parent)) << c.path;
  }
}

TEST_F(PosixPropertiesTest, HiddenByLeadingDotOrByTheInvisibleBit) {
  // A leading dot decides by the name alone, so a missing file is reported as hidden and not as an
  // error.
  EXPECT_TRUE(get_as<is_hidden>(dir.file(".profile")));  // does not exist
  EXPECT_FALSE(get_as<is_hidden>("/"));
  EXPECT_FALSE(get_as<is_hidden>(file));
  unsigned char info[32] = {};
  info[8] = 0x40;  // invisible
  QM_REQUIRE(lsetxattr(file.c_str(), "user.com.apple.FinderInfo", info, sizeof info, 0) == 0, kUserAttributes);
  EXPECT_TRUE(get_as<is_hidden>(file));
  // The flag word must agree with is_hidden when the invisible bit, not a dot, is the reason.
  EXPECT_EQ(get_as<attribute_flags>(file).word & flag_hidden, flag_hidden);
}

TEST_F(PosixPropertiesTest, VolumeRootsAreVolumes) {
  EXPECT_TRUE(get_as<is_volume>("/"));
  EXPECT_FALSE(get_as<is_volume>("/usr/bin"));
  EXPECT_FALSE(get_as<is_volume>(file));
  // As with the type tests, a missing path is simply not a volume.
  EXPECT_FALSE(get_as<is_volume>(missing));
}

TEST_F(PosixPropertiesTest, PropertiesWithoutAnEquivalentAreNotImplemented) {
  for (property_id id : {property_id::is_extension_hidden, property_id::volume_is_casesensitive,
                         property_id::is_package, property_id::localized_name, property_id::uniform_type_identifier,
                         property_id::localized_type_description, property_id::is_mount_trigger,
                         property_id::null_property}) {
    std::shared_ptr<Error> error;
    EXPECT_TRUE(get(id, file, &error).empty()) << static_cast<int>(id);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -2);
    // Writing is refused with the same code as reading, so a caller can treat -2 alike in both
    // directions.
    EXPECT_EQ(set(id, file, true)->code, -2) << static_cast<int>(id);
  }
}

TEST_F(PosixPropertiesTest, OwnerImmutableFlagReadsClearAndCannotBeSet) {
  EXPECT_FALSE(get_as<is_immutable>(file));
  std::shared_ptr<Error> error = set(property_id::is_immutable, file, true);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, EOPNOTSUPP);
  // Clearing a flag that always reads clear asks for the state already there, so it succeeds; only
  // setting it is an error.
  EXPECT_EQ(set(property_id::is_immutable, file, false), nullptr);
  // The same refusal must hold when the flag arrives as part of the whole word.
  error = set(property_id::attribute_flags, file, AttributeFlags{flag_user_immutable});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, EOPNOTSUPP);
}

TEST_F(PosixPropertiesTest, CreationAndMetadataDatesCannotBeSet) {
  for (property_id id : {property_id::creation_date, property_id::metadata_modification_date}) {
    EXPECT_EQ(set(id, file, item_date_from_microseconds(0))->code, -2);
    // The missing path is noticed before the lack of a setter: the code is 2, which is ENOENT, and
    // not -2.
    std::shared_ptr<Error> error = set(id, missing, item_date_from_microseconds(0));
    EXPECT_EQ(error->code, 2);
    EXPECT_EQ(error->domain, "KV::SYSTEM");
  }
}

TEST_F(PosixPropertiesTest, WrongValueTypesChangeNothing) {
  struct stat before {};
  ASSERT_EQ(lstat(file.c_str(), &before), 0);
  // boost::any_cast needs the exact type and converts nothing, so an int32_t is no bool and a
  // uint32_t is no AttributeFlags. An empty any fails in the same way.
  EXPECT_THROW(set(property_id::is_hidden, file, int32_t{1}), boost::bad_any_cast);
  EXPECT_THROW(set(property_id::attribute_flags, file, uint32_t{0}), boost::bad_any_cast);
  EXPECT_THROW(set(property_id::security_info, file, boost::any()), boost::bad_any_cast);
  EXPECT_THROW(set(property_id::content_modification_date, file, int64_t{0}), boost::bad_any_cast);
  struct stat after {};
  ASSERT_EQ(lstat(file.c_str(), &after), 0);
  // Any change to the file's status would move its change time. Both parts are compared, since a
  // quick write could fall within the same second.
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
}

TEST_F(PosixPropertiesTest, SecurityInformationNeedsThePosixForm) {
  // This value has the right type and so passes the cast that an empty any fails, but it holds no
  // POSIX form. The result is error -3 instead of an exception.
  std::shared_ptr<Error> error = set(property_id::security_info, file, SecurityInformation());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, -3);
  // Keeping the current user and group lets the write succeed without root, so only the mode
  // changes.
  EXPECT_EQ(set(property_id::security_info, file,
                SecurityInformation(std::make_shared<POSIXSecurityInformation>(getuid(), getgid(), 0640))),
            nullptr);
  auto read = get_as<security_info>(file);
  ASSERT_NE(read.as<POSIXSecurityInformation>(), nullptr);
  EXPECT_EQ(read.as<POSIXSecurityInformation>()->mode, 0640);
  // A link's own bits cannot change here, but asking for the ones it has succeeds.
  SecurityInformation link_information = get_as<security_info>(link);
  auto link_bits = link_information.as<POSIXSecurityInformation>();
  EXPECT_EQ(set(property_id::security_info, link,
                SecurityInformation(std::make_shared<POSIXSecurityInformation>(link_bits->owner, link_bits->group,
                                                                               link_bits->mode))),
            nullptr);
}

TEST_F(PosixPropertiesTest, ContentDatesAreWrittenAndReadBack) {
  // The last date lies before the epoch with a fraction. A timespec needs nanoseconds from 0 to
  // 999999999, so -1.5 s must be stored as -2 s plus 500000000 ns; plain division would give -1 s
  // and a negative rest. Zero is a real date, not "unset".
  const int64_t dates[] = {1234567890123456, 0, -1500000};
  for (const std::string& path : {file, folder, link}) {
    for (int64_t us : dates) {
      EXPECT_EQ(set(property_id::content_modification_date, path, item_date_from_microseconds(us)), nullptr);
      // The offset of 7 keeps the two times distinct and tests single microseconds: -1500000 + 7
      // is -2 s plus 500007000 ns.
      EXPECT_EQ(set(property_id::content_access_date, path, item_date_from_microseconds(us + 7)), nullptr);
      EXPECT_EQ(microseconds_of(get_as<content_modification_date>(path)), us) << path;
      EXPECT_EQ(microseconds_of(get_as<content_access_date>(path)), us + 7) << path;
    }
  }
}

TEST_F(PosixPropertiesTest, ALinksDatesLeaveItsTargetAlone) {
  struct stat target_before {};
  ASSERT_EQ(lstat(file.c_str(), &target_before), 0);
  // 86400000000 microseconds are 86400 seconds, one day after the epoch, which the link's own
  // status must show below.
  ASSERT_EQ(set(property_id::content_modification_date, link, item_date_from_microseconds(86400000000)), nullptr);
  ASSERT_EQ(set(property_id::content_access_date, link, item_date_from_microseconds(86400000000)), nullptr);
  struct stat target_after {}, link_after {};
  ASSERT_EQ(lstat(file.c_str(), &target_after), 0);
  ASSERT_EQ(lstat(link.c_str(), &link_after), 0);
  EXPECT_EQ(target_after.st_mtim.tv_sec, target_before.st_mtim.tv_sec);
  EXPECT_EQ(target_after.st_mtim.tv_nsec, target_before.st_mtim.tv_nsec);
  EXPECT_EQ(target_after.st_atim.tv_sec, target_before.st_atim.tv_sec);
  EXPECT_EQ(link_after.st_mtim.tv_sec, 86400);
  EXPECT_EQ(link_after.st_atim.tv_sec, 86400);
}

TEST_F(PosixPropertiesTest, SettingOneTimeKeepsTheOtherExactly) {
  // The system call for file times takes both at once, so each setter has to carry the other time
  // through unchanged, including its fraction. The second write would disturb this one if it did
  // not.
  ASSERT_EQ(set(property_id::content_access_date, file, item_date_from_microseconds(1000000123456)), nullptr);
  ASSERT_EQ(set(property_id::content_modification_date, file, item_date_from_microseconds(2000000654321)), nullptr);
  EXPECT_EQ(microseconds_of(get_as<content_access_date>(file)), 1000000123456);
  EXPECT_EQ(microseconds_of(get_as<content_modification_date>(file)), 2000000654321);
}

TEST_F(PosixPropertiesTest, WithoutRootTheSystemImmutableFlagIsRefused) {
  // The child gives up its rights and must still reach and open the file. Otherwise the folder's
  // or file's permissions could cause the failure, with EACCES, before the flag itself is refused
  // with EPERM.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  // Privileges are dropped in a child process so that the test process keeps its own for the
  // remaining tests.
  EXPECT_TRUE(qmtest::run_in_child([&] {
    ASSERT_TRUE(qmtest::become_unprivileged());
    std::shared_ptr<Error> error = set(property_id::is_system_immutable, file, true);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, EPERM);
  }));
  // Read back in the parent: the refused write must not have left the flag set.
  EXPECT_FALSE(get_as<is_system_immutable>(file));
}

}  // namespace
}  // namespace KV::FS
