// Runs part of a test in a forked child: as an unprivileged user, or in a private mount namespace
// whose mounts vanish with the child. GoogleTest assertions work inside the body; the child prints
// its own failures and the parent learns only whether there were any (failures of the test from
// before the fork are not the child's).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace qmtest {

// Forks, runs body in the child and waits for it. True when the child ran body to its end without
// a test failure; a child that crashed, or whose preparation failed, counts as a failure. A child
// still running after `limit` has hung: it is killed, and the test fails saying so.
bool run_in_child(const std::function<void()>& body, std::chrono::seconds limit = std::chrono::seconds(120));

// Inside a child: gives up root for the unprivileged account (nobody_uid/nobody_gid); without root
// the child stays who it is. False when the switch failed.
bool become_unprivileged();

// Inside a child: files may not grow beyond `limit` bytes, so that a write past it fails with
// EFBIG (renames, removals and reads work as usual). False when the limit could not be set.
bool limit_file_size(size_t limit);

// Inside a child, as root: a mount namespace of its own whose mounts do not propagate back.
// False when the kernel refused.
bool enter_private_mount_namespace();

}  // namespace qmtest
