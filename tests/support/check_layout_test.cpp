// scripts/check-layout, which scripts/test runs after the build: the include rules of media/'s
// parts, the rule that the medium reaches the registry only through KVMediaServices, and that
// every test under tests/ is compiled into a test executable. Run on a copy of the tree with
// planted changes, against a list of the build's test sources written for the case.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

// A copy of scripts/check-layout and media/ with `appended` (file, text) added to it, checked
// against a build whose list of test sources is `listed` (none: a build not configured).
CommandResult checkCopyWith(const std::vector<std::pair<std::string, std::string>>& appended,
                            const std::optional<std::vector<std::string>>& listed = std::vector<std::string>{}) {
  TempDir tree;
  EXPECT_EQ(run({"mkdir", "-p", tree.file("scripts"), tree.file("tests"), tree.file("build")}).status, 0);
  EXPECT_EQ(run({"cp", "-a", source_dir() + "/scripts/check-layout", tree.file("scripts/")}).status, 0);
  EXPECT_EQ(run({"cp", "-a", source_dir() + "/media", tree.path()}).status, 0);
  for (const auto& [file, text] : appended)
    EXPECT_EQ(run({"sh", "-c", "mkdir -p \"$(dirname \"$1\")\" && printf '%s' \"$0\" >> \"$1\"", text, tree.file(file)})
                  .status,
              0);
  if (listed) {
    std::string list;
    for (const std::string& source : *listed) list += source + "\n";
    write_file(tree.file("build/test-sources.txt"), list);
  }
  return run({tree.file("scripts/check-layout")});
}

// The tree itself, against the build that made this test (whose executables are in its bin/).
TEST(CheckLayout, TheTreeAsItIsPasses) {
  const std::string build = std::filesystem::path(bin_dir()).parent_path();
  const CommandResult result = run({source_dir() + "/scripts/check-layout", build});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
}

TEST(CheckLayout, EachPlantedBreachIsNamedAndFails) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> appended;  // file, text
    std::string named;  // what the complaint names; empty: no complaint
  } cases[] = {
      {"a call that a header of the medium declares, defined in the registry",
       {{"media/medium/media_notifications.h", "\nvoid KVPlantedPost(int kind);\n"},
        {"media/registry/planted.cpp", "#include \"media/medium/media_notifications.h\"\n\nvoid KVPlantedPost(int kind) {}\n"}},
       "media/registry/planted.cpp:3: KVPlantedPost"},
      {"a definition whose parameters go on over lines",
       {{"media/medium/media_notifications.h", "\nbool KVPlantedWait(int kind,\n                   int more);\n"},
        {"media/registry/planted.cpp", "bool KVPlantedWait(int kind,\n                   int more) {\n  return true;\n}\n"}},
       "media/registry/planted.cpp:1: KVPlantedWait"},
      {"a member of the medium's class, defined in the registry",
       {{"media/registry/planted.cpp", "bool KVMedia::plantedQuestion() const { return false; }\n"}},
       "media/registry/planted.cpp:1: KVMedia::plantedQuestion"},
      {"the medium including the registry",
       {{"media/medium/planted.cpp", "#include \"media/registry/media_controller.h\"\n"}},
       "media/medium/planted.cpp:1:"},
      {"the registry's own helpers and members, and a prototype of what the medium declares",
       {{"media/registry/planted.cpp",
         "namespace {\nvoid plantedHelper() {}\n}\nvoid KVMediaController::plantedMember() {}\nvoid KVPostMediaNotification(int);\n"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandResult result = checkCopyWith(c.appended);
    if (c.named.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.status, 0);
      EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    }
  }
}

// A test that no executable compiles would never run, and no count would notice it.
TEST(CheckLayout, ATestThatNoTestExecutableCompilesIsNamedAndFails) {
  const std::string a_test = "#include <gtest/gtest.h>\n\nTEST(Planted, Runs) {}\n";
  const struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> planted;  // file, text
    std::vector<std::string> listed;                           // the build's test sources
    std::string named;                                         // empty: no complaint
  } cases[] = {
      {"a test file that the build compiles, beside a helper without tests that it does not",
       {{"tests/platform/planted_test.cpp", a_test}, {"tests/platform/planted_helper.cpp", "int helper() { return 1; }\n"}},
       {"tests/platform/planted_test.cpp"}, ""},
      {"a file not named *_test.cpp",
       {{"tests/platform/planted_test.cpp", a_test}, {"tests/platform/orphan_tests.cpp", a_test}},
       {"tests/platform/planted_test.cpp"}, "tests/platform/orphan_tests.cpp:3: TEST(Planted, Runs)"},
      {"a test file in a folder that the build does not enter",
       {{"tests/unentered/fixture_test.cpp", "\nclass Fixture : public ::testing::Test {};\n  TEST_F(Fixture, Runs) {}\n"}},
       {}, "tests/unentered/fixture_test.cpp:3: TEST_F(Fixture, Runs)"},
      {"a fuzz target, which is no test executable",
       {{"tests/fuzz/planted_fuzz.cpp", "TEST_P (Fuzzed, Runs) {}\n"}}, {}, "tests/fuzz/planted_fuzz.cpp:1: TEST_P (Fuzzed, Runs)"},
      {"typed tests in a header that a compiled test file includes, through another header",
       {{"tests/platform/typed_cases.h", "TYPED_TEST_P(Typed, Runs) {}\n"},
        {"tests/platform/typed_suites.h", "#include \"tests/platform/typed_cases.h\"\n"},
        {"tests/platform/typed_test.cpp", "#include \"tests/platform/typed_suites.h\"\n"}},
       {"tests/platform/typed_test.cpp"}, ""},
      {"typed tests in a header that no compiled file includes",
       {{"tests/platform/typed_cases.h", "TYPED_TEST(Typed, Runs) {}\n"},
        {"tests/platform/orphan.cpp", "#include \"tests/platform/typed_cases.h\"\n"}},
       {}, "tests/platform/typed_cases.h:1: TYPED_TEST(Typed, Runs)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandResult result = checkCopyWith(c.planted, c.listed);
    if (c.named.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.status, 0);
      EXPECT_NE(result.err.find(c.named + "  (a test in a file that no test executable compiles"), std::string::npos)
          << result.err;
    }
  }
}

// Without the build's list the rule cannot be checked: that fails rather than pass unseen.
TEST(CheckLayout, ABuildNotYetConfiguredFails) {
  const CommandResult result = checkCopyWith({}, std::nullopt);
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("build/test-sources.txt is missing"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace qmtest
