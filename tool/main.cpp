// Entry point of the recovery-drive tool. The calling application starts it as root with a
// command word, options and at most one plain argument, reads its standard output line by line
// and takes the exit status (0 success, 1 anything else) as the verdict.
#include "platform/runtime/thread.h"
#include "tool/cancel_flag.h"
#include "tool/commands.h"
#include "tool/entry_point.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked termination signals. A
  // failure is remembered: run_tool reports it once the command line has been read.
  start_cancellation();
  // Notifications about disks are delivered on this thread, while it runs its run loop.
  platform::runtime::bind_main_thread();
  return run_tool(argc, argv, command_table());
}
