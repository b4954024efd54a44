/*
 * Adds up or picks the time limit for a diskutil verb, with the mount limit computed on each call
 * and the others constant.
 */
#include "platform/volumes/diskutil_time_limits.h"

#include "platform/guest_appliance.h"
#include "platform/volumes/guestmount_start_limit.h"

namespace platform::volumes {

std::chrono::milliseconds diskutil_mount_limit() {
  // The appliance check and the server's start run one after the other, so their limits add.
  return guestmount_start_limit() + guest_appliance::check_places{}.time_limit + diskutil_margin;
}

std::chrono::milliseconds diskutil_time_limit(const std::string& verb) {
  if (verb == "mount") return diskutil_mount_limit();
  if (verb == "unmount") return diskutil_unmount_limit;
  if (verb == "partitionDisk") return diskutil_partition_limit;
  if (verb == "renameVolume") return diskutil_rename_limit;
  return diskutil_margin;
}

}  // namespace platform::volumes
