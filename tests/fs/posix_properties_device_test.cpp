// Every property of every kind of object on real file systems (ext4 on a loop device, tmpfs),
// checked against the system's own tools: stat, lsattr, getfattr, df and findmnt.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "fs/item.h"
#include "fs/item_operations.h"
#include "fs/properties.h"
#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/scratch_volume.h"
#include "tests/support/socket_file.h"
#include "tests/support/stat_time.h"
#include "tests/support/temp_dir.h"

namespace KV::FS {
namespace {

using detail::path_type;

// What `stat` says about an object itself.
struct StatOracle {
  // Blocks and io_block come from %b and %o. The second is a preferred transfer size, so
  // multiplying the two does not give the allocated bytes.
  int64_t size, blocks, io_block;
  // mode holds the permission bits alone, from octal %a; raw_mode is the full word from
  // hexadecimal %f, including the file type.
  uint64_t links, uid, gid, mode, raw_mode, device, inode;
  // All four dates are microseconds since the epoch; a birth of 0 means that stat had none to
  // give.
  int64_t access, modification, change, birth;
};

// Runs stat once and splits its single line at white space, so the order of the format letters
// must match the order of the reads below. Without -L stat describes a link itself. For a folder
// made with 0750, %a prints "750", read in base 8, and %f prints "41e8", read in base 16; masking
// the latter with S_IFMT leaves 0x4000, a directory.
StatOracle stat_oracle(const std::string& path) {
  std::istringstream in(qmtest::check_output(
      {"stat", "--format=%s %b %o %h %u %g %a %f %d %i %.9X %.9Y %.9Z %.9W", path}));
  StatOracle o{};
  std::string mode, raw, x, y, z, w;
  in >> o.size >> o.blocks >> o.io_block >> o.links >> o.uid >> o.gid >> mode >> raw >> o.device >> o.inode >> x >> y >> z >> w;
  o.mode = std::stoull(mode, nullptr, 8);
  o.raw_mode = std::stoull(raw, nullptr, 16);
  o.access = qmtest::stat_time_microseconds(x);
  o.modification = qmtest::stat_time_microseconds(y);
  o.change = qmtest::stat_time_microseconds(z);
  // The status test takes 0 as "no birth time" and then expects an empty value with error -2
  // instead of a date.
  o.birth = w == "-" ? 0 : qmtest::stat_time_microseconds(w);
  return o;
}

// The flag letters of lsattr, or empty when the object carries none.
std::string lsattr_flags(const std::string& path) {
  // With -d a folder is listed itself instead of its contents, which keeps the output to one line.
  qmtest::CommandResult r = qmtest::run({"lsattr", "-d", path});
  if (r.status != 0) return "";
  // Cutting at the first space drops the path; otherwise a letter such as 'd' or 'i' in the path
  // would be taken for a flag by the searches in the tests.
  return r.out.substr(0, r.out.find(' '));
}

// Names and value sizes of the extended attributes of the object itself.
uint64_t attribute_bytes(const std::string& path) {
  // The option -h keeps getfattr on a link itself, and "-m -" includes attributes outside the user
  // namespace. An object without attributes gives no matching lines, so the total stays 0.
  qmtest::CommandResult r = qmtest::run({"getfattr", "-h", "-d", "-m", "-", "-e", "hex", "--absolute-names", path});
  uint64_t total = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t equals = line.find("=0x");
    // Only the value counts, not the name. Two hex digits make one byte, after the three
    // characters of "=0x": "user.note=0x3132333435" is 22 long with the mark at 9, so (22 - 9 - 3)
    // / 2 = 5 bytes.
    if (equals != std::string::npos) total += (line.size() - equals - 3) / 2;
  }
  return total;
}

// Reads the invisible bit through getfattr, independently of the code under test. An object
// without the attribute counts as visible.
bool file_manager_invisible(const std::string& path) {
  qmtest::CommandResult r =
      qmtest::run({"getfattr", "-h", "-n", "user.com.apple.FinderInfo", "-e", "hex", "--absolute-names", path});
  size_t at = r.out.find("=0x");
  if (r.status != 0 || at == std::string::npos) return false;
  // Skips the 3 characters of "=0x" and 16 hex digits, which are bytes 0 to 7, then reads bytes 8
  // and 9 as one big-endian number. A 0x40 in byte 8 thus gives 0x4000, the bit tested below.
  unsigned flags = std::stoul(r.out.substr(at + 3 + 16, 4), nullptr, 16);
  return (flags & 0x4000) != 0;
}

class PosixPropertiesDeviceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Mounting a volume, making device nodes, changing owners and setting the immutable flag all
    // need root, so this comes before anything is created.
    QM_REQUIRE_ROOT();
    for (const char* program : {"mkfs.ext4", "lsattr", "getfattr", "findmnt", "df", "stat"})
      QM_REQUIRE_PROGRAM(program);
    // The shift by 20 turns MiB into bytes: 64 MiB for ext4 and 16 MiB for tmpfs.
    volume = std::make_unique<qmtest::ScratchVolume>(GetParam(), GetParam() == "ext4" ? 64ull << 20 : 16ull << 20);
    ASSERT_TRUE(volume->ok());
    root = volume->root();
    make_objects();
  }

  // GoogleTest calls this even when SetUp stopped early, so the volume may still be null or not
  // usable here.
  void TearDown() override {
    // Immutable objects would outlive the test on the volume; lift the flag everywhere.
    if (volume && volume->ok()) qmtest::run({"chattr", "-R", "-i", root});
  }

  void make_objects() {
    qmtest::write_file(at("file"), "0123456789");
    // The 5-byte value makes total_size differ from item_size: 10 bytes of content plus 5 make 15.
    ASSERT_EQ(setxattr(at("file").c_str(), "user.note", "12345", 5, 0), 0);
    ASSERT_EQ(mkdir(at("folder").c_str(), 0750), 0);
    // The target is relative, so the link's own size is the 4 characters of "file", not the 10
    // bytes behind it.
    ASSERT_EQ(symlink("file", at("link").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0640), 0);
    ASSERT_EQ(mknod(at("chardev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mknod(at("blockdev").c_str(), S_IFBLK | 0600, makedev(7, 250)), 0);
    qmtest::make_socket_file(at("socket"));
  }

  std::string at(const std::string& name) const { return root + "/" + name; }

  // Every call builds a new item, so a read after a write cannot be answered from an earlier
  // item's state. Without a slot the error is dropped and only the empty value tells of a failure.
  boost::any get(property_id id, const std::string& path, ErrorSlot slot = nullptr) {
    return make_item(path_type(path), false)->get_property(id, slot);
  }
  template <typename P>
  typename P::value_type get_as(const std::string& path) {
    return detail::property_object<P>().from_any(get(P::id, path));
  }
  // Returns null when the write succeeded; the tests compare with nullptr for that reason.
  std::shared_ptr<Error> set(property_id id, const std::string& path, const boost::any& value) {
    std::shared_ptr<Error> error;
    make_item(path_type(path), false)->set_property(value, id, &error);
    return error;
  }

  std::unique_ptr<qmtest::ScratchVolume> volume;
  std::string root;
};

const char* const object_names[] = {"file", "folder", "link", "fifo", "chardev", "blockdev", "socket"};

TEST_P(PosixPropertiesDeviceTest, StatusPropertiesAgreeWithStat) {
  for (const char* name : object_names) {
    SCOPED_TRACE(name);
    std::string path = at(name);
    StatOracle o = stat_oracle(path);
    size_info size = get_as<item_size>(path);
    EXPECT_EQ(size.bytes, o.size);
    EXPECT_EQ(size.blocks, o.blocks);
    EXPECT_EQ(size.block_size, o.io_block);
    EXPECT_EQ(get_as<hardlink_count>(path), o.links);
    EXPECT_EQ(get_as<total_size>(path), static_cast<uint64_t>(o.size) + attribute_bytes(path));
    SecurityInformation information = get_as<security_info>(path);
    auto security = information.as<POSIXSecurityInformation>();
    ASSERT_NE(security, nullptr);
    EXPECT_EQ(security->owner, o.uid);
    EXPECT_EQ(security->group, o.gid);
    EXPECT_EQ(security->mode, o.mode);
    EXPECT_EQ(microseconds_of(get_as<content_access_date>(path)), o.access);
    EXPECT_EQ(microseconds_of(get_as<content_modification_date>(path)), o.modification);
    EXPECT_EQ(microseconds_of(get_as<metadata_modification_date>(path)), o.change);
    std::shared_ptr<Error> error;
    // Not every file system records a birth time, so the expectation follows what stat reported
    // for this object.
    boost::any birth = get(property_id::creation_date, path, &error);
    if (o.birth != 0) {
      EXPECT_EQ(microseconds_of(boost::any_cast<item_date>(birth)), o.birth);
    } else {
      EXPECT_TRUE(birth.empty());
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, -2);
    }
    const std::pair<unsigned, property_id> types[] = {
        {S_IFREG, property_id::is_file},        {S_IFDIR, property_id::is_directory},
        {S_IFLNK, property_id::is_link},        {S_IFIFO, property_id::is_pipe},
        {S_IFCHR, property_id::is_char_device}, {S_IFBLK, property_id::is_block_device},
        {S_IFSOCK, property_id::is_socket}};
    for (const auto& [bits, type] : types) {
      // The type is a number inside S_IFMT, not a set of separate bits: S_IFBLK (0x6000) contains
      // the bits of S_IFDIR (0x4000) and S_IFCHR (0x2000). Comparing the whole masked value keeps
      // a block device from passing as either.
      EXPECT_EQ(boost::any_cast<bool>(get(type, path)), (o.raw_mode & S_IFMT) == bits) << static_cast<int>(type);
      if ((o.raw_mode & S_IFMT) == bits) {
        // item_type answers with the id of the one type test that holds, so the two ways of asking
        // must agree.
        EXPECT_EQ(get_as<item_type>(path), type);
      }
    }
    EXPECT_EQ(get_as<item_name>(path).string(), korvane::u8string(name));
    EXPECT_EQ(get_as<parent_directory_path>(path).string(), korvane::u8string(root));
  }
}

TEST_P(PosixPropertiesDeviceTest, PropertiesWithoutAnEquivalentAndThePlatformsOwnFlags) {
  // The shared objects include no package, so one is added here to give is_package a true case.
  ASSERT_EQ(mkdir(at("Tool.app").c_str(), 0755), 0);
  std::vector<std::string> names(std::begin(object_names), std::end(object_names));
  names.push_back("Tool.app");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string path = at(name);
    for (property_id id : {property_id::is_extension_hidden, property_id::volume_is_casesensitive,
                           property_id::localized_name, property_id::uniform_type_identifier,
                           property_id::localized_type_description, property_id::null_property}) {
      std::shared_ptr<Error> error;
      EXPECT_TRUE(get(id, path, &error).empty()) << static_cast<int>(id);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, -2);
    }
    // Read through an item these two ids have values, while the plain POSIX getters answer -2 for
    // them; the platform's item supplies the difference.
    EXPECT_EQ(get_as<is_package>(path), name == "Tool.app");
    EXPECT_FALSE(get_as<is_mount_trigger>(path));
  }
}

TEST_P(PosixPropertiesDeviceTest, FlagsAgreeWithLsattrAndTheFileManagerInformation) {
  // Gives one object the no-dump flag and, below, another the invisible bit, so each flag is seen
  // both set and clear.
  qmtest::check_output({"chattr", "+d", at("file")});
  unsigned char info[32] = {};
  info[8] = 0x40;
  ASSERT_EQ(setxattr(at("folder").c_str(), "user.com.apple.FinderInfo", info, sizeof info, 0), 0);
  for (const char* name : object_names) {
    SCOPED_TRACE(name);
    std::string path = at(name);
    // Objects for which lsattr fails give an empty text, so both letter searches miss and the
    // expected flags are false.
    std::string letters = lsattr_flags(path);
    bool no_dump = letters.find('d') != std::string::npos;
    bool immutable = letters.find('i') != std::string::npos;
    bool invisible = file_manager_invisible(path);
    EXPECT_EQ(get_as<is_excluded_from_backup>(path), no_dump);
    EXPECT_EQ(get_as<is_system_immutable>(path), immutable);
    EXPECT_EQ(get_as<is_hidden>(path), invisible);
    EXPECT_FALSE(get_as<is_immutable>(path));
    // The word must equal the combination exactly, so a stray bit fails as well. For "file" only
    // flag_no_dump is expected, for "folder" only flag_hidden.
    uint32_t expected = (no_dump ? flag_no_dump : 0) | (immutable ? flag_system_immutable : 0) | (invisible ? flag_hidden : 0);
    EXPECT_EQ(get_as<attribute_flags>(path).word, expected);
  }
  // The loop only proves that both sides agree, which they would also do if both saw nothing;
  // these two lines pin the flags that were really set.
  EXPECT_TRUE(get_as<is_excluded_from_backup>(at("file")));
  EXPECT_TRUE(get_as<is_hidden>(at("folder")));
}

TEST_P(PosixPropertiesDeviceTest, VolumePropertiesAgreeWithDfAndFindmnt) {
  std::istringstream df(qmtest::check_output({"df", "-B1", "--output=size,avail", at("file")}));
  std::string header_size, header_avail;
  uint64_t size = 0, available = 0;
  // The first two words are the column titles and are read only to step over them; -B1 makes the
  // numbers plain bytes.
  df >> header_size >> header_avail >> size >> available;
  std::string fsid_text = qmtest::check_output_trimmed({"stat", "-f", "--format=%i", at("file")});
  // stat prints the identifier in hex without leading zeros; its two 32-bit halves are swapped.
  fsid_text.insert(0, fsid_text.size() < 16 ? 16 - fsid_text.size() : 0, '0');
  // The zeros put back above make the cut after 8 digits fall between the halves.
  // "123456789abcdef" has 15 digits and becomes "0123456789abcdef", which gives
  // 0x89abcdef01234567.
  uint64_t fsid = std::stoull(fsid_text.substr(8, 8) + fsid_text.substr(0, 8), nullptr, 16);
  for (const char* name : {"file", "folder", "fifo"}) {
    SCOPED_TRACE(name);
    std::string path = at(name);
    EXPECT_EQ(get_as<volume_path>(path).string(),
              korvane::u8string(qmtest::check_output_trimmed({"findmnt", "-n", "-o", "TARGET", "-T", path})));
    size_info volume = get_as<volume_size>(path);
    EXPECT_EQ(static_cast<uint64_t>(volume.bytes), size);
    EXPECT_EQ(static_cast<uint64_t>(volume.blocks) * volume.block_size, size);
    // The free size is what df calls available, which on ext4 leaves out the blocks reserved for
    // root.
    EXPECT_EQ(static_cast<uint64_t>(get_as<volume_size_free>(path).bytes), available);
    VolumeIdentifier value = get_as<volume_identifier>(path);
    auto identifier = value.as<POSIXVolumeIdentifier>();
    ASSERT_NE(identifier, nullptr);
    EXPECT_EQ(identifier->fsid, fsid);
    EXPECT_EQ(static_cast<uint64_t>(identifier->device), stat_oracle(path).device);
    EXPECT_FALSE(get_as<volume_is_readonly>(path));
    EXPECT_FALSE(get_as<is_volume>(path));
  }
  // Only the mount point itself counts as a volume, not the objects inside it.
  EXPECT_TRUE(get_as<is_volume>(root));
  // The identifier belongs to the mounted file system, so two paths on it match and one on another
  // mount does not.
  EXPECT_TRUE(get_as<volume_identifier>(at("file")).equals(get_as<volume_identifier>(root)));
  EXPECT_FALSE(get_as<volume_identifier>(at("file")).equals(get_as<volume_identifier>("/proc")));
  ASSERT_TRUE(volume->remount("ro"));
  EXPECT_TRUE(get_as<volume_is_readonly>(at("file")));
  // TearDown runs chattr on this volume, which needs it writable again.
  ASSERT_TRUE(volume->remount("rw"));
}

TEST_P(PosixPropertiesDeviceTest, FlagWritesReadBackThroughLsattr) {
  for (const char* name : {"file", "folder"}) {
    SCOPED_TRACE(name);
    std::string path = at(name);
    ASSERT_EQ(set(property_id::is_excluded_from_backup, path, true), nullptr);
    EXPECT_NE(lsattr_flags(path).find('d'), std::string::npos);
    ASSERT_EQ(set(property_id::is_hidden, path, true), nullptr);
    EXPECT_TRUE(file_manager_invisible(path));
    ASSERT_EQ(set(property_id::is_system_immutable, path, true), nullptr);
    EXPECT_NE(lsattr_flags(path).find('i'), std::string::npos);
    // The invisible bit changes under the immutable flag too.
    ASSERT_EQ(set(property_id::is_hidden, path, false), nullptr);
    EXPECT_FALSE(file_manager_invisible(path));
    // Linux refuses attribute changes on an immutable object, and the invisible bit lives in an
    // extended attribute. The setter therefore has to lift the flag for its write, and this checks
    // that it was put back.
    EXPECT_NE(lsattr_flags(path).find('i'), std::string::npos);
    ASSERT_EQ(set(property_id::is_system_immutable, path, false), nullptr);
    ASSERT_EQ(set(property_id::is_excluded_from_backup, path, false), nullptr);
    EXPECT_EQ(lsattr_flags(path).find_first_of("id"), std::string::npos);

    uint32_t word = flag_no_dump | flag_hidden | flag_system_immutable;
    ASSERT_EQ(set(property_id::attribute_flags, path, AttributeFlags{word}), nullptr);
    EXPECT_EQ(get_as<attribute_flags>(path).word, word);
    // Writing the word replaces the whole state: a bit left out is cleared, not kept, so 0 removes
    // all three flags.
    ASSERT_EQ(set(property_id::attribute_flags, path, AttributeFlags{0}), nullptr);
    EXPECT_EQ(get_as<attribute_flags>(path).word, 0u);
    EXPECT_EQ(lsattr_flags(path).find_first_of("id"), std::string::npos);
  }
}

TEST_P(PosixPropertiesDeviceTest, FlagsThatAnObjectCannotCarryAreRefused) {
  for (const char* name : {"link", "fifo", "chardev"}) {
    SCOPED_TRACE(name);
    std::shared_ptr<Error> error = set(property_id::is_excluded_from_backup, at(name), true);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, EOPNOTSUPP);
    // Only writing fails on such objects; reading the flag still gives a plain false.
    EXPECT_FALSE(get_as<is_excluded_from_backup>(at(name)));
  }
  // Refused even on a regular file, where the no-dump flag can be written: the limit here is the
  // flag, not the kind of object.
  std::shared_ptr<Error> error = set(property_id::is_immutable, at("file"), true);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, EOPNOTSUPP);
  // A property with no setter answers -2, which differs from the EOPNOTSUPP for a flag that this
  // object or system cannot carry.
  EXPECT_EQ(set(property_id::creation_date, at("file"), item_date_from_microseconds(0))->code, -2);
}

TEST_P(PosixPropertiesDeviceTest, DateAndOwnershipWritesReadBackThroughStat) {
  for (const char* name : {"file", "folder", "link", "fifo", "chardev"}) {
    SCOPED_TRACE(name);
    std::string path = at(name);
    // The two dates differ and have six-digit fractions, so swapped times or rounding to whole
    // seconds would show. Writing the access date next must leave this one as it is.
    ASSERT_EQ(set(property_id::content_modification_date, path, item_date_from_microseconds(1600000000123456)), nullptr);
    ASSERT_EQ(set(property_id::content_access_date, path, item_date_from_microseconds(1500000000654321)), nullptr);
    StatOracle o = stat_oracle(path);
    EXPECT_EQ(o.modification, 1600000000123456);
    EXPECT_EQ(o.access, 1500000000654321);
    // Linux cannot change a link's own permission bits, so the link is given the mode it already
    // has and only its owner and group change.
    uint16_t mode = std::string(name) == "link" ? static_cast<uint16_t>(o.mode) : 0604;
    ASSERT_EQ(set(property_id::security_info, path,
                  SecurityInformation(std::make_shared<POSIXSecurityInformation>(1234, 5678, mode))),
              nullptr);
    o = stat_oracle(path);
    EXPECT_EQ(o.uid, 1234u);
    EXPECT_EQ(o.gid, 5678u);
    EXPECT_EQ(o.mode, mode);
  }
  // The link's dates were its own: the file it points to kept the ones written to it.
  EXPECT_EQ(stat_oracle(at("file")).modification, 1600000000123456);
}

TEST_P(PosixPropertiesDeviceTest, ASetLocksTheFileOnlyAfterEverythingElseIsWritten) {
  Item item = make_item(path_type(at("file")), false);
  // The immutable flag is listed first, yet an immutable file refuses new modes, owners and dates.
  // The set succeeds only if set_item_properties writes that flag last, whatever the order given.
  property_values values = {
      {property_id::is_system_immutable, true},
      {property_id::security_info, SecurityInformation(std::make_shared<POSIXSecurityInformation>(0, 0, 0444))},
      {property_id::content_modification_date, item_date_from_microseconds(1000000000000000)},
      {property_id::is_excluded_from_backup, true},
  };
  std::shared_ptr<Error> error;
  EXPECT_TRUE(set_item_properties(item, values, &error)) << (error ? error->message.str() : "");
  StatOracle o = stat_oracle(at("file"));
  EXPECT_EQ(o.modification, 1000000000000000);
  EXPECT_EQ(o.mode, 0444u);
  EXPECT_EQ(lsattr_flags(at("file")).find_first_of("i") != std::string::npos, true);
  EXPECT_TRUE(get_as<is_excluded_from_backup>(at("file")));
}

TEST_P(PosixPropertiesDeviceTest, ASetWithAReadOnlyIdWritesNothing) {
  StatOracle before = stat_oracle(at("file"));
  Item item = make_item(path_type(at("file")), false);
  // volume_size cannot be written. The ids before it can, so they would reach the disk if the set
  // were checked only while being written.
  property_values values = {{property_id::is_system_immutable, true},
                            {property_id::content_modification_date, item_date_from_microseconds(5000000)},
                            {property_id::volume_size, size_info{}}};
  // The refusal comes as an exception, not through the error slot, so passing no slot does not
  // hide it.
  EXPECT_THROW(set_item_properties(item, values, nullptr), std::invalid_argument);
  StatOracle after = stat_oracle(at("file"));
  EXPECT_EQ(after.modification, before.modification);
  // The change time moves with any write to the mode, owner, dates or flags and cannot be set back
  // by a caller, so an equal value shows that nothing was written at all.
  EXPECT_EQ(after.change, before.change);
  EXPECT_EQ(lsattr_flags(at("file")).find('i'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PosixPropertiesDeviceTest, ::testing::Values("ext4", "tmpfs"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace KV::FS
