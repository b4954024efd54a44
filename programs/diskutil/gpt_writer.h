// Writes a new GUID partition table onto a whole disk through libfdisk, and tells the kernel
// about the new partitions one by one (the kernel may have no partition-table parser, and
// re-reading the whole table would drop partitions that were added by hand).
#pragma once

#include <string>
#include <vector>

#include "programs/diskutil/partition_plan.h"

struct fdisk_context;

namespace diskutil {

class gpt_writer {
 public:
  gpt_writer();
  ~gpt_writer();
  gpt_writer(const gpt_writer&) = delete;
  gpt_writer& operator=(const gpt_writer&) = delete;

  // Opens the disk `device` for writing and lays an empty table out in memory; nothing is
  // written yet. False with a message for people.
  bool open(const std::string& device, std::string& error);
  // The room that the empty table leaves for partitions.
  disk_room room() const;
  // Writes the table with `partitions` (old file-system signatures inside them are wiped), and
  // replaces the kernel's partitions of the disk with the new ones. False with a message.
  bool write(const std::vector<planned_partition>& partitions, std::string& error);

 private:
  fdisk_context* context_ = nullptr;
  std::string device_;
};

}  // namespace diskutil
