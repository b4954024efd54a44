// How libguestfs runs its appliance (the small virtual machine behind guestmount and guestfish,
// whose kernel has the file-system drivers that this machine's kernel may lack): with KVM where
// KVM really runs it, else under the emulator.
//
// A /dev/kvm proves nothing: a nested, paravirtualised KVM opens, takes the appliance's kernel and
// never lets it get past its first real-mode steps, while libguestfs prefers KVM whenever the
// device opens. So KVM is chosen only when a check has seen it run the kernel that libguestfs
// would boot: qemu starts that kernel with KVM and without a root file system, and the kernel's
// panic at the missing root, which it reaches only once it has really run, is the proof (qemu then
// ends by itself). The check is bounded in time and takes seconds; its answer holds for the rest
// of the boot, kept under /run beside the boot's identifier, so that it is made once.
//
// Everything that starts the appliance (the FUSE mounts of the volume operations, the tests'
// guestfish, the scripts through the program guest-appliance) follows this one decision.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform::guest_appliance {

enum class accelerator { kvm, emulator };

// Where the check looks; tests give places of their own.
struct check_places {
  std::string kvm_device = "/dev/kvm";
  std::string qemu = "/usr/bin/qemu-system-x86_64";
  std::string kernel_dir = "/boot";  // the appliance's kernel is the newest "vmlinuz-*" there
  std::string answer_file = "/run/quillmore/guest-appliance";
  std::string boot_id_file = "/proc/sys/kernel/random/boot_id";
  // A kernel that KVM runs reaches its panic in a second or two.
  std::chrono::milliseconds time_limit = std::chrono::seconds(20);
};

struct decision {
  accelerator how = accelerator::emulator;
  std::string reason;       // for people: what the check saw
  bool remembered = false;  // the answer of an earlier check in this boot
};

// Decides, from the answer kept for this boot or by a check (made, and kept, when there is none).
// Without a KVM device, a kernel or qemu there is nothing to check: the emulator, kept nowhere.
decision decide(const check_places& places = {});

// The environment entries that make libguestfs start its appliance that way (its direct backend,
// and under the emulator its setting that forces it), replacing any inherited ones.
std::vector<std::string> environment(accelerator how);

// "KVM" or "emulator".
const char* name(accelerator how);

}  // namespace platform::guest_appliance
