// Points the bundle's resource folder at a folder of the test's own while it lives, and back at
// the tool's own on every way out, a failed assertion included, so that no later test reads
// resources from a folder that is gone. Header-only: it needs the platform library, which the
// test support library does not link.
#pragma once

#include <string>

#include "platform/bundle.h"

namespace qmtest {

class ResourceDirOverride {
 public:
  explicit ResourceDirOverride(const std::string& folder) { platform::bundle::set_resource_dir_for_testing(folder); }
  ~ResourceDirOverride() { platform::bundle::set_resource_dir_for_testing(""); }
  ResourceDirOverride(const ResourceDirOverride&) = delete;
  ResourceDirOverride& operator=(const ResourceDirOverride&) = delete;
};

}  // namespace qmtest
