// The application object of a desktop program and the questions it lets its delegate answer. A
// plain command-line program (the tool) has none; a program that embeds the media framework
// states its delegate's answers through these settings instead.
#pragma once

#include <optional>

namespace platform::runtime {

// The delegate's answer to whether the disks' SMART state may be read now (a delegate may refuse
// while the user has a drive's own tool open); nothing when there is no application object or its
// delegate does not answer that question. Any thread.
std::optional<bool> application_should_probe_smart_status();
// Sets that answer; nothing: no delegate answers it. Any thread.
void set_application_should_probe_smart_status(std::optional<bool> answer);

}  // namespace platform::runtime
