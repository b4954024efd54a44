// What is on a block device, as libblkid's low-level probe sees it (the probe `blkid -p` runs):
// the file system's type, label and UUID, its usage, and the partition entry or partition table
// around it. Probing sits behind an interface so that tests can hand in canned answers.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

struct BlockProbeResult {
  // Whether blkid recognised anything: a file system or other signature, a partition table, or
  // the entry of the partition that the device is.
  bool found = false;
  // More than one signature claims the device; nothing is believed.
  bool ambivalent = false;
  // blkid's tags as it names them: "TYPE", "LABEL", "UUID", "USAGE" ("filesystem", "raid",
  // "crypto", "other"), "PART_ENTRY_UUID", "PTTYPE", "PTUUID", ...
  std::map<std::string, std::string, std::less<>> tags;

  // The tag's value; empty when it is missing.
  std::string tag(std::string_view name) const;
  // A file system that can be mounted (a superblock whose usage is "filesystem").
  bool has_filesystem() const;
};

class BlockProber {
 public:
  virtual ~BlockProber() = default;
  // Probes the device (or image file) at `path`. False with ec when it cannot be opened or read;
  // true otherwise, also when nothing was found.
  virtual bool probe(const std::string& path, BlockProbeResult& out, std::error_code& ec) const = 0;
};

// The prober backed by libblkid.
class BlkidProber : public BlockProber {
 public:
  // What it looks for: everything `blkid -p` reports, or only the partition table of a whole disk
  // and the entry of a partition (which reads no file system's superblock, so a medium with two
  // file-system signatures still shows its entry).
  enum class Scope { everything, partitions_only };
  explicit BlkidProber(Scope scope = Scope::everything) : scope_(scope) {}

  bool probe(const std::string& path, BlockProbeResult& out, std::error_code& ec) const override;
  // The same on an open descriptor, which stays open.
  bool probe_descriptor(int fd, BlockProbeResult& out, std::error_code& ec) const;

 private:
  Scope scope_;
};

}  // namespace platform
