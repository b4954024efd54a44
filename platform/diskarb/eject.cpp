#include "platform/diskarb/eject.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/cdrom.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/device_names.h"
#include "platform/iokit/ata_pass_through.h"
#include "platform/iokit/block_device_state.h"
#include "platform/unique_descriptor.h"

namespace platform::diskarb {
namespace {

using iokit::BlockDeviceState;

constexpr unsigned loop_major = 7;
constexpr unsigned scsi_cdrom_major = 11;

constexpr uint8_t scsi_good = 0x00;
constexpr uint8_t scsi_check_condition = 0x02;
constexpr uint8_t sense_key_illegal_request = 0x05;
constexpr unsigned driver_status_mask = 0x0f;
constexpr unsigned driver_sense = 0x08;  // only says that sense data came with the answer
constexpr unsigned scsi_timeout_ms = 30000;  // a drive may have to spin down first
// How long a loop device's detach waits for another opener to let go, and how often it looks.
constexpr auto glance_limit = std::chrono::seconds(3);
constexpr auto glance_pause = std::chrono::milliseconds(50);

// Opens the disk's node exclusively, and only when it is the device sysfs describes.
int open_disk(const BlockDeviceState& disk, int extra_flags, UniqueDescriptor& out) {
  UniqueDescriptor fd(open(device_path(disk.name).c_str(), O_RDONLY | O_CLOEXEC | O_EXCL | extra_flags));
  if (fd.get() < 0) return errno == ENXIO ? ENOENT : errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISBLK(st.st_mode) || !disk.device || st.st_rdev != *disk.device) return ENOENT;
  out = std::move(fd);
  return 0;
}

int delete_partition(int fd, uint32_t number) {
  blkpg_partition partition{};
  partition.pno = static_cast<int>(number);
  blkpg_ioctl_arg request{};
  request.op = BLKPG_DEL_PARTITION;
  request.datalen = sizeof partition;
  request.data = &partition;
  // ENXIO: the partition has gone already.
  return ioctl(fd, BLKPG, &request) == 0 || errno == ENXIO ? 0 : errno;
}

// One try of a loop device's detach; `glanced` tells an EBUSY of another opener, whose open may
// last only a moment, from one of a mount or a claim.
int try_detach_loop(const BlockDeviceState& disk, const std::vector<BlockDeviceState>& partitions, bool& glanced) {
  UniqueDescriptor fd;
  if (int rc = open_disk(disk, 0, fd)) return rc;
  loop_info64 before{};
  if (ioctl(fd.get(), LOOP_GET_STATUS64, &before) != 0) return errno == ENXIO ? ENOENT : errno;
  if (ioctl(fd.get(), LOOP_CLR_FD, 0) != 0) return errno == ENXIO ? ENOENT : errno;
  // The kernel detaches at the last close. When this descriptor is the only one, the device is
  // already closed to new users and reports no image; otherwise another program has it open and
  // the detach would wait for that program: the request is taken back.
  loop_info64 after{};
  if (ioctl(fd.get(), LOOP_GET_STATUS64, &after) == 0) {
    if (!(before.lo_flags & LO_FLAGS_AUTOCLEAR)) {
      after.lo_flags &= ~static_cast<uint32_t>(LO_FLAGS_AUTOCLEAR);
      ioctl(fd.get(), LOOP_SET_STATUS64, &after);
    }
    glanced = true;
    return EBUSY;
  }
  // Nobody can open the device or its partitions now: they are this call's to delete, before the
  // device is free for the next image.
  int result = 0;
  for (const auto& p : partitions) {
    if (!p.number) continue;
    if (int rc = delete_partition(fd.get(), *p.number); rc != 0 && result == 0) result = rc;
  }
  return result;  // the descriptor closes here, which detaches the device
}

// Another opener may only glance at the disk: the registry reads an unmounted volume's device
// right after its unmount, while the eject that followed the unmount runs; a program probes every
// disk. The detach tries again for a moment before the disk counts as in use.
int detach_loop(const BlockDeviceState& disk, const std::vector<BlockDeviceState>& partitions) {
  const auto give_up = std::chrono::steady_clock::now() + glance_limit;
  for (;;) {
    bool glanced = false;
    const int rc = try_detach_loop(disk, partitions, glanced);
    if (!glanced || std::chrono::steady_clock::now() >= give_up) return rc;
    std::this_thread::sleep_for(glance_pause);
  }
}

int open_tray(const BlockDeviceState& disk) {
  UniqueDescriptor fd;
  if (int rc = open_disk(disk, O_NONBLOCK, fd)) return rc;
  ioctl(fd.get(), CDROM_LOCKDOOR, 0);  // a drive without a lock refuses; the eject still goes on
  if (ioctl(fd.get(), CDROMEJECT, 0) != 0) return errno == ENOSYS || errno == ENOTTY ? ENOTSUP : errno;
  return 0;
}

int scsi_command(int fd, const uint8_t (&cdb)[6]) {
  unsigned char command[6];
  for (size_t i = 0; i < sizeof command; ++i) command[i] = cdb[i];
  unsigned char sense[32] = {};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_NONE;
  io.cmd_len = sizeof command;
  io.cmdp = command;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  io.timeout = scsi_timeout_ms;
  if (ioctl(fd, SG_IO, &io) != 0) return errno == ENOTTY || errno == EINVAL ? ENOTSUP : errno;
  return scsi_command_status(io, sense);
}

int scsi_eject(const BlockDeviceState& disk) {
  UniqueDescriptor fd;
  if (int rc = open_disk(disk, O_NONBLOCK, fd)) return rc;
  // PREVENT ALLOW MEDIUM REMOVAL (allow), then START STOP UNIT with LOEJ set and START clear.
  static constexpr uint8_t allow_removal[6] = {0x1e, 0, 0, 0, 0, 0};
  static constexpr uint8_t stop_and_eject[6] = {0x1b, 0, 0, 0, 0x02, 0};
  // A drive without a lock refuses the first command; only the eject's answer counts.
  scsi_command(fd.get(), allow_removal);
  return scsi_command(fd.get(), stop_and_eject);
}

}  // namespace

EjectMethod eject_method(const iokit::SysfsReader& sysfs, const std::string& disk) {
  auto state = iokit::read_block_device(sysfs, disk);
  if (!state || state->partition || !state->device) return EjectMethod::none;
  if (major(*state->device) == loop_major) return EjectMethod::detach_loop;
  if (major(*state->device) == scsi_cdrom_major) return EjectMethod::open_tray;
  // A SCSI disk's folder sits in its SCSI device's: ".../6:0:0:0/block/sdb".
  auto folder = iokit::block_device_folder(sysfs, disk);
  if (!folder) return EjectMethod::none;
  const std::string device = iokit::parent_path(iokit::parent_path(*folder));
  if (sysfs.link_name(device + "/subsystem") == "scsi") return EjectMethod::scsi_eject;
  return EjectMethod::none;
}

int plan_eject(const iokit::SysfsReader& sysfs, const std::string& name, EjectPlan& plan) {
  std::error_code ec;
  std::vector<BlockDeviceState> devices = iokit::read_disk_and_partitions(sysfs, name, ec);
  if (ec) return ec.value();
  if (devices.empty()) return ENOENT;
  plan.disk = std::move(devices.front());
  plan.partitions.assign(std::make_move_iterator(devices.begin() + 1), std::make_move_iterator(devices.end()));
  plan.method = eject_method(sysfs, plan.disk.name);
  return 0;
}

int scsi_command_status(const sg_io_hdr_t& io, const unsigned char* sense) {
  if (io.host_status != 0) return EIO;
  const unsigned driver = io.driver_status & driver_status_mask;
  if (driver != 0 && driver != driver_sense) return EIO;
  if (io.status == scsi_good) return 0;
  if (io.status == scsi_check_condition && io.sb_len_wr > 0) {
    auto parsed = iokit::parse_pass_through_sense(sense, io.sb_len_wr);
    if (parsed && parsed->sense_key == sense_key_illegal_request) return ENOTSUP;
  }
  return EIO;
}

int eject_disk(const std::string& name, const iokit::SysfsReader& sysfs) {
  EjectPlan plan;
  if (int rc = plan_eject(sysfs, name, plan)) return rc;
  switch (plan.method) {
    case EjectMethod::detach_loop:
      return detach_loop(plan.disk, plan.partitions);
    case EjectMethod::open_tray:
      return open_tray(plan.disk);
    case EjectMethod::scsi_eject:
      return scsi_eject(plan.disk);
    case EjectMethod::none:
      break;
  }
  return ENOTSUP;
}

}  // namespace platform::diskarb
