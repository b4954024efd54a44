/*
 * Turns two command lines into calls of the injection code. Each handler checks its inputs in
 * order, prints an argument error for the first one missing and returns false without touching the
 * error slot; only then does it create the log context, which lives until the call has returned
 * its verdict.
 */
#include "tool/inject_commands.h"

#include <string>

#include "tool/app_names.h"
#include "tool/command_context.h"
#include "tool/inject_app.h"
#include "tool/output.h"
#include "tool/utilities_list.h"

bool run_inject(const CommandLine& line, const CancelFlag&, KV::ErrorSlot error) {
  if (line.non_options.size() != 1) {
    print_arg_error("Missing destination arg.");
    return false;
  }
  const char* app = line.value(kOptionApp);
  if (app == nullptr) {
    print_arg_error("Missing app arg.");
    return false;
  }
  CommandLogContext context;
  // No application volume is passed, so the bundle is opened by its path as given.
  return inject_app(context.get(), line.non_options.front(), app, 0, error);
}

bool run_inject_app_into_utilities(const CommandLine& line, const CancelFlag&, KV::ErrorSlot error) {
  const char* mount_point = line.value(kOptionMountPoint);
  if (mount_point == nullptr) {
    print_arg_error("Missing mount point arg.");
    return false;
  }
  CommandLogContext context;
  // The path is put together as text: the list's button must name it from the volume's root.
  const std::string app_path = std::string(mount_point) + "/Applications/" + app_name + ".app";
  return inject_app_into_utilities(context.get(), mount_point, app_path, error);
}
