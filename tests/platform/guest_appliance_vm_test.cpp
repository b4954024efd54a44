// The check of KVM with the real qemu and the real kernel that libguestfs boots: the command line
// that the check gives qemu runs that kernel to the panic that proves it ran (shown under the
// emulator, which every machine has), and qemu's refusal on a machine without KVM gives the
// emulator at once.
#include "platform/guest_appliance.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace {

namespace appliance = platform::guest_appliance;
using namespace std::chrono_literals;

bool have_kernel() {
  glob_t g;
  bool found = glob("/boot/vmlinuz-*", 0, nullptr, &g) == 0 && g.gl_pathc > 0;
  globfree(&g);
  return found;
}

TEST(GuestApplianceVm, TheCheckBootsTheRealKernelToItsEnd) {
  QM_REQUIRE_PROGRAM("qemu-system-x86_64");
  QM_REQUIRE(have_kernel(), "a kernel in /boot");
  qmtest::TempDir dir;
  appliance::check_places places;
  places.answer_file = dir.file("answer");
  places.kvm_device = dir.file("kvm");
  qmtest::write_file(places.kvm_device, "");
  // The check's own command line, with the emulator in place of KVM.
  places.qemu = dir.file("qemu");
  qmtest::write_file(places.qemu,
                     "#!/bin/sh\n"
                     "n=$#\n"
                     "while [ $n -gt 0 ]; do\n"
                     "  a=$1; shift; n=$((n - 1))\n"
                     "  case $a in accel=kvm) a=accel=tcg ;; host) a=max ;; esac\n"
                     "  set -- \"$@\" \"$a\"\n"
                     "done\n"
                     "exec qemu-system-x86_64 \"$@\"\n");
  ASSERT_EQ(chmod(places.qemu.c_str(), 0755), 0);
  // The emulator takes some seconds where KVM takes one; a loaded machine more.
  places.time_limit = 180s;
  appliance::decision d = appliance::decide(places);
  EXPECT_EQ(d.how, appliance::accelerator::kvm) << d.reason;
  EXPECT_NE(d.reason.find("to its end"), std::string::npos) << d.reason;

  // On a machine without KVM, the real qemu asked for it refuses at once.
  if (access("/dev/kvm", F_OK) != 0) {
    places.qemu = "/usr/bin/qemu-system-x86_64";
    places.answer_file = dir.file("second answer");
    const auto start = std::chrono::steady_clock::now();
    d = appliance::decide(places);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(d.how, appliance::accelerator::emulator);
    EXPECT_NE(d.reason.find("KVM could not run"), std::string::npos) << d.reason;
  }
}

}  // namespace
