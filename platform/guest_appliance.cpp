#include "platform/guest_appliance.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include "platform/bounded_file.h"
#include "platform/child_process.h"

namespace platform::guest_appliance {
namespace {

// Printed by a kernel that ran as far as mounting its root file system, whatever its log level.
constexpr const char* panic_marker = "Kernel panic";
constexpr size_t max_answer = 4096;
constexpr size_t max_boot_output = 256 * 1024;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The newest "vmlinuz-VERSION" in `dir` by version order, as the appliance builder picks it.
std::optional<std::string> newest_kernel(const std::string& dir) {
  glob_t found;
  std::optional<std::string> newest;
  if (glob((dir + "/vmlinuz-*").c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      std::string path = found.gl_pathv[i];
      if (access(path.c_str(), R_OK) != 0) continue;
      if (!newest || strverscmp(path.c_str(), newest->c_str()) > 0) newest = path;
    }
  }
  globfree(&found);
  return newest;
}

std::optional<std::string> boot_id(const check_places& places) {
  std::string text;
  if (!read_bounded_file(places.boot_id_file, 128, text)) return std::nullopt;
  text = trimmed(text);
  if (text.empty() || text.find('\n') != std::string::npos) return std::nullopt;
  return text;
}

// The kept answer: the boot's identifier, "kvm" or "emulator", the reason; one line each.
std::optional<decision> kept_answer(const check_places& places, const std::string& boot) {
  std::string text;
  if (!read_bounded_file(places.answer_file, max_answer, text)) return std::nullopt;
  std::istringstream lines(text);
  std::string id, how, reason;
  if (!std::getline(lines, id) || !std::getline(lines, how) || !std::getline(lines, reason) || id != boot)
    return std::nullopt;
  if (how != "kvm" && how != "emulator") return std::nullopt;
  return decision{how == "kvm" ? accelerator::kvm : accelerator::emulator, reason, true};
}

void keep_answer(const check_places& places, const std::string& boot, const decision& d) {
  const size_t slash = places.answer_file.rfind('/');
  if (slash != std::string::npos && slash > 0) mkdir(places.answer_file.substr(0, slash).c_str(), 0755);
  std::string reason = d.reason;
  for (char& c : reason) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Nobody may be able to keep it (not root): the check is then made again next time.
  write_file_atomically(places.answer_file,
                        boot + "\n" + (d.how == accelerator::kvm ? "kvm" : "emulator") + "\n" + reason + "\n");
}

std::string last_line(const std::string& output) {
  std::string text = trimmed(output);
  size_t end = text.rfind('\n');
  return end == std::string::npos ? text : text.substr(end + 1);
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

// Boots `kernel` with KVM until its panic at the missing root file system. False in `conclusive`
// when qemu could not be started at all, or the run was canceled meanwhile, which says nothing
// about KVM.
decision check(const check_places& places, const std::string& kernel, bool& conclusive) {
  const std::vector<std::string> args = {
      places.qemu, "-machine", "accel=kvm", "-cpu", "host", "-smp", "1", "-m", "256",
      "-nodefaults", "-no-user-config", "-display", "none", "-serial", "stdio", "-no-reboot",
      "-kernel", kernel, "-append", "console=ttyS0 panic=-1 quiet"};
  const auto start = std::chrono::steady_clock::now();
  program_result result = run_program(places.qemu, args, {{}, max_boot_output, places.time_limit});
  const auto took = std::chrono::steady_clock::now() - start;
  // A check cut short by a cancel of the run says nothing about KVM either.
  conclusive = !(result.status == -1 && result.error != 0) && !result.canceled;
  if (!conclusive)
    return {accelerator::emulator, "cannot start " + places.qemu + ": " + std::strerror(result.error), false};
  if (result.output.find(panic_marker) != std::string::npos)
    return {accelerator::kvm, "KVM ran " + kernel + " to its end in " + seconds(took), false};
  if (result.timed_out)
    return {accelerator::emulator, "KVM did not run " + kernel + " to its end within " + seconds(places.time_limit), false};
  const std::string said = last_line(result.output);
  return {accelerator::emulator, "KVM could not run " + kernel + (said.empty() ? "" : ": " + said), false};
}

}  // namespace

decision decide(const check_places& places) {
  if (access(places.kvm_device.c_str(), F_OK) != 0) return {accelerator::emulator, "no " + places.kvm_device, false};
  const std::optional<std::string> kernel = newest_kernel(places.kernel_dir);
  if (!kernel) return {accelerator::emulator, "no kernel in " + places.kernel_dir + " to check KVM with", false};
  const std::optional<std::string> boot = boot_id(places);
  if (boot) {
    if (std::optional<decision> kept = kept_answer(places, *boot)) return *kept;
  }
  bool conclusive = false;
  decision made = check(places, *kernel, conclusive);
  if (conclusive && boot) keep_answer(places, *boot, made);
  return made;
}

std::vector<std::string> environment(accelerator how) {
  return {"LIBGUESTFS_BACKEND=direct",
          std::string("LIBGUESTFS_BACKEND_SETTINGS=") + (how == accelerator::emulator ? "force_tcg" : "")};
}

const char* name(accelerator how) { return how == accelerator::kvm ? "KVM" : "emulator"; }

}  // namespace platform::guest_appliance
