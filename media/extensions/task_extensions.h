// Running helper programs from the media framework and taking what they print: the long form
// answers how the program ended, the short forms only its output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/task_runner.h"

namespace KV {

// Runs the executable file at `path` with `arguments`, writing `input` to it. Its standard
// error joins its standard output unless `ignore_error_output`, which keeps it apart (read and
// left out). Nothing when the path is empty, names no executable file, or the program could not
// be started; otherwise how it ended and what it printed.
std::optional<platform::runtime::TaskResult> run_task_at_path(const std::string& path,
                                                              const std::vector<std::string>& arguments,
                                                              const std::string& input = {},
                                                              bool ignore_error_output = false);

// The output of a run that started (whatever its exit status); nothing when it did not start.
std::optional<std::string> output_data_for_task_at_path(const std::string& path,
                                                        const std::vector<std::string>& arguments = {},
                                                        const std::string& input = {},
                                                        bool ignore_error_output = false);

// The same output as text: "" when there is none, or when it is not valid UTF-8.
std::string output_string_for_task_at_path(const std::string& path, const std::vector<std::string>& arguments = {},
                                           bool ignore_error_output = false);

}  // namespace KV
