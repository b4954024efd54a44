// dmprobe: tells what file system is on a medium. Run with one argument, the medium's kernel
// name ("sdb1", not "/dev/sdb1"); prints a property list (see probe_answer.h) on standard output.
//
// Exit status: 0 with an answer, also when no file system was found; 2 for a bad argument; 3
// when the device cannot be opened or read; 4 when the answer cannot be written. Statuses 1 and
// 13 are never used: the media code takes them to mean that the medium is restricted for good.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/block_probe.h"
#include "platform/device_names.h"
#include "platform/unique_descriptor.h"
#include "platform/value.h"
#include "programs/dmprobe/probe_answer.h"

namespace {

constexpr int kBadArgument = 2;
constexpr int kDeviceUnusable = 3;
constexpr int kOutputFailed = 4;

int fail(int status, const std::string& what, const std::string& why) {
  std::fprintf(stderr, "dmprobe: %s: %s\n", what.c_str(), why.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: dmprobe NAME\n  NAME  a medium's kernel name, such as sdb1\n", stderr);
    return kBadArgument;
  }
  const std::string name = argv[1];
  // Only a name under /dev: a path would let the caller have any file read and described.
  if (!platform::is_device_name(name) || name == "." || name == "..")
    return fail(kBadArgument, name, "not a kernel name (give sdb1, not /dev/sdb1)");

  const std::string path = platform::device_path(name);
  platform::UniqueDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(kDeviceUnusable, path, std::strerror(errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return fail(kDeviceUnusable, path, std::strerror(errno));
  if (!S_ISBLK(st.st_mode)) return fail(kDeviceUnusable, path, "not a block device");

  platform::BlockProbeResult probe;
  std::error_code ec;
  if (!platform::BlkidProber().probe_descriptor(fd.get(), probe, ec))
    return fail(kDeviceUnusable, path, ec.message());

  const std::string xml = platform::to_xml_property_list(dmprobe::probe_answer(fd.get(), probe));
  if (std::fwrite(xml.data(), 1, xml.size(), stdout) != xml.size() || std::fflush(stdout) != 0)
    return fail(kOutputFailed, "standard output", std::strerror(errno));
  return 0;
}
