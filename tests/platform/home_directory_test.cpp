/*
 * Compares home_directory with the passwd entry of the effective user while HOME points somewhere
 * else.
 */
#include "platform/home_directory.h"

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"

namespace {

TEST(HomeDirectory, IsTheUserDatabasesAndNotTheEnvironments) {
  QM_REQUIRE_PROGRAM("getent");
  const std::string entry = qmtest::check_output({"getent", "passwd", std::to_string(geteuid())});
  // name:password:uid:gid:gecos:home:shell
  size_t field = 0;
  // Steps past five colons to the start of the sixth field; the home path then runs up to the next
  // colon.
  for (int i = 0; i < 5; ++i) field = entry.find(':', field) + 1;
  const std::string home = entry.substr(field, entry.find(':', field) - field);
  const char* saved = getenv("HOME");
  // Copied because setenv may invalidate the string getenv returned.
  const std::string restore = saved ? saved : "";
  setenv("HOME", "/nowhere", 1);
  EXPECT_EQ(platform::home_directory(), home);
  if (saved) {
    setenv("HOME", restore.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
