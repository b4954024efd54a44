/*
 * Runs programs given by path and checks their status, their output as bytes and their output as
 * text. A program that cannot be started gives no result, or an empty text where text is asked
 * for.
 */
#include "media/extensions/task_extensions.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace KV {
namespace {

TEST(TaskExtensions, OnlyExecutableFilesRun) {
  qmtest::TempDir dir;
  qmtest::write_file(dir.file("plain"), "#!/bin/sh\necho hi\n");
  // The last path is a folder, which usually has execute permission too and must still be refused.
  for (const std::string& path : {std::string(), dir.file("missing"), dir.file("plain"), dir.path()}) {
    EXPECT_FALSE(run_task_at_path(path, {})) << path;
    EXPECT_FALSE(output_data_for_task_at_path(path)) << path;
    EXPECT_EQ(output_string_for_task_at_path(path), "") << path;
  }
}

TEST(TaskExtensions, OutputWithOrWithoutErrorOutput) {
  const std::vector<std::string> script = {"-c", "printf out; printf err >&2; exit 2"};
  const auto joined = run_task_at_path("/bin/sh", script);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->status, 2);
  EXPECT_EQ(joined->output, "outerr");
  // The last argument leaves out the error output, which is otherwise joined to the rest.
  EXPECT_EQ(output_data_for_task_at_path("/bin/sh", script, {}, true), "out") << "a failing status still gives output";
  // The third argument is fed to the program as its standard input.
  EXPECT_EQ(output_data_for_task_at_path("/bin/sh", {"-c", "tr a-z A-Z"}, "disk2s1"), "DISK2S1");
}

TEST(TaskExtensions, OutputAsText) {
  struct Case {
    const char* script;
    std::string text;
  } cases[] = {
      {"printf 'Ond\\303\\244via'", "Ond\u00e4via"},
      {"printf '\\377\\376'", ""},  // not UTF-8
      {"true", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(output_string_for_task_at_path("/bin/sh", {"-c", c.script}), c.text) << c.script;
}

}  // namespace
}  // namespace KV
