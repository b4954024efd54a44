// Exclusive claims of media, kept inside this process: a claim says that one owner (a part of
// this program) has a medium to itself, and the media code asks here before it uses one. The
// kernel's own exclusive open is not used for this: it would also keep this program's mount
// helpers from mounting the volumes of a claimed disk.
//
// A claim of a whole disk covers its partitions: a partition is held by whoever holds it or its
// disk, and a claim conflicts with another owner's claim of the same medium, of its disk or of
// one of its partitions. An owner that holds a claim may be asked to give it up when another
// wants the medium; it decides through the callback it gave with its claim.
//
// Thread-safe. Callbacks run on the claiming thread without the table's lock held, so they may
// use the table.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::diskarb {

class ClaimTable {
 public:
  // Asked, with the medium's name, when another owner wants it; true gives the claim up.
  using ReleaseRequest = std::function<bool(const std::string& name)>;
  // The whole disk of a medium: its own name for a disk, the disk of a partition; nothing when
  // there is no such medium.
  using WholeDiskOf = std::function<std::optional<std::string>(const std::string& name)>;

  // Media and their disks as the kernel lists them (/sys).
  ClaimTable();
  explicit ClaimTable(WholeDiskOf whole_disk_of);

  // Claims medium `name` for `owner`. 0 when granted, also when `owner` holds it already (the
  // callback is then replaced); ENOENT when there is no such medium; EBUSY when another owner's
  // claim conflicts and that owner, asked, does not give it up (an owner that gave no callback
  // never does).
  int claim(const std::string& name, const std::string& owner, ReleaseRequest on_request = {});

  // Gives `owner`'s claim of `name` up: 0, or ENOENT when `owner` holds no claim of it.
  int release(const std::string& name, const std::string& owner);

  // The owner who holds `name`: the owner of its claim, or of its disk's; nothing when nobody.
  std::optional<std::string> holder(const std::string& name) const;

  // Drops the claims of a medium that went, and of its partitions when it is a disk.
  void forget(const std::string& name);

 private:
  struct Claim {
    std::string owner;
    std::string disk;  // its whole disk (its own name for a disk)
    ReleaseRequest on_request;
    uint64_t serial;   // tells a claim from a later one of the same medium
  };
  struct Conflict {
    std::string name;
    uint64_t serial;
    ReleaseRequest on_request;
  };

  // The claims of other owners that a claim of `name` (on `disk`) by `owner` runs into.
  std::vector<Conflict> conflicts(const std::string& name, const std::string& disk, const std::string& owner) const;

  WholeDiskOf whole_disk_of_;
  mutable std::mutex mutex_;
  std::map<std::string, Claim> claims_;  // by medium
  uint64_t next_serial_ = 1;
};

}  // namespace platform::diskarb
