#include "tool/cancel_flag.h"

#include <signal.h>

CancelFlag cancel_flag{false};

void handle_signal(int) { cancel_flag.store(true, std::memory_order_relaxed); }

bool install_signal_handlers() {
  struct sigaction action = {};
  action.sa_handler = handle_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls resume: the command notices the flag at its next report.
  action.sa_flags = SA_RESTART;
  bool installed = true;
  for (int signal_number : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
    if (sigaction(signal_number, &action, nullptr) != 0) installed = false;
  }
  return installed;
}
