#include "platform/block_probe.h"

#include <blkid/blkid.h>
#include <fcntl.h>

#include <cerrno>
#include <memory>

#include "platform/unique_descriptor.h"

namespace platform {
namespace {

struct ProbeDeleter {
  void operator()(blkid_struct_probe* p) const { blkid_free_probe(p); }
};

std::error_code errno_code(int fallback) {
  return std::error_code(errno != 0 ? errno : fallback, std::system_category());
}

// Longer values than any on-disk field holds (a GPT name is 36 UTF-16 units, a label at most a
// few hundred bytes) are not believed.
constexpr size_t max_value_size = 1024;

}  // namespace

std::string BlockProbeResult::tag(std::string_view name) const {
  auto it = tags.find(name);
  return it == tags.end() ? std::string() : it->second;
}

bool BlockProbeResult::has_filesystem() const {
  return found && !tag("TYPE").empty() && tag("USAGE") == "filesystem";
}

bool BlkidProber::probe(const std::string& path, BlockProbeResult& out, std::error_code& ec) const {
  UniqueDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    out = BlockProbeResult{};
    ec = errno_code(ENOENT);
    return false;
  }
  return probe_descriptor(fd.get(), out, ec);
}

bool BlkidProber::probe_descriptor(int fd, BlockProbeResult& out, std::error_code& ec) const {
  out = BlockProbeResult{};
  std::unique_ptr<blkid_struct_probe, ProbeDeleter> pr(blkid_new_probe());
  if (!pr) {
    ec.assign(ENOMEM, std::system_category());
    return false;
  }
  errno = 0;
  if (blkid_probe_set_device(pr.get(), fd, 0, 0) != 0) {
    ec = errno_code(EIO);
    return false;
  }
  // What `blkid -p` asks for: the superblock's identity and usage, and the partition entry of a
  // partition (or the table of a whole disk).
  blkid_probe_enable_superblocks(pr.get(), scope_ == Scope::everything);
  if (scope_ == Scope::everything)
    blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE |
                                                  BLKID_SUBLKS_SECTYPE | BLKID_SUBLKS_USAGE |
                                                  BLKID_SUBLKS_VERSION);
  blkid_probe_enable_partitions(pr.get(), 1);
  blkid_probe_set_partitions_flags(pr.get(), BLKID_PARTS_ENTRY_DETAILS);

  errno = 0;
  const int rc = blkid_do_safeprobe(pr.get());
  if (rc == -1) {
    ec = errno_code(EIO);
    return false;
  }
  ec.clear();
  out.ambivalent = rc == -2;
  out.found = rc == 0;
  // Nothing found (1) may still carry a partition's entry details; ambivalence (-2) leaves
  // nothing to believe.
  if (rc < 0) return true;
  const int count = blkid_probe_numof_values(pr.get());
  for (int i = 0; i < count; ++i) {
    const char* name = nullptr;
    const char* data = nullptr;
    size_t length = 0;
    if (blkid_probe_get_value(pr.get(), i, &name, &data, &length) != 0 || !name || !data) continue;
    // Values are NUL-terminated and their length counts the NUL.
    if (length > max_value_size) continue;
    std::string value(data, length);
    if (!value.empty() && value.back() == '\0') value.pop_back();
    out.tags.insert_or_assign(name, std::move(value));
  }
  return true;
}

}  // namespace platform
