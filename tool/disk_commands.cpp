/*
 * Command handlers that check their arguments, create a log context and hand the work to the
 * tool's steps. Bad arguments are printed at once and leave `error` unset, while a failing step
 * fills `error` for the caller to print. Volumes mounted during an image search belong to a local
 * OwnMount, so every return path unmounts them.
 */
#include "tool/disk_commands.h"

#include <string>

#include "tool/auto_clone_inject.h"
#include "tool/clone_dmg.h"
#include "tool/command_context.h"
#include "tool/destination.h"
#include "tool/disk_helpers.h"
#include "tool/output.h"
#include "tool/prepared_drive.h"
#include "tool/recovery_search.h"

bool run_clone(const CommandLine& line, const CancelFlag&, KV::ErrorSlot error) {
  if (line.non_options.size() != 1) {
    print_arg_error("Missing destination arg.");
    return false;
  }
  // Resolved before anything else: a destination that is no block device is refused at once.
  std::string destination;
  if (!resolve_destination(line.non_options.front(), destination, error)) return false;
  CommandLogContext context;
  // The volume that holds the image when the search mounted it, unmounted when the command ends.
  OwnMount mounted;
  std::string image;
  // Declared after `mounted` so that it is destroyed first: the image's descriptor closes before
  // the unmount, which an open file would make fail as busy.
  platform::UniqueDescriptor image_file;
  // The && runs the search first, so the path and descriptor are filled in before clone_dmg
  // receives them.
  return find_recovery(context.get(), image, error, &mounted.mount_point, &image_file) &&
         clone_dmg(context.get(), image, destination, error, nullptr, image_file.get());
}

bool run_find_dmg(const CommandLine&, const CancelFlag&, KV::ErrorSlot error) {
  CommandLogContext context;
  OwnMount mounted;
  std::string image;
  if (!find_recovery(context.get(), image, error, &mounted.mount_point)) return false;
  print_line("%s", image);
  return true;
}

bool run_find_dest(const CommandLine&, const CancelFlag&, KV::ErrorSlot error) {
  CommandLogContext context;
  std::string destination;
  if (!find_dest(context.get(), destination, error)) return false;
  print_line("%s", destination);
  return true;
}

bool auto_options_from(const CommandLine& line, AutoOptions& options) {
  // Version "1" and no version both give mode 0, and "2" gives mode 1; other text, such as "02",
  // is refused.
  options.inject_mode = 0;
  if (const char* app = line.value(kOptionApp)) options.app_path = app;
  if (const char* destination = line.value(kOptionCloneDest)) options.destination = destination;
  if (const char* version = line.value(kOptionVersion)) {
    const std::string text = version;
    if (text == "1") {
      options.inject_mode = 0;
    } else if (text == "2") {
      options.inject_mode = 1;
    } else {
      print_arg_error("Invalid version %s", version);
      return false;
    }
  }
  // Applied last, so a lone operand wins over the --clonedest option.
  if (line.non_options.size() == 1) options.destination = line.non_options.front();
  return true;
}

bool run_auto_clone_inject(const CommandLine& line, const CancelFlag& cancel, KV::ErrorSlot error) {
  AutoOptions options;
  if (!auto_options_from(line, options)) return false;
  // Returning false asks the running step to stop. The flag is read before printing, so that a
  // canceled run prints no further progress, and again after it. Relaxed order is enough because
  // no other data is read on the strength of the flag.
  ProgressCallback progress = [&cancel](double percent) {
    if (cancel.load(std::memory_order_relaxed)) return false;
    print_line("PROGRESS,%.1f", percent);
    // A caller that has gone away cancels with this very line.
    return !cancel.load(std::memory_order_relaxed);
  };
  // `options` holds only a pointer, so the callback must outlive the call below; both are locals
  // of this function.
  options.progress = &progress;
  CommandLogContext context;
  return auto_clone_inject(context.get(), options, error);
}

bool run_partition_dest(const CommandLine& line, const CancelFlag&, KV::ErrorSlot error) {
  const char* disk = line.value(kOptionDisk);
  if (disk == nullptr) {
    print_arg_error("Missing disk arg.");
    return false;
  }
  CommandLogContext context;
  return partition_destination(context.get(), disk, error);
}
