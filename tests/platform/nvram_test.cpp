// The NVRAM service over an efivarfs folder: whether it exists, and its properties read from
// variable files with their attribute prefix.
#include "platform/nvram.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using platform::nvram::Service;

// Follows a property's name to make the name of its file: "boot-args", a hyphen, then the vendor
// GUID.
const std::string kVariableSuffix = std::string("-") + platform::nvram::platform_variable_guid;

// Absence is no error: a missing folder or a file in its place gives no service and leaves ec
// clear. A lookup that fails for another reason, here a name of 5000 characters, gives no service
// and sets ec.
TEST(NvramService, ExistsWhereTheVariableFolderDoes) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("file"), "x");
  struct Case {
    const char* name;
    std::string root;
    bool exists;
    int error;
  };
  const Case cases[] = {
      {"a folder", dir.path(), true, 0},
      {"no such folder", dir.file("efivars"), false, 0},
      {"a file in the way", dir.file("file/efivars"), false, 0},
      {"a root that cannot be looked up", "/" + std::string(5000, 'a'), false, ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    EXPECT_EQ(Service::find(ec, c.root).has_value(), c.exists);
    EXPECT_EQ(ec.value(), c.error);
  }
}

TEST(NvramService, PropertiesAreVariablesWithoutTheirAttributePrefix) {
  qmtest::TempDir dir;
  // The length 6 is given because the literal holds zero bytes: without it the string would end
  // after the first byte. Four bytes are the prefix, and the two left are the value "-v".
  qmtest::write_file(dir.file("boot-args" + kVariableSuffix), std::string("\x07\x00\x00\x00-v", 6));
  // The prefix alone is a property with an empty value, which differs from a missing one.
  qmtest::write_file(dir.file("empty-value" + kVariableSuffix), std::string("\x07\x00\x00\x00", 4));
  qmtest::write_file(dir.file("short" + kVariableSuffix), "\x07");
  // The limit counts the value without its prefix: a file of max_property_size + 5 bytes is
  // refused, while the one below with one byte less is read whole.
  qmtest::write_file(dir.file("large" + kVariableSuffix),
                     std::string(4, '\x07') + std::string(platform::nvram::max_property_size + 1, 'x'));
  qmtest::write_file(dir.file("largest" + kVariableSuffix),
                     std::string(4, '\x07') + std::string(platform::nvram::max_property_size, 'x'));
  // Six bytes would make a valid value of two, so only the GUID in the name can keep this file
  // from being found.
  qmtest::write_file(dir.file("other-vendor-8be4df61-93ca-11d2-aa0d-00e098032b8c"), std::string(6, '\x07'));
  ASSERT_EQ(mkdir(dir.file("folder" + kVariableSuffix).c_str(), 0755), 0);
  std::error_code ec;
  std::optional<Service> service = Service::find(ec, dir.path());
  ASSERT_TRUE(service);
  struct Case {
    const char* name;
    std::optional<std::string> value;
    int error;
  };
  const Case cases[] = {
      {"boot-args", std::string("-v"), 0},
      {"empty-value", std::string(), 0},
      {"largest", std::string(platform::nvram::max_property_size, 'x'), 0},
      {"missing", std::nullopt, 0},
      {"other-vendor", std::nullopt, 0},  // only the platform's own vendor counts
      {"short", std::nullopt, EINVAL},
      {"large", std::nullopt, EFBIG},
      {"folder", std::nullopt, EISDIR},
      {"../boot-args", std::nullopt, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No value comes with a clear ec when the variable is missing, and with an error when it is
    // there but cannot be used. "../boot-args" must give EINVAL and not count as missing, so the
    // name itself is refused.
    EXPECT_EQ(service->property(c.name, ec), c.value);
    EXPECT_EQ(ec.value(), c.error);
  }
}

}  // namespace
