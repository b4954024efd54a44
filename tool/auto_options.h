// What the entry point hands to the main chain auto_clone_inject.
#pragma once

#include <functional>
#include <string>

// Takes the progress of a copy as a percentage (0 to 100) and answers false to stop it; -1.0
// is reported once when a copy has ended.
using ProgressCallback = std::function<bool(double)>;

struct AutoOptions {
  int inject_mode = 0;                  // 0: the start-up script, 1: the Utilities button list
  ProgressCallback* progress = nullptr;  // may be absent
  std::string app_path;                 // the application to inject; empty: find it
  std::string app_volume;               // the drive's volume when the application was found there
  std::string destination;              // the destination device; empty: find it
  std::string log_dir;                  // empty: "logs" on the source application's volume
};
