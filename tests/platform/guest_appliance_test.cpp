// How libguestfs's appliance runs here: KVM only when a bounded check has seen it run the newest
// kernel to its end, the emulator otherwise; the answer of a check is kept for the rest of the
// boot. A fake qemu stands for each way KVM can behave.
#include "platform/guest_appliance.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cancellation.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

namespace {

namespace appliance = platform::guest_appliance;
using namespace std::chrono_literals;

enum class Qemu { boots, hangs, refuses_kvm, missing };

class GuestAppliance : public testing::Test {
 protected:
  void SetUp() override {
    places_.kvm_device = dir_.file("kvm");
    places_.qemu = dir_.file("qemu");
    places_.kernel_dir = dir_.file("boot");
    places_.answer_file = dir_.file("run/answer");
    places_.boot_id_file = dir_.file("boot_id");
    places_.time_limit = 500ms;
    ASSERT_EQ(mkdir(places_.kernel_dir.c_str(), 0755), 0);
    qmtest::write_file(places_.boot_id_file, "0f1e2d3c-first-boot\n");
  }

  void with_kvm_device() { qmtest::write_file(places_.kvm_device, ""); }
  // Two kernels whose names sort the other way round as text than by version.
  void with_kernels() {
    for (const char* name : {"vmlinuz-6.1.0-9-amd64", "vmlinuz-6.1.0-10-amd64"})
      qmtest::write_file(places_.kernel_dir + "/" + name, "kernel");
  }
  void with_qemu(Qemu how) {
    const std::string log = "echo \"$*\" >> '" + dir_.file("qemu.calls") + "'\n";
    std::string script;
    switch (how) {
      case Qemu::boots:
        script = "echo 'Probing EDD (edd=off to disable)... ok'\n"
                 "echo '[    0.91] Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)'\n";
        break;
      case Qemu::hangs:
        script = "echo 'Probing EDD (edd=off to disable)... ok'\nexec sleep 100\n";
        break;
      case Qemu::refuses_kvm:
        script = "echo 'qemu-system-x86_64: failed to initialize kvm: No such device' >&2\nexit 1\n";
        break;
      case Qemu::missing:
        return;
    }
    qmtest::write_file(places_.qemu, "#!/bin/sh\n" + log + script);
    ASSERT_EQ(chmod(places_.qemu.c_str(), 0755), 0);
  }
  std::vector<std::string> qemu_calls() const {
    std::vector<std::string> calls;
    if (!qmtest::path_exists(dir_.file("qemu.calls"))) return calls;
    std::string text = qmtest::read_file(dir_.file("qemu.calls"));
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      calls.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return calls;
  }

  qmtest::TempDir dir_;
  appliance::check_places places_;
};

TEST_F(GuestAppliance, ChecksKvmOnceABootAndFallsBackToTheEmulator) {
  struct Case {
    const char* name;
    bool kvm_device;
    bool kernels;
    Qemu qemu;
    appliance::accelerator expected;
    bool checked;  // qemu ran
    bool kept;     // the answer holds for the rest of the boot
    std::string reason;
  };
  const Case cases[] = {
      {"no KVM device: the emulator, nothing to check", false, true, Qemu::boots, appliance::accelerator::emulator,
       false, false, "no " + dir_.file("kvm")},
      {"KVM runs the kernel to its end", true, true, Qemu::boots, appliance::accelerator::kvm, true, true,
       "KVM ran " + dir_.file("boot/vmlinuz-6.1.0-10-amd64") + " to its end in "},
      {"KVM stops the kernel in its first steps: the emulator, within the limit", true, true, Qemu::hangs,
       appliance::accelerator::emulator, true, true, "within 0.5 s"},
      {"qemu cannot use KVM", true, true, Qemu::refuses_kvm, appliance::accelerator::emulator, true, true,
       "failed to initialize kvm: No such device"},
      {"no qemu: the emulator, checked again next time", true, true, Qemu::missing, appliance::accelerator::emulator,
       false, false, "cannot start " + dir_.file("qemu")},
      {"no kernel to check with", true, false, Qemu::boots, appliance::accelerator::emulator, false, false,
       "no kernel in " + dir_.file("boot")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qmtest::clear_folder(dir_.path());
    SetUp();
    if (c.kvm_device) with_kvm_device();
    if (c.kernels) with_kernels();
    with_qemu(c.qemu);

    const auto start = std::chrono::steady_clock::now();
    appliance::decision first = appliance::decide(places_);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(first.how, c.expected);
    EXPECT_NE(first.reason.find(c.reason), std::string::npos) << first.reason;
    EXPECT_FALSE(first.remembered);
    const std::vector<std::string> calls = qemu_calls();
    ASSERT_EQ(calls.size(), c.checked ? 1u : 0u);
    if (c.checked) {
      // KVM asked for explicitly, the newest kernel, a panic that ends qemu at once.
      const std::string parts[] = {"-machine accel=kvm ", " -no-reboot ",
                                   " -kernel " + dir_.file("boot/vmlinuz-6.1.0-10-amd64") + " ", "panic=-1"};
      for (const std::string& part : parts)
        EXPECT_NE((calls[0] + " ").find(part), std::string::npos) << part << " in " << calls[0];
    }
    EXPECT_EQ(qmtest::path_exists(places_.answer_file), c.kept);

    appliance::decision again = appliance::decide(places_);
    EXPECT_EQ(again.how, c.expected);
    EXPECT_EQ(again.remembered, c.kept);
    EXPECT_EQ(qemu_calls().size(), (c.checked ? 1u : 0u) + (c.checked && !c.kept ? 1u : 0u));
    if (!c.kept) continue;
    EXPECT_EQ(again.reason, first.reason);
    // The next boot checks again.
    qmtest::write_file(places_.boot_id_file, "4b5a6978-next-boot\n");
    EXPECT_FALSE(appliance::decide(places_).remembered);
    EXPECT_EQ(qemu_calls().size(), 2u);
  }
}

TEST_F(GuestAppliance, AnAnswerThatCannotBeReadIsCheckedAgain) {
  with_kvm_device();
  with_kernels();
  with_qemu(Qemu::boots);
  ASSERT_EQ(mkdir(dir_.file("run").c_str(), 0755), 0);
  for (const char* kept : {"", "0f1e2d3c-first-boot\n", "0f1e2d3c-first-boot\nfast\nwhy\n",
                           "0f1e2d3c-first-boot\nkvm\n"}) {
    SCOPED_TRACE(kept);
    qmtest::write_file(places_.answer_file, kept);
    appliance::decision d = appliance::decide(places_);
    EXPECT_EQ(d.how, appliance::accelerator::kvm);
    EXPECT_FALSE(d.remembered);
  }
  EXPECT_EQ(qemu_calls().size(), 4u);
  // Without the boot's identifier nothing is kept.
  unlink(places_.answer_file.c_str());
  unlink(places_.boot_id_file.c_str());
  EXPECT_EQ(appliance::decide(places_).how, appliance::accelerator::kvm);
  EXPECT_FALSE(qmtest::path_exists(places_.answer_file));
}

// A check that a cancel of the run cuts short (in a child of its own: the cancel is for good)
// says nothing about KVM: the emulator this time, and no answer kept for the boot.
TEST_F(GuestAppliance, ACheckCutShortByACancelIsNotKept) {
  with_kvm_device();
  with_kernels();
  with_qemu(Qemu::hangs);
  places_.time_limit = 60s;
  EXPECT_TRUE(qmtest::run_in_child([&] {
    ASSERT_EQ(platform::cancellation::install({SIGTERM}), 0);
    // The cancel comes once the check has started qemu; a check that never does is named, and
    // canceled all the same.
    std::thread sender([&] {
      EXPECT_TRUE(qmtest::wait_for([&] { return !qemu_calls().empty(); })) << "qemu never started";
      kill(getpid(), SIGTERM);
    });
    const auto start = std::chrono::steady_clock::now();
    const appliance::decision d = appliance::decide(places_);
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(d.how, appliance::accelerator::emulator);
    EXPECT_FALSE(qmtest::path_exists(places_.answer_file));
  }));
}

TEST(GuestApplianceEnvironment, TheEmulatorIsForcedAndKvmLeftToLibguestfs) {
  using V = std::vector<std::string>;
  EXPECT_EQ(appliance::environment(appliance::accelerator::emulator),
            (V{"LIBGUESTFS_BACKEND=direct", "LIBGUESTFS_BACKEND_SETTINGS=force_tcg"}));
  // An inherited setting that forces the emulator must not outlive a check that found KVM working.
  EXPECT_EQ(appliance::environment(appliance::accelerator::kvm),
            (V{"LIBGUESTFS_BACKEND=direct", "LIBGUESTFS_BACKEND_SETTINGS="}));
}

}  // namespace
