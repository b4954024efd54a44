/*
 * Prepares posix_spawn attributes in the constructor and keeps them until the object is destroyed.
 */
#include "platform/default_signals_spawn.h"

#include <signal.h>

namespace platform {

DefaultSignalsSpawnAttributes::DefaultSignalsSpawnAttributes() {
  posix_spawnattr_init(&attributes_);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes_, &all);
  posix_spawnattr_setsigmask(&attributes_, &none);
  // The two signal sets take effect in the child only when these flags are set.
  posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

DefaultSignalsSpawnAttributes::~DefaultSignalsSpawnAttributes() { posix_spawnattr_destroy(&attributes_); }

}  // namespace platform
