// Makes chosen system calls of the calling thread fail as the kernel fails them when a signal
// interrupts them (EINTR) or a rename races a look-up (EAGAIN), and counts them: a seccomp filter
// hands each such call to a thread of its own, which answers it with the error or lets it run.
// The count tells a call made once from one repeated once or repeated for ever.
//
// Only for a forked child (tests/support/forked_child.h): a seccomp filter stays with the thread
// and the threads it starts for the rest of the process, and so does the answering thread.
//
//   qmtest::CallFailure interrupted;
//   interrupted.calls = {SYS_unlinkat};
//   interrupted.on_first = platform::cancellation::request;
//   qmtest::FailingCalls failing(interrupted);
//   ASSERT_TRUE(failing.ok());
//   EXPECT_EQ(remove_file_at(root, "a"), EINTR);
//   EXPECT_EQ(failing.failed(), 1);
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qmtest {

struct CallFailure {
  // System call numbers (SYS_unlinkat, ...): a site may make one of several, the path form or
  // the form relative to a folder.
  std::vector<long> calls;
  // When set, only calls whose first argument is a descriptor open on this path fail (as
  // /proc/self/fd shows it: "/dev/loop3", an absolute file path); others of the same number run.
  std::string descriptor_path;
  // 0: the chosen calls are not failed but run, after on_first: a moment to act at just before
  // a call (a folder swapped while the code under test is on its way).
  int error = EINTR;
  // Run on the answering thread just before the first call fails, as the cancel of a run comes
  // with the signal that interrupts the call (platform::cancellation::request).
  std::function<void()> on_first;
  // Calls past this many run as usual: a site that repeats the call whatever the error ends.
  int most = 1000;
};

class FailingCalls {
 public:
  // From now on the calls of `failure` fail in the calling thread and the threads it starts.
  explicit FailingCalls(CallFailure failure);
  // From now on every call runs as usual.
  ~FailingCalls();
  FailingCalls(const FailingCalls&) = delete;
  FailingCalls& operator=(const FailingCalls&) = delete;

  // The filter is in place (the kernel may refuse it: no seccomp, no user notification).
  bool ok() const;
  // How many calls have been chosen so far: failed, or let run when the error is 0.
  int failed() const;

 private:
  struct Answering;
  // The answering thread's loop; it owns its share of the state, as it outlives this object.
  static void answer_calls(std::shared_ptr<Answering> answering);

  std::shared_ptr<Answering> answering_;
};

}  // namespace qmtest
