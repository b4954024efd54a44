// diskutil: mounts, unmounts and partitions the machine's disks for the tool, which runs it with
// an argument list and puts what it prints into its own messages. Exit status 0 on success, 1 on
// failure (with the reason on standard error).
//
//   diskutil mount [readOnly] DEVICE
//   diskutil unmount MOUNT-POINT-OR-DEVICE
//   diskutil partitionDisk DISK COUNT GPT (FORMAT NAME SIZE)...
//   diskutil renameVolume DEVICE NAME     (HFS+; exit status 2 when the name does not fit)
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cancellation.h"
#include "platform/volumes/volume_mount.h"
#include "programs/diskutil/deferred_finder_info_writer.h"
#include "programs/diskutil/partition_disk.h"
#include "programs/diskutil/partition_request.h"
#include "programs/diskutil/rename_volume.h"

namespace {

const char kUsage[] =
    "usage: diskutil mount [readOnly] DEVICE\n"
    "       diskutil unmount MOUNT-POINT-OR-DEVICE\n"
    "       diskutil partitionDisk DISK COUNT GPT (FORMAT NAME SIZE)...\n"
    "       diskutil renameVolume DEVICE NAME\n"
    "FORMAT is hfs+ or jhfs+; SIZE is a number with B, K, M, G or T (powers of 1000), or R for\n"
    "the rest of the disk.\n";

void say(const std::string& line) { std::printf("%s\n", line.c_str()); }

int failed(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "diskutil: %s\n", message.c_str());
  return 1;
}

int usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

int mount(const std::vector<std::string>& args) {
  platform::volumes::mount_request request;
  if (args.size() == 2 && args[0] == "readOnly") {
    request.read_only = true;
    request.device = args[1];
  } else if (args.size() == 1) {
    request.device = args[0];
  } else {
    return usage();
  }
  platform::volumes::mounted_volume volume;
  platform::volumes::volume_error error;
  if (!platform::volumes::mount_volume(request, volume, error))
    return failed("cannot mount " + request.device + ": " + error.message);
  const std::string name = volume.label.empty() ? volume.device : "\"" + volume.label + "\" (" + volume.device + ")";
  if (volume.already_mounted) {
    say("Volume " + name + " is already mounted at " + volume.mount_point);
  } else {
    say("Mounted volume " + name + (request.read_only ? " read-only" : "") + " at " + volume.mount_point);
  }
  return 0;
}

int unmount(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage();
  std::vector<platform::volumes::unmounted_volume> unmounted;
  platform::volumes::volume_error error;
  bool ok = platform::volumes::unmount_volume(args[0], unmounted, error);
  std::string problem = ok ? std::string() : error.message;
  for (const auto& volume : unmounted) {
    say("Unmounted " + volume.mount_point);
    std::string why;
    if (!diskutil::write_deferred_finder_info(volume, why) && problem.empty()) problem = why;
  }
  return problem.empty() ? 0 : failed("cannot unmount " + args[0] + ": " + problem);
}

int partition_disk(const std::vector<std::string>& args) {
  diskutil::partition_request request;
  std::string error;
  if (!diskutil::parse_partition_request(args, request, error)) return failed(error);
  if (!diskutil::partition_disk(request, say, error)) return failed("cannot partition " + request.disk + ": " + error);
  return 0;
}

int rename_volume(const std::vector<std::string>& args) {
  if (args.size() != 2) return usage();
  const int rc = diskutil::rename_hfs_plus_volume(args[0], args[1]);
  if (rc == 0) {
    say("Renamed the volume on " + args[0] + " to \"" + args[1] + "\"");
    return 0;
  }
  failed("cannot rename the volume on " + args[0] + ": " + std::strerror(rc));
  return rc == EINVAL ? 2 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The tool ends this program (SIGTERM) when its run is canceled: a mount then ends what it
  // started (its file-system server and machine) and removes its folder before it exits, as
  // after any failure; an unmount stops waiting for the volume's server and fails.
  platform::cancellation::install({SIGHUP, SIGTERM, SIGINT, SIGQUIT});
  if (argc < 2) return usage();
  const std::string verb = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (verb == "mount") return mount(args);
  if (verb == "unmount") return unmount(args);
  if (verb == "partitionDisk") return partition_disk(args);
  if (verb == "renameVolume") return rename_volume(args);
  return usage();
}
