// scripts/check-layout, which scripts/test runs first: the include rules of media/'s parts, and the
// rule that the medium reaches the registry only through KVMediaServices. Run on a copy of the
// tree with one planted change each.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

// A copy of scripts/check-layout and media/ with `appended` (file, text) added, checked.
CommandResult checkCopyWith(const std::vector<std::pair<std::string, std::string>>& appended) {
  TempDir tree;
  EXPECT_EQ(run({"mkdir", "-p", tree.file("scripts")}).status, 0);
  EXPECT_EQ(run({"cp", "-a", source_dir() + "/scripts/check-layout", tree.file("scripts/")}).status, 0);
  EXPECT_EQ(run({"cp", "-a", source_dir() + "/media", tree.path()}).status, 0);
  for (const auto& [file, text] : appended)
    EXPECT_EQ(run({"sh", "-c", "printf '%s' \"$0\" >> \"$1\"", text, tree.file(file)}).status, 0);
  return run({tree.file("scripts/check-layout")});
}

TEST(CheckLayout, TheTreeAsItIsPasses) {
  const CommandResult result = checkCopyWith({});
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

}  // namespace
}  // namespace qmtest
