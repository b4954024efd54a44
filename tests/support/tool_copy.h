// A copy of the built tool with its resources folder beside it, in a temporary folder, so that a
// test can give that copy alone another stand-in program: the tool runs the programs of the
// folder beside its own executable and never takes their path from its environment. The copy's
// diskutil can be replaced by a fake that the test scripts: it logs every call and answers the
// calls of chosen verbs with given outputs and statuses, and hands the other verbs to the real
// stand-in.
//
//   ToolCopy tool;
//   tool.fake_diskutil("unmount", {{.status = 1, .out = "Resource busy"}});
//   CommandResult r = tool.run({"find_dest"});
//   tool.diskutil_calls();   // {{"unmount", "/media/x"}, ...}
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

// One answer of the fake diskutil.
struct FakeAnswer {
  int status = 0;
  std::string out{};  // printed on standard output
  std::string err{};  // printed on standard error
  // Shell commands run before the answer is given, with the call's arguments as "$1", "$2", ...
  // (what a fake mount may need to really mount something); empty: none.
  std::string run{};
  // After `run`, the real stand-in answers the call instead (status, out and err are not given);
  // what it prints is kept for real_answers().
  bool real = false;
};

class ToolCopy {
 public:
  // Copies the built tool and its resources folder. Throws std::runtime_error when it cannot.
  ToolCopy();
  ToolCopy(const ToolCopy&) = delete;
  ToolCopy& operator=(const ToolCopy&) = delete;

  const std::string& executable() const { return executable_; }
  // The copy's resources folder ("quillmore.resources" beside the executable).
  std::string resource_dir() const;

  // From now on the copy's diskutil logs every call; a call whose first argument is `verb` gets
  // `answers` in turn (the last one again once they run out); other verbs run the real program.
  // A later call for the same verb replaces its answers and starts them from the first again.
  void fake_diskutil(const std::string& verb, std::vector<FakeAnswer> answers);
  // The stand-in program that the copy's diskutil runs: the real one, wherever the fake put it.
  std::string real_diskutil() const;
  // The argument lists of the fake's calls so far, in order (empty when it was not installed).
  std::vector<std::vector<std::string>> diskutil_calls() const;
  // What the real stand-in printed (standard output and error together) for the calls that an
  // answer handed to it, in order.
  std::string real_answers() const;

  // Runs the copy with `arguments`, as the test's user (root) unless `options` say otherwise.
  CommandResult run(const std::vector<std::string>& arguments, const CommandOptions& options = {}) const;

 private:
  void write_fake() const;
  std::string fake_dir() const;

  TempDir dir_;
  std::string executable_;
  std::map<std::string, std::vector<FakeAnswer>> answers_;
};

}  // namespace qmtest
