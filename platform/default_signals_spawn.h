// Spawn attributes under which a program starts with every signal handled by default and none
// blocked, whatever its caller ignores or blocks (a caller that ignores SIGPIPE, or a thread that
// blocks it while it writes to a child, must not pass that on).
#pragma once

#include <spawn.h>

namespace platform {

class DefaultSignalsSpawnAttributes {
 public:
  DefaultSignalsSpawnAttributes();
  ~DefaultSignalsSpawnAttributes();
  DefaultSignalsSpawnAttributes(const DefaultSignalsSpawnAttributes&) = delete;
  DefaultSignalsSpawnAttributes& operator=(const DefaultSignalsSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace platform
