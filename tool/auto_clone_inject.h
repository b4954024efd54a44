// The tool's main chain: from a drive prepared by the desktop application to a finished
// recovery volume that starts the application, in one straight run.
#pragma once

#include <string>

#include "foundation/error.h"
#include "tool/auto_options.h"
#include "tool/step_log.h"

// Checks the source application as far as that needs no mount (the given one, or the one on the
// prepared drive's volume when that is mounted), resolves the given destination to its device
// node (tool/destination.h), finds the recovery image, chooses the destination when none was
// given, checks it (nothing is unmounted before every check that could refuse it has passed),
// frees it and probes its drive (tool/destination_probe.h); only then mounts the prepared drive's
// volume when the application is to be found there, and opens the step log "prepare.log" in the
// folder "logs" beside the application, installs it in `context` and writes there what the steps
// before it logged; lists the machine's disks in it, clones the image onto the destination,
// finishes the copied volume, mounts it, injects the application and unmounts it. Writes the
// application path and the destination it used back into `options`. True when all of that
// succeeded; false with the failed link's error in `error`. The log is opened also after a
// failure between the source's check and the log (the destination refused, the probe, a cancel),
// and then holds every line of the run.
// Volumes the chain mounted for itself are unmounted on every way out; when the log lives on one
// of them it is closed first (context->log is then null). A cancel of the run
// (tool/cancel_flag.h) ends the chain at its next step, or within the step that runs, with error
// 1 "User canceled."; the unmount of the finished volume after its injection runs to its end.
bool auto_clone_inject(LogContext* context, AutoOptions& options, KV::ErrorSlot error);

// The volume's name for the application at `app_path`: its file name without the extension,
// "Ondavia" for "Ondavia 4".
std::string volume_name_for_app(const std::string& app_path);
