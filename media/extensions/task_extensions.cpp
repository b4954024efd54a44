/*
 * Runs a helper program and hands back its output through three layers, each calling the one
 * before: the full result, then only the output bytes, then those bytes as text. A run that does
 * not start is nullopt in the first two and becomes an empty string in the last.
 */
#include "media/extensions/task_extensions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utf8.h>

namespace KV {

std::optional<platform::runtime::TaskResult> run_task_at_path(const std::string& path,
                                                              const std::vector<std::string>& arguments,
                                                              const std::string& input, bool ignore_error_output) {
  struct stat st;
  // The regular-file test is needed beside access, because X_OK also succeeds for a directory that
  // may be searched.
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  platform::runtime::TaskRequest request;
  request.path = path;
  request.arguments = arguments;
  request.input = input;
  request.separate_error_output = ignore_error_output;
  platform::runtime::TaskResult result = platform::runtime::run_task(request);
  // The file passed the checks above, but starting it can still fail.
  if (result.ending == platform::runtime::TaskResult::Ending::not_started) return std::nullopt;
  result.error_output.clear();
  return result;
}

std::optional<std::string> output_data_for_task_at_path(const std::string& path,
                                                        const std::vector<std::string>& arguments,
                                                        const std::string& input, bool ignore_error_output) {
  std::optional<platform::runtime::TaskResult> result = run_task_at_path(path, arguments, input, ignore_error_output);
  if (!result) return std::nullopt;
  return std::move(result->output);
}

std::string output_string_for_task_at_path(const std::string& path, const std::vector<std::string>& arguments,
                                           bool ignore_error_output) {
  std::optional<std::string> data = output_data_for_task_at_path(path, arguments, {}, ignore_error_output);
  // Bytes that are not UTF-8 are dropped whole, not repaired.
  if (!data || !utf8::is_valid(data->begin(), data->end())) return "";
  return std::move(*data);
}

}  // namespace KV
