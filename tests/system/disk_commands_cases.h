// What the disk commands' tests share: one recovery image per suite, a source drive that holds
// the application, the tool's protocol lines apart from its console trace, the mounts of a disk,
// and the PROGRESS values of a run.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/attached_disk.h"
#include "tests/support/device_mounts_guard.h"
#include "tests/support/environment.h"
#include "tests/support/recovery_image.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/source_disk.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

// The suites of the disk commands' runs: they need root and sgdisk, and share one recovery image,
// built once per suite (the slow part of every fixture). A suite's own SetUp calls this one first
// and stops when it did not pass.
class RecoveryImageSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!running_as_root()) return;
    shared_ = new TempDir;
    make_recovery_image(image_file());
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    QM_REQUIRE_ROOT();
    QM_REQUIRE_PROGRAM("sgdisk");
  }
  bool set_up_stopped() const { return IsSkipped() || HasFatalFailure(); }

  static std::string image_file() { return shared_->file("BaseSystem.dmg"); }

 private:
  static inline TempDir* shared_ = nullptr;
};

// The source of a whole run: a disk whose first volume, mounted at `archive`, holds the recovery
// image `image` and the application `app` ("Ondavia.app"); its second volume holds neither.
class SourceDiskWithApp : public SourceDisk {
 public:
  SourceDiskWithApp(const std::string& disk_file, const std::string& image, const std::string& archive)
      : SourceDisk(disk_file, {.image = image, .partitions = {mounted_volume(archive), {.holds_image = false}}}),
        app(archive + "/Ondavia.app") {
    make_app_bundle(app);
  }

  const std::string app;
};

// The lines of the tool's output that the calling application reads ("ERROR,...", "PROGRESS,...",
// a printed path), without the console trace lines ("[3] ...") and any "\r".
inline std::vector<std::string> protocol_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '[') continue;
    lines.push_back(line);
  }
  return lines;
}

// The last protocol line; empty when there is none.
inline std::string last_protocol_line(const std::string& out) {
  const std::vector<std::string> lines = protocol_lines(out);
  return lines.empty() ? std::string() : lines.back();
}

// The mount points of everything mounted from the partitions of `device`.
inline std::vector<std::string> partition_mounts(const std::string& device) {
  std::vector<std::string> mounts;
  for (const std::string& node : partition_nodes(device)) {
    for (std::string& at : mount_points_of(node)) mounts.push_back(std::move(at));
  }
  return mounts;
}

// Whether diskutil was called with exactly `arguments`.
inline bool diskutil_called(const std::vector<std::vector<std::string>>& calls, const std::vector<std::string>& arguments) {
  for (const std::vector<std::string>& call : calls) {
    if (call == arguments) return true;
  }
  return false;
}

// The PROGRESS values of an output, in order.
inline std::vector<double> progress_values(const std::string& out) {
  std::vector<double> values;
  for (const std::string& line : protocol_lines(out)) {
    if (line.rfind("PROGRESS,", 0) == 0) values.push_back(std::strtod(line.c_str() + 9, nullptr));
  }
  return values;
}

}  // namespace qmtest
