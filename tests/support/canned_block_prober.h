// A block prober that answers from a table instead of reading devices: the libblkid answers of
// media that a test describes, and the errors of media that cannot be read.
#pragma once

#include <map>
#include <string>
#include <system_error>

#include "platform/block_probe.h"

namespace qmtest {

class CannedBlockProber : public platform::BlockProber {
 public:
  // The answer for `path`: what blkid found, by tag ({"TYPE", "hfsplus"}, ...); no tags: nothing
  // found.
  void set(const std::string& path, std::map<std::string, std::string, std::less<>> tags) {
    platform::BlockProbeResult r;
    r.found = !tags.empty();
    r.tags = std::move(tags);
    answers_[path] = std::move(r);
  }
  // Probing `path` fails with `error`.
  void set_error(const std::string& path, int error) { errors_[path] = error; }

  bool probe(const std::string& path, platform::BlockProbeResult& out, std::error_code& ec) const override {
    out = platform::BlockProbeResult{};
    if (auto e = errors_.find(path); e != errors_.end()) {
      ec.assign(e->second, std::system_category());
      return false;
    }
    if (auto a = answers_.find(path); a != answers_.end()) out = a->second;
    ec.clear();
    return true;
  }

 private:
  std::map<std::string, platform::BlockProbeResult> answers_;
  std::map<std::string, int> errors_;
};

}  // namespace qmtest
