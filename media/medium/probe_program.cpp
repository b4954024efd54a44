/*
 * Runs the probe as a bounded child task and folds its endings into one status number, except a
 * failed start, which throws.
 */
#include "media/medium/probe_program.h"

#include <cstring>
#include <stdexcept>

#include "platform/runtime/task_runner.h"

namespace {

// The shell's convention for a program that a signal ended.
constexpr int signalStatusBase = 128;

}  // namespace

KVProbeRun KVRunProbeProgram(const std::string& program, const std::string& bsdName, std::chrono::milliseconds timeLimit) {
  platform::runtime::TaskRequest request;
  request.path = program;
  request.arguments = {bsdName};
  // Error text mixed into the output would spoil the property list.
  request.separate_error_output = true;
  request.time_limit = timeLimit;
  request.output_limit = KVProbeOutputLimit;
  platform::runtime::TaskResult result = platform::runtime::run_task(request);

  using Ending = platform::runtime::TaskResult::Ending;
  KVProbeRun run;
  run.output = std::move(result.output);
  switch (result.ending) {
    case Ending::not_started:
      // Here status is an errno value, not an exit status.
      throw std::runtime_error("cannot start " + program + ": " + std::strerror(result.status));
    case Ending::exited:
      run.status = result.status;
      break;
    case Ending::signaled:
    case Ending::timed_out:
    case Ending::too_much_output:
      // Here status is a signal number: 9 gives 137, clear of the 1 and 13 that mean restricted.
      run.status = signalStatusBase + result.status;
      break;
  }
  return run;
}
