// How each kind of disk is ejected, read from hand-made device trees, and what a drive's answer
// to a SCSI command means.
#include "platform/diskarb/eject.h"

#include <gtest/gtest.h>

#include "tests/support/sysfs_tree.h"
#include "tests/support/temp_dir.h"

namespace {

namespace da = platform::diskarb;
using da::EjectMethod;

// Each case points the reader at a temporary root instead of the machine's own device tree, so the
// outcome rests on the fixture and the disk name, and no such hardware is needed. A name's prefix
// is not enough: in the same usb_stick tree sdb gives scsi_eject and sdz gives none.
TEST(EjectMethodTest, FollowsTheKindOfDisk) {
  const struct {
    const char* fixture;
    const char* disk;
    EjectMethod method;
  } cases[] = {
      {"loop_images", "loop3", EjectMethod::detach_loop},
      {"loop_images", "loop5", EjectMethod::detach_loop},  // no image: the eject itself finds none
      {"loop_images", "loop3p1", EjectMethod::none},       // a partition is ejected through its disk
      {"optical_drive", "sr0", EjectMethod::open_tray},
      {"usb_stick", "sdb", EjectMethod::scsi_eject},
      {"sata_disk", "sda", EjectMethod::scsi_eject},
      {"nvme_disk", "nvme0n1", EjectMethod::none},
      {"virtio_disk", "vda", EjectMethod::none},
      {"sd_card", "mmcblk0", EjectMethod::none},
      {"md_array", "md0", EjectMethod::none},
      {"md_array", "dm-0", EjectMethod::none},
      {"zram", "zram0", EjectMethod::none},
      {"usb_stick", "sdz", EjectMethod::none},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so entries of one fixture cannot influence the next.
    qmtest::TempDir root;
    qmtest::build_sysfs_tree(qmtest::sysfs_fixture(c.fixture), root.path());
    EXPECT_EQ(da::eject_method(platform::iokit::SysfsReader(root.path()), c.disk), c.method)
        << c.fixture << " " << c.disk;
  }
}

// Separates a drive that rejects the command as such (ENOTSUP) from one where the attempt failed
// (EIO). A zero status byte alone does not mean success, since the host or driver status can still
// report a failure.
TEST(ScsiCommandStatusTest, TellsDoneRefusedAndUnknownCommands) {
  struct Case {
    const char* what;
    uint8_t status;
    // Driver status 0x08 only announces sense data, so with status 0 the result stays 0, whereas
    // 0x06 makes it EIO.
    uint16_t host_status, driver_status;
    // The sense key sits in byte 2 of the fixed format (0x70) and in byte 1 of the descriptor
    // format (0x72); both ILLEGAL REQUEST rows carry 0x05 there.
    std::vector<unsigned char> sense;
    int result;
  };
  const Case cases[] = {
      {"done", 0x00, 0, 0, {}, 0},
      {"done, with sense data", 0x00, 0, 0x08, {}, 0},
      {"ILLEGAL REQUEST, fixed format", 0x02, 0, 0x08, {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0}, ENOTSUP},
      {"ILLEGAL REQUEST, descriptor format", 0x02, 0, 0x08, {0x72, 0x05, 0x24, 0, 0, 0, 0, 0}, ENOTSUP},
      {"NOT READY", 0x02, 0, 0x08, {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3a, 0, 0, 0, 0, 0}, EIO},
      {"CHECK CONDITION without sense", 0x02, 0, 0, {}, EIO},
      {"BUSY", 0x08, 0, 0, {}, EIO},
      {"the host lost the device", 0x00, 0x01, 0, {}, EIO},
      {"a driver time-out", 0x00, 0, 0x06, {}, EIO},
  };
  for (const auto& c : cases) {
    sg_io_hdr_t io{};
    io.status = c.status;
    io.host_status = c.host_status;
    io.driver_status = c.driver_status;
    // With an empty vector this is 0 and data() may be null, so the length must tell the callee
    // that there is no sense to read.
    io.sb_len_wr = static_cast<unsigned char>(c.sense.size());
    EXPECT_EQ(da::scsi_command_status(io, c.sense.data()), c.result) << c.what;
  }
}

}  // namespace
