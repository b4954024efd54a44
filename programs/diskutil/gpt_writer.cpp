#include "programs/diskutil/gpt_writer.h"

#include <libfdisk/libfdisk.h>

#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/iokit/block_device_state.h"

namespace diskutil {
namespace {

struct TableDeleter {
  void operator()(fdisk_table* t) const { fdisk_unref_table(t); }
};
struct PartitionDeleter {
  void operator()(fdisk_partition* p) const { fdisk_unref_partition(p); }
};
struct TypeDeleter {
  void operator()(fdisk_parttype* t) const { fdisk_unref_parttype(t); }
};

std::string failure(const std::string& what, int rc) {
  return what + ": " + std::strerror(rc < 0 ? -rc : rc);
}

// The partitions the kernel has now, as libfdisk describes partitions (0-based numbers, the
// disk's own sectors), so that libfdisk can work out which to remove and which to add. A
// partition whose number or start sysfs does not give cannot be described, nor told to the
// kernel. Null, with `error`, when sysfs cannot be read or memory runs out.
std::unique_ptr<fdisk_table, TableDeleter> kernel_table(const std::string& device, uint64_t sector_size,
                                                       std::string& error) {
  std::unique_ptr<fdisk_table, TableDeleter> table(fdisk_new_table());
  if (!table) {
    error = "out of memory";
    return nullptr;
  }
  const std::string name = device.substr(device.rfind('/') + 1);
  std::error_code ec;
  const std::vector<platform::iokit::BlockDeviceState> partitions =
      platform::iokit::read_partitions(platform::iokit::SysfsReader(), name, ec);
  if (ec) {
    error = "cannot read the partitions that the system has of " + device + ": " + ec.message();
    return nullptr;
  }
  for (const platform::iokit::BlockDeviceState& k : partitions) {
    if (!k.number || !k.start) continue;
    std::unique_ptr<fdisk_partition, PartitionDeleter> p(fdisk_new_partition());
    if (!p) {
      error = "out of memory";
      return nullptr;
    }
    fdisk_partition_set_partno(p.get(), *k.number - 1);
    fdisk_partition_set_start(p.get(), *k.start / sector_size);
    fdisk_partition_set_size(p.get(), k.size / sector_size);
    fdisk_table_add_partition(table.get(), p.get());
  }
  return table;
}

}  // namespace

gpt_writer::gpt_writer() = default;

gpt_writer::~gpt_writer() {
  if (context_ != nullptr) fdisk_unref_context(context_);
}

bool gpt_writer::open(const std::string& device, std::string& error) {
  device_ = device;
  context_ = fdisk_new_context();
  if (context_ == nullptr) {
    error = "out of memory";
    return false;
  }
  fdisk_disable_dialogs(context_, 1);
  int rc = fdisk_assign_device(context_, device.c_str(), 0);
  if (rc != 0) {
    error = failure("cannot open " + device, rc);
    return false;
  }
  // Signatures of what the disk held before (another table, a file system on the whole disk)
  // would make the disk read as two things at once.
  fdisk_enable_wipe(context_, 1);
  rc = fdisk_create_disklabel(context_, "gpt");
  if (rc != 0) {
    error = failure("cannot create a GUID partition table on " + device, rc);
    return false;
  }
  return true;
}

disk_room gpt_writer::room() const {
  disk_room room;
  room.sector_size = fdisk_get_sector_size(context_);
  room.first_usable = fdisk_get_first_lba(context_);
  room.last_usable = fdisk_get_last_lba(context_);
  room.grain = fdisk_get_grain_size(context_) / room.sector_size;
  return room;
}

bool gpt_writer::write(const std::vector<planned_partition>& partitions, std::string& error) {
  fdisk_label* label = fdisk_get_label(context_, "gpt");
  for (size_t i = 0; i < partitions.size(); ++i) {
    const planned_partition& planned = partitions[i];
    std::unique_ptr<fdisk_partition, PartitionDeleter> p(fdisk_new_partition());
    std::unique_ptr<fdisk_parttype, TypeDeleter> type(
        fdisk_label_get_parttype_from_string(label, planned.type_guid.c_str()));
    if (!p || !type) {
      error = "out of memory";
      return false;
    }
    fdisk_partition_set_partno(p.get(), i);
    fdisk_partition_set_start(p.get(), planned.start);
    fdisk_partition_set_size(p.get(), planned.size);
    // The plan has placed every partition already; libfdisk would cut sizes to its grain.
    fdisk_partition_size_explicit(p.get(), 1);
    fdisk_partition_set_type(p.get(), type.get());
    fdisk_partition_set_name(p.get(), planned.name.c_str());
    int rc = fdisk_add_partition(context_, p.get(), nullptr);
    if (rc != 0) {
      error = failure("cannot add partition " + std::to_string(i + 1) + " (\"" + planned.name + "\")", rc);
      return false;
    }
    fdisk_wipe_partition(context_, i, 1);
  }
  std::unique_ptr<fdisk_table, TableDeleter> kernel = kernel_table(device_, fdisk_get_sector_size(context_), error);
  if (!kernel) return false;
  int rc = fdisk_write_disklabel(context_);
  if (rc != 0) {
    error = failure("cannot write the partition table to " + device_, rc);
    return false;
  }
  rc = fdisk_reread_changes(context_, kernel.get());
  if (rc != 0) {
    error = failure("the partition table is written, but the system still uses the old partitions of " + device_, rc);
    return false;
  }
  // Flushes the table to the medium and closes the disk.
  rc = fdisk_deassign_device(context_, 0);
  if (rc != 0) {
    error = failure("cannot flush the partition table to " + device_, rc);
    return false;
  }
  return true;
}

}  // namespace diskutil
