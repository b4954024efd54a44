#include "tool/auto_clone_inject.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/path_string.h"
#include "media/tool_view/disks_manager.h"
#include "media/tool_view/volumes.h"
#include "platform/cancellation.h"
#include "platform/sys/bounded_look.h"
#include "platform/sys/confined_path.h"
#include "storage/byte_stream_raw_disk.h"
#include "tool/cancel_flag.h"
#include "tool/clone_dmg.h"
#include "tool/destination.h"
#include "tool/destination_probe.h"
#include "tool/disk_helpers.h"
#include "tool/inject_app.h"
#include "tool/log_folder.h"
#include "tool/log_partitions.h"
#include "tool/output.h"
#include "tool/prepared_drive.h"
#include "tool/recovery_search.h"
#include "tool/tool_error.h"
#include "tool/volume_files.h"
#include "tool/volume_finishing.h"

namespace {

constexpr auto posix = korvane::path_style::posix;
// Mounting and unmounting the finished volume are tried this often, a second apart.
constexpr int kMountAttempts = 3;

// Volumes the chain mounted for itself, unmounted on every way out.
struct ToolMounts {
  std::string source;
  std::string recovery;
  std::string destination;  // the finished volume, until its own unmount step takes it
  LogContext* context = nullptr;

  ~ToolMounts() {
    unmount_if_needed(destination);
    unmount_if_needed(recovery);
    // The log file on the source volume keeps that volume busy: it is closed before the unmount.
    if (!source.empty() && context != nullptr) {
      kvlog_close(context->log);
      context->log = nullptr;
    }
    unmount_if_needed(source);
  }
};

// Whether the root entry `name` of the volume `root` is an application bundle.
bool is_app_folder(int root, const std::string& name) { return name.ends_with(".app") && is_folder_at(root, name); }

// How a search for the source application on a prepared drive ended.
enum class DriveSource { found, none, unmounted };

// The source application on the second partition of the first prepared drive. With `mounts`, that
// partition is mounted read-write when it is not; without, such a partition is `unmounted`.
DriveSource find_app_on_prepared_drive(AutoOptions& options, std::string& source_volume, ToolMounts* mounts) {
  const std::vector<KV::Disk> disks = KV::get_disks();
  const KV::Disk* drive = first_prepared_drive(disks);
  if (drive == nullptr) return DriveSource::none;
  const KV::Disk* partition = prepared_partition(*drive, kSourceEntryIndex);
  if (partition == nullptr) return DriveSource::none;
  std::string mount_point;
  if (!find_mount_point(partition->devicePath, mount_point)) {
    if (mounts == nullptr) return DriveSource::unmounted;
    bool already = false;
    if (!mount_disk(partition->devicePath, mount_point, false, nullptr, &already)) return DriveSource::none;
    if (!already) mounts->source = mount_point;
  }
  const platform::UniqueDescriptor root(platform::sys::open_root(mount_point));
  for (const std::string& name : root_names(root.get())) {
    if (is_app_folder(root.get(), name)) {
      options.app_path = path_in(mount_point, name);
      options.app_volume = mount_point;
      source_volume = mount_point;
      return DriveSource::found;
    }
  }
  return DriveSource::none;
}

// The volume that holds the source application, as far as it can be known without mounting
// anything: true with `source_volume` set, or empty when the prepared drive's volume must be
// mounted first (mount_source); false with error 4, also when a given application's volume does
// not answer its first look in time.
bool locate_source(AutoOptions& options, std::string& source_volume, KV::ErrorSlot error) {
  // The application's volume may be another program's, whose server may never answer: the first
  // look at it is bounded, and a later one finds it answering.
  platform::sys::path_look look;
  const int look_failed = options.app_path.empty() ? 0 : platform::sys::look_at_path(options.app_path, look);
  if (look_failed == ETIMEDOUT) {
    set_error(error, ToolError::source_app_not_found, "The volume of %s does not answer.", options.app_path.c_str());
    return false;
  }
  if (look_failed != 0) {
    set_error(error, ToolError::source_app_not_found, "Can't look at %s: %s", options.app_path.c_str(),
              std::strerror(look_failed));
    return false;
  }
  if (!options.app_path.empty() && look.stat_error == 0) {
    const std::string mount_point = KV::mount_point_for_path(options.app_path);
    if (!mount_point.empty()) {
      for (const KV::Volume& volume : VolumesPlatform_()) {
        if (volume.mountPoint == mount_point) {
          source_volume = volume.mountPoint;
          return true;
        }
      }
    }
    set_error(error, ToolError::source_app_not_found, "Invalid mount point for %s.", options.app_path.c_str());
    return false;
  }
  if (find_app_on_prepared_drive(options, source_volume, nullptr) != DriveSource::none) return true;
  set_error(error, ToolError::source_app_not_found, "Failed to find source app.");
  return false;
}

// The source volume that locate_source left to be mounted, mounted now. False with error 4.
bool mount_source(AutoOptions& options, std::string& source_volume, ToolMounts& mounts, KV::ErrorSlot error) {
  if (!source_volume.empty() || find_app_on_prepared_drive(options, source_volume, &mounts) == DriveSource::found)
    return true;
  set_error(error, ToolError::source_app_not_found, "Failed to find source app.");
  return false;
}

// Every disk of the machine with its partitions and partition map, in the step log.
void log_disks(LogContext* context) {
  std::vector<KV::Disk> disks = KV::get_disks();
  std::sort(disks.begin(), disks.end(), disk_order);
  LogContext::print(context, 3, "num disks: %u", static_cast<unsigned>(disks.size()));
  DeeperIndent list(context);
  for (size_t i = 0; i < disks.size(); ++i) {
    KV::Disk& disk = disks[i];
    LogContext::print(context, 3, "disk %u: %s", static_cast<unsigned>(i), disk.devicePath.c_str());
    DeeperIndent fields(context);
    log_disk(context, disk, false);
    std::sort(disk.children.begin(), disk.children.end(), disk_order);
    LogContext::print(context, 3, "num_children: %u", static_cast<unsigned>(disk.children.size()));
    {
      DeeperIndent children(context);
      for (size_t c = 0; c < disk.children.size(); ++c) {
        LogContext::print(context, 3, "child %u: %s", static_cast<unsigned>(c), disk.children[c].devicePath.c_str());
        DeeperIndent child(context);
        log_disk(context, disk.children[c], true);
      }
    }
    auto stream = std::make_shared<KV::ByteStreamRawDisk>(disk.devicePath);
    if (stream->open(KV::ByteStream::kRead)) {
      log_partitions(context, stream);
    } else {
      LogContext::print(context, 2, "%s", "stream fail");
    }
  }
}

// The finished volume's unmount, tried kMountAttempts times a second apart. Each attempt is the
// run's own cleanup, which a cancel does not cut short; but after a cancel the attempt under way
// is the last, so that the way out ends within its bound from the signal.
bool unmount_finished_volume(const std::string& mount_point, KV::ErrorSlot error) {
  for (int attempt = 1;; ++attempt) {
    {
      platform::cancellation::cleanup_section cleanup;
      if (unmount_volume(mount_point, error)) return true;
    }
    if (attempt == kMountAttempts || !platform::cancellation::pause(std::chrono::seconds(1))) return false;
  }
}

// Refuses the destination for everything that can be known before anything of it is unmounted
// (as the clone would), frees it and probes its drive. The application's volume is mounted, and
// the log opened on it, only after that: nothing else may write the drive while the probe's
// blocks are out. False with the error of the refusal, the unmount or the probe.
bool free_and_probe(LogContext* context, const std::string& image, int image_file, const CloneDestination& destination,
                    const bool& unmount_failed, bool given, LogScope& scope, KV::ErrorSlot error) {
  if (!check_clone_destination(context, image, destination, error, image_file)) {
    scope.fail("clone");
    return false;
  }
  if (cancel_pending()) return fail_canceled(scope, error);
  if (!destination.free()) {
    scope.fail(!unmount_failed ? "clone" : given ? "unmount dest pre" : "find dest");
    return false;
  }
  if (!probe_destination(context, destination.device, error)) {
    scope.fail("probe");
    return false;
  }
  return true;
}

// Resolves or chooses the destination, finds the recovery image (`image`, `image_file`), and
// refuses, frees and probes the destination. False with the failed link's error, after failing
// `scope`.
bool ready_destination(LogContext* context, AutoOptions& options, ToolMounts& mounts, std::string& image,
                       platform::UniqueDescriptor& image_file, CloneDestination& destination, bool& unmount_failed,
                       LogScope& scope, KV::ErrorSlot error) {
  // A given destination is known by its one device node from here on.
  const bool given = !options.destination.empty();
  if (given && !resolve_destination(options.destination, options.destination, error)) {
    scope.fail("destination");
    return false;
  }
  if (!find_recovery(context, image, error, &mounts.recovery, &image_file)) {
    scope.fail("recovery");
    return false;
  }
  if (cancel_pending()) return fail_canceled(scope, error);
  if (!given && !choose_dest(context, options.destination, error)) {
    scope.fail("find dest");
    return false;
  }
  destination.device = options.destination;
  if (!options.app_path.empty()) destination.kept = {options.app_path};
  destination.free = [&options, &unmount_failed, error] {
    unmount_failed = !unmount_destination(options.destination, error);
    return !unmount_failed;
  };
  return free_and_probe(context, image, image_file.get(), destination, unmount_failed, given, scope, error);
}

// Mounts the source application's volume when it must and opens the step log there, which
// takes the lines held so far. The name of the link that failed ("source" with error 4, "log"
// with 1100 or 1101), or null.
const char* open_log_on_source(LogContext* context, AutoOptions& options, std::string& source_volume,
                               ToolMounts& mounts, KV::ErrorSlot error) {
  if (!mount_source(options, source_volume, mounts, error)) return "source";
  if (!open_step_log(context, options, source_volume, error)) return "log";
  mounts.context = context;
  return nullptr;
}

// The source application, the recovery image, the destination and its probe, the log, the
// copy, the finishing, the mount, the injection and the unmount, inside the step "auto".
bool run_chain(LogContext* context, AutoOptions& options, ToolMounts& mounts, KV::ErrorSlot error) {
  LogScope scope(context, "auto");
  const bool destination_given = !options.destination.empty();
  // Whatever is known of the source without a mount is checked first; its volume is mounted only
  // once the probe is done.
  std::string source_volume;
  if (!locate_source(options, source_volume, error)) {
    scope.fail("source");
    return false;
  }
  std::string image;
  platform::UniqueDescriptor image_file;
  CloneDestination destination(options.destination);
  bool unmount_failed = false;
  const bool ready =
      ready_destination(context, options, mounts, image, image_file, destination, unmount_failed, scope, error);

  // Opened also after a refusal, so that the log tells why; the refusal's error is the run's.
  std::shared_ptr<KV::Error> log_error;
  const char* log_failed = open_log_on_source(context, options, source_volume, mounts, ready ? error : &log_error);
  if (!ready) return false;
  if (log_failed != nullptr) {
    scope.fail("%s", log_failed);
    return false;
  }
  LogContext::print(context, 3, "source: %s", source_volume.c_str());
  log_disks(context);

  // Checked again, now that the application is known, and freed again should anything have
  // mounted it meanwhile; its drive was probed above.
  destination.kept = {options.app_path};
  destination.probe = false;
  if (!clone_dmg(context, image, destination, error, options.progress, image_file.get())) {
    scope.fail(!unmount_failed ? "clone" : destination_given ? "unmount dest pre" : "find dest");
    return false;
  }
  if (options.progress != nullptr && *options.progress && !(*options.progress)(-1.0)) {
    set_error(error, ToolError::user_canceled, "User canceled.");
    scope.fail("canceled");
    return false;
  }
  // The open image would keep its volume busy.
  image_file = platform::UniqueDescriptor();
  unmount_if_needed(mounts.recovery);
  if (cancel_pending()) return fail_canceled(scope, error);

  if (!finish_cloned_volume(context, scope, options.destination, volume_name_for_app(options.app_path), error))
    return false;

  std::string mount_point;
  std::shared_ptr<KV::Error> mount_error;
  bool mounted = false;
  for (int attempt = 0; attempt < kMountAttempts && !mounted; ++attempt) {
    if (cancel_pending()) return fail_canceled(scope, error);
    mounted = mount_disk(options.destination, mount_point, false, &mount_error);
    if (!mounted) platform::cancellation::pause(std::chrono::seconds(1));
  }
  if (!mounted && cancel_pending()) return fail_canceled(scope, error);
  if (!mounted) {
    if (error != nullptr) *error = mount_error;
    scope.fail("mount");
    return false;
  }

  // A failed injection leaves the volume to the way out, which unmounts it.
  mounts.destination = mount_point;
  if (cancel_pending()) return fail_canceled(scope, error);
  if (!inject_app(context, mount_point, options.app_path, options.inject_mode, error, options.app_volume)) {
    scope.fail("inject");
    return false;
  }

  mounts.destination.clear();
  std::shared_ptr<KV::Error> unmount_error;
  if (unmount_finished_volume(mount_point, &unmount_error)) return true;
  if (cancel_pending()) {
    report_left_mounted(mount_point, unmount_error);
    return fail_canceled(scope, error);
  }
  set_error(error, ToolError::unmount_failed, "Failed to unmount %s.", mount_point.c_str());
  scope.fail("unmount dest post");
  return false;
}

}  // namespace

std::string volume_name_for_app(const std::string& app_path) {
  const std::string name = korvane::path_string::filename(app_path, false, posix);
  return name == "Ondavia 4" ? "Ondavia" : name;
}

bool auto_clone_inject(LogContext* context, AutoOptions& options, KV::ErrorSlot error) {
  ToolMounts mounts;
  // The log opens on the application's volume once the destination is probed: the lines wait
  // for it, and go with a run that ends before it.
  context->holding = true;
  const bool done = run_chain(context, options, mounts, error);
  context->holding = false;
  context->held.clear();
  return done;
}
