/*
 * Checks the value wrappers for volume identity and security information, each of which holds a
 * POSIX form, a platform form or a shared null form. The volume tests settle when two identifiers
 * are equal and when one is valid at all. The others check that platform objects are retained and
 * released in balance and which mode bits survive.
 */
#include "fs/volume_identifier.h"

#include <gtest/gtest.h>

#include "fs/security_information.h"
#include "platform/cf/file_security.h"
#include "platform/cf/volume_identifier.h"

namespace KV::FS {
namespace {

VolumeIdentifier posix(uint64_t fsid, int32_t device) {
  return VolumeIdentifier(std::make_shared<POSIXVolumeIdentifier>(fsid, device));
}

// Reads exactly 8 bytes, so the argument must have at least that many, as "volume-1" does. The
// local Ref gives up its reference on return, leaving the wrapper as the only holder.
VolumeIdentifier platform_value(const char* bytes) {
  platform::cf::Ref<platform::cf::VolumeIdentifier> object(platform::cf::VolumeIdentifier::create(bytes, 8));
  return VolumeIdentifier(std::make_shared<CFVolumeIdentifier>(object.get()));
}

struct EqualityCase {
  const char* name;
  VolumeIdentifier a;
  VolumeIdentifier b;
  bool equal;
};

// File-system ids decide when both are nonzero; otherwise the devices do. By that rule (42,7)
// equals (0,7) and (0,7) equals (43,7), yet (42,7) differs from (43,7). Equality is therefore not
// transitive and unsuitable for grouping or keys. Invalid identifiers equal nothing, not even each
// other: (5,0) and (0,0) share device 0 and still differ.
TEST(VolumeIdentifierTest, EqualityFollowsFileSystemIdThenDevice) {
  const EqualityCase cases[] = {
      {"no file-system ids, same device", posix(0, 7), posix(0, 7), true},
      {"same file-system id, other devices", posix(42, 7), posix(42, 8), true},
      {"other file-system ids, same device", posix(42, 7), posix(43, 7), false},
      {"one file-system id missing, same device", posix(42, 7), posix(0, 7), true},
      {"invalid identifier on the right", posix(5, 0), posix(0, 0), false},
      {"invalid identifier on the left", posix(0, 0), posix(5, 0), false},
      {"invalid identifiers", posix(0, 0), posix(0, 0), false},
      {"null identifiers", VolumeIdentifier(), VolumeIdentifier(), false},
      {"platform and POSIX forms", platform_value("volume-1"), posix(1, 1), false},
      {"equal platform objects", platform_value("volume-1"), platform_value("volume-1"), true},
      {"different platform objects", platform_value("volume-1"), platform_value("volume-2"), false},
  };
  // Only a.equals(b) is called, so a rule that must hold both ways needs a row for each direction.
  for (const auto& c : cases) EXPECT_EQ(c.a.equals(c.b), c.equal) << c.name;
}

// A POSIX identifier is valid with a nonzero file-system id or a positive device: (9,0) and (0,3)
// pass, (0,0) and (0,-3) do not.
TEST(VolumeIdentifierTest, ValidityOfEachForm) {
  EXPECT_FALSE(VolumeIdentifier().valid());
  EXPECT_FALSE(posix(0, 0).valid());
  EXPECT_FALSE(posix(0, -3).valid());
  EXPECT_TRUE(posix(0, 3).valid());
  EXPECT_TRUE(posix(9, 0).valid());
  EXPECT_TRUE(platform_value("volume-1").valid());
  EXPECT_FALSE(CFVolumeIdentifier(nullptr).valid());
}

TEST(VolumeIdentifierTest, EmptyValuesShareOneNullInstance) {
  // Default-constructed wrappers point to one shared null object, so the pointers can be compared
  // to recognise an empty value.
  EXPECT_EQ(VolumeIdentifier().platform(), VolumeIdentifier().platform());
  EXPECT_EQ(VolumeIdentifier(nullptr).platform(), detail::null_volume_identifier());
  EXPECT_EQ(SecurityInformation().platform(), detail::null_security_information());
  EXPECT_NE(SecurityInformation().as<detail::NullSecurityInformation>(), nullptr);
}

TEST(VolumeIdentifierTest, PlatformFormsHoldTheirObjectsAndReleaseThem) {
  // Measured first because objects made elsewhere in the process may still be alive; only the
  // difference counts.
  long before = platform::cf::live_object_count();
  {
    VolumeIdentifier identifier = platform_value("volume-1");
    // The temporary Ref lives until the end of this statement, so the wrapper must take its own
    // reference before then.
    SecurityInformation security(std::make_shared<CFSecurityInformation>(
        platform::cf::Ref<platform::cf::FileSecurity>(platform::cf::FileSecurity::create(1, 2, 0755)).get()));
    // One volume identifier and one security object are alive, hence the 2.
    EXPECT_EQ(platform::cf::live_object_count(), before + 2);
    EXPECT_EQ(identifier.as<CFVolumeIdentifier>()->object()->reference_count(), 1);
    CFSecurityInformation empty(nullptr);  // holds nothing, releases nothing
  }
  // Leaving the block destroyed both wrappers; a higher count would mean a leaked reference.
  EXPECT_EQ(platform::cf::live_object_count(), before);
}

TEST(SecurityInformationTest, POSIXFormKeepsOnlyPermissionBits) {
  // Octal 0100644 is the mode stat reports for a regular file: type bits 0100000 plus permissions
  // 0644. The constructor drops the type bits, so such a mode can be passed in unmasked.
  POSIXSecurityInformation information(501, 20, 0100644);
  EXPECT_EQ(information.mode, 0644);
  EXPECT_EQ(information.owner, 501u);
  EXPECT_EQ(information.group, 20u);
}

}  // namespace
}  // namespace KV::FS
