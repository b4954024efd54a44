// A device registry over one hand-made sysfs tree (tests/fixtures/sysfs/<name>.tree), built in a
// fresh folder, whose libblkid answers come from the tree's manifest. Header-only: it needs the
// platform library, which the test support library does not link.
#pragma once

#include <memory>
#include <string>

#include "platform/iokit/medium_probe.h"
#include "platform/iokit/registry.h"
#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

// Answers a medium's probe from a table by kernel name; a medium the table lacks holds nothing.
class CannedMediumProbe : public platform::iokit::MediumProbe {
 public:
  explicit CannedMediumProbe(CannedProbeValues values) : values_(std::move(values)) {}
  platform::iokit::ProbeValues probe(const std::string& name) const override {
    auto it = values_.find(name);
    return it == values_.end() ? platform::iokit::ProbeValues{} : it->second;
  }

 private:
  CannedProbeValues values_;
};

// The fixture tree `name`, built for the life of the object, with its registry.
struct SysfsFixtureRegistry {
  explicit SysfsFixtureRegistry(const std::string& name)
      : registry(std::make_shared<platform::iokit::Registry>(
            platform::iokit::SysfsReader(dir.path()),
            std::make_shared<CannedMediumProbe>(build_sysfs_tree(sysfs_fixture(name), dir.path())))) {}
  TempDir dir;
  std::shared_ptr<const platform::iokit::Registry> registry;
};

}  // namespace qmtest
