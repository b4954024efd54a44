// Registry entries built from hand-made sysfs trees (tests/fixtures/sysfs) and canned libblkid
// answers: every medium's properties, name, transport and identity; the parent walk; the
// enumeration; lookups by name; backing stores.
#include "platform/iokit/registry.h"

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/iokit/service_lookup.h"
#include "platform/iokit/transport.h"
#include "tests/platform/iokit_device_walk.h"
#include "tests/support/descriptors.h"
#include "tests/support/fake_block_layer.h"
#include "tests/support/sysfs_fixture_registry.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_name.h"

namespace {

namespace io = platform::iokit;
using platform::Dictionary;
using platform::Value;

// One fixture tree, built in a fresh folder, with its registry.
struct FixtureTree {
  // The fixture is declared before the reference and is therefore built first, so the reference
  // has a registry to bind to. It stays valid as long as the tree lives, which is why tests keep
  // the tree in a variable.
  explicit FixtureTree(const std::string& name) : fixture(name), registry(*fixture.registry) {}
  qmtest::SysfsFixtureRegistry fixture;
  const io::Registry& registry;
};

// A medium's properties, every one of them.
struct Props {
  const char* bsd;
  uint64_t size;
  // The defaults describe a plain writable partition with blocks of 512 bytes, so a row can stop
  // after the last field that differs.
  uint64_t block = 512;
  bool whole = false;
  bool leaf = true;
  bool removable = false;
  bool ejectable = false;
  bool writable = true;
  const char* content = "";
  // Null means that the medium must have no "UUID" key, which is not the same as an empty one.
  const char* uuid = nullptr;
  bool raid = false;
};

// Builds the exact dictionary that a medium must have. The hint is empty for a whole disk and
// repeats the content for a partition: sda has "FDisk_partition_scheme" with an empty hint, while
// sda1 has "DOS_FAT_32" in both.
Dictionary dictionary(const Props& p) {
  Dictionary d{
      {"BSD Name", Value(p.bsd)},        {"Size", Value(p.size)},          {"Preferred Block Size", Value(p.block)},
      {"Whole", Value(p.whole)},         {"Leaf", Value(p.leaf)},          {"Removable", Value(p.removable)},
      {"Ejectable", Value(p.ejectable)}, {"Writable", Value(p.writable)},  {"Content", Value(p.content)},
      {"Content Hint", Value(p.whole ? "" : p.content)},
  };
  // These two keys are added just when the case has them. The dictionaries are compared whole, so
  // a medium that carries a "UUID" or "RAID" it should not have fails.
  if (p.uuid) d["UUID"] = p.uuid;
  if (p.raid) d["RAID"] = true;
  return d;
}

struct MediumCase {
  // The name of the sysfs fixture to build. Several rows share one, but each test builds its own
  // copy.
  const char* tree;
  Props props;
  const char* registry_name;
  uint32_t transport;  // as the media framework reads it from the whole disk's ancestry
  // The identity belongs to the whole disk, so a partition's row repeats that of its disk. An
  // empty string means that the device gives none.
  const char* vendor;
  const char* model;
  const char* serial;
  const char* image;
  bool smart_capable;  // an ancestor carries "SMART Capable"
};

// Short names that keep the rows of the table readable. They are the location part of a transport
// word, which is combined with one bus.
constexpr uint32_t internal = io::transport_internal;
constexpr uint32_t external = io::transport_external;

// The inner braces fill Props by position: name, size, block size, then whole, leaf, removable,
// ejectable and writable, then content, UUID and RAID. A field added in the middle of Props would
// shift the flags in every row, often without a compile error. In the MBR rows the extended
// partition sda2 is just 1,024 bytes long, as the kernel shows it, although the logical partition
// sda5 has its own full size.
const MediumCase medium_cases[] = {
    // USB: names from the SCSI inquiry, serial number from the USB device, never the root hub's.
    {"usb_stick", {"sdb", 15376318464, 512, true, false, true, true, true, "GUID_partition_scheme",
                   "5F0C1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B"},
     "PocketDrive Media", io::bus_usb | external, "Corvid", "PocketDrive", "C0RV1D0042", "", false},
    {"usb_stick", {"sdb1", 524288000, 512, false, true, true, true, true, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7",
                   "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"},
     "Corvid Data", io::bus_usb | external, "Corvid", "PocketDrive", "C0RV1D0042", "", false},
    {"usb_stick", {"sdb2", 14849933312, 512, false, true, true, true, true, "48465300-0000-11AA-AA11-00306543ECAC",
                   "7D6C5B4A-3928-4716-A5B4-C3D2E1F0A9B8"},
     "Untitled 2", io::bus_usb | external, "Corvid", "PocketDrive", "C0RV1D0042", "", false},
    // SATA: no "ATA" vendor, the model and serial from IDENTIFY, SMART capable; MBR names.
    {"sata_disk", {"sda", 2000398934016, 512, true, false, false, false, true, "FDisk_partition_scheme"},
     "Halden HD2000 Pro 2TB Media", io::bus_sata | internal, "", "Halden HD2000 Pro 2TB", "HD2K-00417", "", true},
    {"sata_disk", {"sda1", 104857600, 512, false, true, false, false, true, "DOS_FAT_32"},
     "Untitled 1", io::bus_sata | internal, "", "Halden HD2000 Pro 2TB", "HD2K-00417", "", true},
    {"sata_disk", {"sda2", 1024, 512, false, true, false, false, true, "DOS_Extended_partition"},
     "Untitled 2", io::bus_sata | internal, "", "Halden HD2000 Pro 2TB", "HD2K-00417", "", true},
    {"sata_disk", {"sda5", 2000291979264, 512, false, true, false, false, true, "Linux"},
     "Untitled 5", io::bus_sata | internal, "", "Halden HD2000 Pro 2TB", "HD2K-00417", "", true},
    // NVMe: PCI-Express, model and serial of the controller, padding removed.
    {"nvme_disk", {"nvme0n1", 1000204886016, 512, true, false, false, false, true, "GUID_partition_scheme",
                   "C0FFEE00-1234-4ABC-9DEF-001122334455"},
     "Tessel NV3 1TB Media", io::bus_pci_express | internal, "", "Tessel NV3 1TB", "TSL9001234", "", false},
    {"nvme_disk", {"nvme0n1p1", 536870912, 512, false, true, false, false, true,
                   "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "11111111-2222-4333-8444-555555555555"},
     "EFI System Partition", io::bus_pci_express | internal, "", "Tessel NV3 1TB", "TSL9001234", "", false},
    {"nvme_disk", {"nvme0n1p2", 999665696768, 512, false, true, false, false, true,
                   "0FC63DAF-8483-4772-8E79-3D69D8477DE4", "66666666-7777-4888-9999-AAAAAAAAAAAA"},
     "root", io::bus_pci_express | internal, "", "Tessel NV3 1TB", "TSL9001234", "", false},
    // Memory card: Secure Digital, the card's product name and serial number, no maker.
    {"sd_card", {"mmcblk0", 31914983424, 512, true, false, false, false, true, "FDisk_partition_scheme"},
     "SN32G Media", io::bus_secure_digital | internal, "", "SN32G", "0x3e5c1a07", "", false},
    {"sd_card", {"mmcblk0p1", 31910789120, 512, false, true, false, false, true, "DOS_FAT_32"},
     "Untitled 1", io::bus_secure_digital | internal, "", "SN32G", "0x3e5c1a07", "", false},
    // Virtio: internal on an unknown bus, the block device's serial, no model: named by its bus.
    {"virtio_disk", {"vda", 274877906944, 512, true, true, false, false, true, ""},
     "Virtio Media", io::bus_unknown | internal, "", "", "1016634511960802", "", false},
    // Loop: a disk image, its backing file as the virtual location; a read-only one.
    {"loop_images", {"loop3", 67108864, 512, true, false, false, true, true, "GUID_partition_scheme",
                     "9A8B7C6D-5E4F-4A3B-8C2D-1E0F9A8B7C6D"},
     "Disk Image Media", io::bus_virtual_interface | io::transport_virtual, "", "", "", "/srv/images/Recovery Disk.img",
     false},
    {"loop_images", {"loop3p1", 67067904, 512, false, true, false, true, true, "426F6F74-0000-11AA-AA11-00306543ECAC",
                     "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0"},
     "Recovery HD", io::bus_virtual_interface | io::transport_virtual, "", "", "", "/srv/images/Recovery Disk.img",
     false},
    {"loop_images", {"loop4", 10485760, 4096, true, true, false, true, false, ""},
     "Disk Image Media", io::bus_virtual_interface | io::transport_virtual, "", "", "", "/home/ada/.cache/.scratch.img",
     false},
    // zram: a RAM disk.
    {"zram", {"zram1", 1073741824, 4096, true, true, false, true, true, ""},
     "RAM Media", io::bus_ram | io::transport_virtual, "", "", "", "", false},
    // md and dm: logical devices on the RAID bus; their members are plain disks.
    {"md_array", {"md0", 2145386496, 512, true, true, false, false, true, "", nullptr, true},
     "RAID Media", io::bus_raid | internal, "", "", "", "", false},
    {"md_array", {"dm-0", 1073741824, 512, true, true, false, false, true, "", nullptr, true},
     "RAID Media", io::bus_raid | internal, "", "", "", "", false},
    {"md_array", {"vdb", 2147483648, 512, true, true, false, false, true, ""},
     "Virtio Media", io::bus_unknown | internal, "", "", "", "", false},
    // Behind a Thunderbolt port: external, hence ejectable.
    {"other_buses", {"nvme1n1", 2000398934016, 512, true, true, false, true, true, ""},
     "Tessel Portable X2 Media", io::bus_thunderbolt | external, "", "Tessel Portable X2", "TPX2000777", "", false},
    // A multipath head: the subsystem holds model and serial.
    {"other_buses", {"nvme2n1", 2000398934016, 4096, true, true, false, false, true, ""},
     "Tessel NV5 2TB Media", io::bus_pci_express | internal, "", "Tessel NV5 2TB", "TSL5002222", "", false},
    {"other_buses", {"sdc", 4000787030016, 512, true, true, false, false, true, ""},
     "HS4000 Media", io::bus_scsi | internal, "HALDEN", "HS4000", "", "", false},
    {"other_buses", {"sdd", 500107862016, 512, true, true, false, true, true, ""},
     "FireBox Media", io::bus_firewire | external, "Corvid", "FireBox", "", "", false},
    {"other_buses", {"sde", 9105018880, 512, true, true, false, false, false, ""},
     "UW9100 Media", io::bus_scsi | internal, "HALDEN", "UW9100", "", "", false},
};

// Holds no state. Each row of the table becomes a test of its own, so one bad medium does not hide
// the others.
class FixtureMedia : public testing::TestWithParam<MediumCase> {};

TEST_P(FixtureMedia, PropertiesNameTransportAndIdentity) {
  const MediumCase& c = GetParam();
  FixtureTree tree(c.tree);
  io::Entry entry = tree.registry.media_entry(c.props.bsd);
  ASSERT_TRUE(entry) << c.props.bsd;
  // Comparing whole dictionaries catches a property too many as well as a wrong or missing one.
  // The message prints what the registry gave.
  EXPECT_EQ(Value(entry->properties()), Value(dictionary(c.props))) << platform::describe(Value(entry->properties()));
  EXPECT_EQ(entry->name(), c.registry_name);
  EXPECT_EQ(entry->kernel_name(), c.props.bsd);
  EXPECT_TRUE(entry->conforms_to(io::class_media));
  EXPECT_EQ(entry->kind(), c.props.whole ? io::EntryKind::whole_disk : io::EntryKind::partition);

  // walk_device starts above the entry it is given and expects a whole disk, so a partition is
  // replaced by its parent first.
  io::Entry disk = c.props.whole ? entry : entry->parent();
  ASSERT_TRUE(disk && disk->kind() == io::EntryKind::whole_disk);
  qmtest::DeviceWalk walk = qmtest::walk_device(disk);
  // Printed in hexadecimal because the word is a set of bits, a bus combined with a location.
  EXPECT_EQ(walk.transport, c.transport) << std::hex << walk.transport;
  EXPECT_EQ(walk.vendor, c.vendor);
  EXPECT_EQ(walk.model, c.model);
  EXPECT_EQ(walk.serial, c.serial);
  EXPECT_EQ(walk.image, c.image);
  // Asked from the medium itself, so for a partition this also shows that the search climbs past
  // the disk.
  EXPECT_EQ(io::smart_capable_parent(entry) != nullptr, c.smart_capable);
}

INSTANTIATE_TEST_SUITE_P(Trees, FixtureMedia, testing::ValuesIn(medium_cases),
                         [](const testing::TestParamInfo<MediumCase>& info) {
                           // Tree and device together make the name unique. A device such as dm-0
                           // holds a hyphen, which a test name may not, so the text goes through
                           // test_name_of.
                           return qmtest::test_name_of(std::string(info.param.tree) + "_" + info.param.props.bsd);
                         });

// The order is by name, with a disk directly before its partitions. Devices that the kernel lists
// but that hold nothing are left out of the listing, and a lookup by name must leave them out too.
TEST(RegistryEnumeration, ListsMediaInNameOrderWithoutEmptyDevices) {
  struct Case {
    const char* tree;
    // Every medium expected, in order. The comparison is of whole lists, so an extra device fails
    // as well.
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"usb_stick", {"sdb", "sdb1", "sdb2"}},
      {"sata_disk", {"sda", "sda1", "sda2", "sda5"}},
      {"loop_images", {"loop3", "loop3p1", "loop4"}},  // loop5 is attached to nothing
      {"zram", {"zram1"}},                             // zram0 is not set up
      {"md_array", {"dm-0", "md0", "vdb", "vdc"}},
      {"other_buses", {"nvme1n1", "nvme2n1", "sdc", "sdd", "sde"}},  // nvme2c2n1 is hidden
  };
  for (const auto& c : cases) {
    FixtureTree tree(c.tree);
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : tree.registry.media_entries(ec)) names.push_back(e->kernel_name());
    EXPECT_EQ(names, c.names) << c.tree;
    // Leaving out an empty or hidden device is no error, so the code must stay clear.
    EXPECT_FALSE(ec) << c.tree << ": " << ec.message();
  }
  FixtureTree loops("loop_images");
  // The listing and the lookup have to agree: a device that is left out of the one must not be
  // found by the other.
  EXPECT_FALSE(loops.registry.media_entry("loop5"));
  FixtureTree zram("zram");
  EXPECT_FALSE(zram.registry.media_entry("zram0"));
}

// A listing that could not be made, or a medium that could not be read, is no answer that the
// machine has fewer media: the registry says so.
TEST(RegistryEnumeration, AListingThatCouldNotBeReadSaysSo) {
  FixtureTree tree("sata_disk");
  std::error_code ec;
  {
    // The inner block limits how long descriptors are short. The rest of the test reads files
    // again and would fail if the shortage lasted.
    qmtest::DescriptorShortage shortage;
    // If the shortage did not take hold, the listing would succeed and the test would show nothing
    // about failure.
    ASSERT_TRUE(shortage.active());
    EXPECT_TRUE(tree.registry.media_entries(ec).empty());
  }
  // EMFILE is the cause as the system gave it. An empty list with a clear code would read as a
  // machine without disks.
  EXPECT_EQ(ec, std::error_code(EMFILE, std::generic_category()));

  // A partition whose size cannot be read is left out, and the answer says why.
  qmtest::FakeBlockLayer machine(tree.fixture.dir.path());
  // This changes the folder that the tree's registry already reads, so the same registry meets the
  // failure on its next listing.
  machine.make_unreadable("sda2", "size");
  std::vector<std::string> names;
  // The code still holds EMFILE from the first part. It is cleared so that the value checked below
  // comes from this listing.
  ec.clear();
  for (const auto& e : tree.registry.media_entries(ec)) names.push_back(e->kernel_name());
  // One bad partition must not end the listing: sda5, which comes after sda2, is still there. The
  // result is thus partly filled and the code set at the same time, and a caller has to look at
  // both.
  EXPECT_EQ(names, (std::vector<std::string>{"sda", "sda1", "sda5"}));
  EXPECT_EQ(ec, std::error_code(EISDIR, std::generic_category()));
  ec.clear();
  // The lookup by name gives a reason as well, which tells a partition that could not be read from
  // one that does not exist.
  EXPECT_FALSE(tree.registry.media_entry("sda2", ec));
  EXPECT_EQ(ec, std::error_code(EISDIR, std::generic_category()));
}

// The comparison is of the entries themselves, not of their names or properties, so partitions
// from one listing must point to the very disk entry that the listing returned.
TEST(RegistryEnumeration, PartitionsShareTheirDiskEntry) {
  FixtureTree tree("sata_disk");
  std::error_code ec;
  auto entries = tree.registry.media_entries(ec);
  // The disk and its three partitions. The loop takes the first entry as the disk, which the name
  // order guarantees.
  ASSERT_EQ(entries.size(), 4u);
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_EQ(entries[i]->parent(), entries[0]);
}

TEST(RegistryEnumeration, ChildrenOfADiskAreItsPartitionsBelowThatVeryEntry) {
  struct Case {
    const char* tree;
    const char* disk;
    std::vector<std::string> children;
  };
  // A disk without partitions gives an empty list. The array md0 does too, because its members are
  // other disks and are reported by backing_store.
  const Case cases[] = {
      {"sata_disk", "sda", {"sda1", "sda2", "sda5"}},
      {"loop_images", "loop3", {"loop3p1"}},
      {"loop_images", "loop4", {}},
      {"md_array", "md0", {}},  // members of an array are not below it
  };
  for (const auto& c : cases) {
    FixtureTree tree(c.tree);
    io::Entry disk = tree.registry.media_entry(c.disk);
    ASSERT_TRUE(disk) << c.disk;
    std::vector<std::string> names;
    for (const auto& child : tree.registry.child_entries(disk)) {
      names.push_back(child->kernel_name());
      // The child must hang below the entry that was passed in, not below a second one made for
      // the same disk.
      EXPECT_EQ(child->parent(), disk) << child->kernel_name();
      EXPECT_EQ(child->kind(), io::EntryKind::partition);
    }
    EXPECT_EQ(names, c.children) << c.disk;
  }
  // Below a partition, a driver or nothing there is nothing.
  FixtureTree tree("sata_disk");
  // The two steps up from a partition reach the disk and then its driver, so the calls below ask
  // for the children of a partition, of a driver and of no entry at all.
  io::Entry partition = tree.registry.media_entry("sda1");
  EXPECT_TRUE(tree.registry.child_entries(partition).empty());
  EXPECT_TRUE(tree.registry.child_entries(partition->parent()->parent()).empty());
  EXPECT_TRUE(tree.registry.child_entries(nullptr).empty());
}

// Runs of digits compare by value: sdb2 comes before sdb10, although as text "1" sorts before "2".
// A name that is the beginning of another comes first, which puts a disk before its partitions. In
// loop9 and loop10p1 the number decides before the partition is looked at.
TEST(RegistryEnumeration, OrdersNumbersAsNumbers) {
  EXPECT_LT(io::compare_kernel_names("sdb2", "sdb10"), 0);
  EXPECT_LT(io::compare_kernel_names("sdb", "sdb1"), 0);
  EXPECT_LT(io::compare_kernel_names("loop9", "loop10p1"), 0);
  EXPECT_LT(io::compare_kernel_names("nvme0n1p9", "nvme0n1p10"), 0);
  EXPECT_EQ(io::compare_kernel_names("md0", "md0"), 0);
  EXPECT_GT(io::compare_kernel_names("sdb", "sda"), 0);
}

TEST(RegistryParents, UsbStickWalksUpToTheMachine) {
  FixtureTree tree("usb_stick");
  io::Entry entry = tree.registry.media_entry("sdb1");
  ASSERT_TRUE(entry);
  std::vector<std::string> chain;
  // Class and name are joined into one text per step, so a failure shows the whole path from the
  // partition up to the host bridge.
  for (io::Entry e = entry; e; e = e->parent()) chain.push_back(e->class_name() + " " + e->name());
  // The disk and its driver share one device below the SCSI target. Both the stick and the root
  // hub are USB devices, so a search for the nearest one must stop at 2-1.
  const std::vector<std::string> expected = {
      "IOMedia Corvid Data",
      "IOMedia PocketDrive Media",
      "IOBlockStorageDriver IOBlockStorageDriver",
      "IOBlockStorageDevice 6:0:0:0",
      "IOService target6:0:0",
      "IOService host6",
      "IOUSBInterface 2-1:1.0",
      "IOUSBDevice 2-1",
      "IOUSBDevice usb2",
      "IOPCIDevice 0000:00:14.0",
      "IOService pci0000:00",
  };
  EXPECT_EQ(chain, expected);

  io::Entry driver = entry->parent()->parent();
  // sysfs counts sectors of 512 bytes and milliseconds, while the registry gives bytes and
  // nanoseconds. The 9,012 sectors read become 4,614,144 bytes, and the 412 ms become 412,000,000
  // ns.
  EXPECT_EQ(driver->property("Statistics"),
            Value(Dictionary{{"Operations (Read)", Value(120)},
                             {"Bytes (Read)", Value(9012 * 512)},
                             {"Total Time (Read)", Value(int64_t{412} * 1000000)},
                             {"Operations (Write)", Value(4)},
                             {"Bytes (Write)", Value(32 * 512)},
                             {"Total Time (Write)", Value(int64_t{8} * 1000000)}}));
  io::Entry device = driver->parent();
  // The node belongs to the whole disk, even though the walk began at its partition sdb1.
  EXPECT_EQ(device->device_node(), "/dev/sdb");

  // The stick's own USB device has its strings; the root hub's are the kernel's and stay out.
  io::Entry stick = device->parent()->parent()->parent()->parent();
  // The two IDs are numbers here, although sysfs gives them as hexadecimal text. The dictionary is
  // compared whole, so nothing else may be listed.
  EXPECT_EQ(Value(stick->properties()),
            Value(Dictionary{{"USB Vendor Name", Value("Corvid")},
                             {"USB Product Name", Value("PocketDrive")},
                             {"USB Serial Number", Value("C0RV1D0042")},
                             {"idVendor", Value(0x3a7c)},
                             {"idProduct", Value(0x0101)}}));
  EXPECT_TRUE(stick->parent()->properties().empty());
}

TEST(RegistryParents, MemoryCardCarriesItsCardType) {
  FixtureTree tree("sd_card");
  io::Entry disk = tree.registry.media_entry("mmcblk0");
  ASSERT_TRUE(disk);
  // Two steps up from the disk lead past its driver to the device, which is where the card's
  // characteristics are kept.
  EXPECT_EQ(disk->parent()->parent()->property("Card Characteristics")["Card Type"].string_or(""), "SD");
}

// A medium type is reported just when the device gives grounds for it. A wrong guess would be
// worse than none, so the flag that stays set by default on a USB stick does not make it
// "Rotational".
TEST(RegistryParents, MediumTypeOnlyWhereTheDeviceSaysIt) {
  struct Case {
    const char* tree;
    const char* disk;
    const char* medium_type;  // null: none
  };
  const Case cases[] = {
      {"sata_disk", "sda", "Rotational"},         // IDENTIFY gives 7200 rpm
      {"nvme_disk", "nvme0n1", "Solid State"},    // the kernel clears its rotation flag
      {"sd_card", "mmcblk0", "Solid State"},
      {"other_buses", "nvme1n1", "Solid State"},
      {"usb_stick", "sdb", nullptr},              // the flag stays set for a device that never says
      {"other_buses", "sdc", nullptr},
      {"virtio_disk", "vda", nullptr},            // the hypervisor's disk has no medium of its own
  };
  for (const auto& c : cases) {
    FixtureTree tree(c.tree);
    io::Entry disk = tree.registry.media_entry(c.disk);
    ASSERT_TRUE(disk) << c.disk;
    // A key that is missing reads as a null Value, so this works for a device without a "Medium
    // Type" too. The null rows then demand that the key is absent and not merely empty.
    const Value& type = disk->parent()->parent()->property("Device Characteristics")["Medium Type"];
    EXPECT_EQ(type, c.medium_type ? Value(c.medium_type) : Value()) << c.disk;
  }
}

// Covers a name that is found, names that are not, and a block class that is not there at all.
TEST(RegistryLookups, ByName) {
  FixtureTree tree("usb_stick");
  io::Entry sdb1 = io::io_service_for_bsd_name(tree.registry, "sdb1");
  ASSERT_TRUE(sdb1);
  EXPECT_EQ(sdb1->kernel_name(), "sdb1");
  // Names that are no block device, or that would reach outside the block class, find nothing.
  for (const char* name : {"sdz", "", ".", "..", "../sdb", "sdb/sdb1", "class"})
    EXPECT_FALSE(io::io_service_for_bsd_name(tree.registry, name)) << name;

  std::vector<std::string> seen;
  auto collect = [&](const io::Entry& e) { seen.push_back(e->kernel_name()); };
  // The result says whether the lookup could be made, not whether it found something: "sdz"
  // matches nothing and still gives true. The list checked afterwards shows that the callback ran
  // once, for "sdb".
  EXPECT_TRUE(io::for_each_io_service_with_bsd_name(tree.registry, "sdb", collect));
  EXPECT_TRUE(io::for_each_io_service_with_bsd_name(tree.registry, "sdz", collect));
  EXPECT_EQ(seen, std::vector<std::string>{"sdb"});

  qmtest::TempDir empty;
  // The root of this registry does not exist, so there is no block class to search. That is a
  // failure and gives false, unlike a name that is merely unknown.
  io::Registry nothing(io::SysfsReader(empty.path() + "/missing"),
                       std::make_shared<qmtest::CannedMediumProbe>(qmtest::CannedProbeValues{}));
  EXPECT_FALSE(io::for_each_io_service_with_bsd_name(nothing, "sdb", collect));
}

// The two lookups differ in what they throw: a null name gives a std::runtime_error in the first
// and a std::invalid_argument in the second. Neither type derives from the other, so a handler for
// one does not catch the other.
TEST(RegistryLookups, NullArgumentsThrowTheirTexts) {
  FixtureTree tree("usb_stick");
  try {
    io::io_service_for_bsd_name(tree.registry, nullptr);
    // Reached when nothing was thrown. Without it the test would pass in silence.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "NULL @ 15!");
  }
  // A valid callback, so that the null name is the one thing wrong in the next call.
  auto block = [](const io::Entry&) {};
  EXPECT_THROW(io::for_each_io_service_with_bsd_name(tree.registry, nullptr, block), std::invalid_argument);
  try {
    // Here the name is good and the callback is null, which must be refused although "sdb" exists.
    io::for_each_io_service_with_bsd_name(tree.registry, "sdb", nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "NULL!");
  }
}

TEST(RegistryLookups, SmartCapableParentLooksAboveTheServiceOnly) {
  FixtureTree tree("sata_disk");
  io::Entry sda = tree.registry.media_entry("sda");
  ASSERT_TRUE(sda);
  // The first step up is the driver and the second the device, which carries the SMART property.
  io::Entry device = sda->parent()->parent();
  // Makes sure that the property is really there. Otherwise the later check, that the device
  // itself is not counted, would pass for the wrong reason.
  ASSERT_TRUE(device->property("SMART Capable").bool_or(false));
  EXPECT_EQ(io::smart_capable_parent(sda), device);
  // This entry comes from a separate lookup, so the device found above it is compared by name.
  io::Entry from_partition = io::smart_capable_parent(tree.registry.media_entry("sda5"));
  ASSERT_TRUE(from_partition);
  EXPECT_EQ(from_partition->name(), "2:0:0:0");
  // The device's own property does not count, and nothing above it has one.
  EXPECT_FALSE(io::smart_capable_parent(device));
  // A null entry is an ordinary input here and gives a null answer, so a failed lookup can be
  // passed straight on.
  EXPECT_FALSE(io::smart_capable_parent(nullptr));
}

TEST(RegistryLookups, TheStorageDriverOfADiskAndOfItsPartitionsIsOne) {
  FixtureTree tree("sata_disk");
  io::Entry sda = tree.registry.media_entry("sda");
  ASSERT_TRUE(sda);
  // Finds the nearest ancestor of the class. A disk and its partitions lead to the same driver,
  // which is why their statistics are those of the whole disk.
  io::Entry driver = io::parent_of_class(sda, io::class_storage_driver);
  ASSERT_TRUE(driver);
  EXPECT_TRUE(driver->property("Statistics").is_dictionary());
  io::Entry from_partition = io::parent_of_class(tree.registry.media_entry("sda5"), io::class_storage_driver);
  ASSERT_TRUE(from_partition);
  // The two drivers come from separate lookups, so their properties are compared and not the
  // entries.
  EXPECT_EQ(from_partition->properties(), driver->properties());
  // The service itself does not count, and nothing above the driver is one.
  EXPECT_FALSE(io::parent_of_class(driver, io::class_storage_driver));
  EXPECT_FALSE(io::parent_of_class(nullptr, io::class_storage_driver));
  // The disk is a medium itself, but the search starts above it, and nothing there is one.
  EXPECT_EQ(io::parent_of_class(sda, io::class_media), nullptr);
}

// The answer goes down one level: dm-0 names md0, and not the disks vdb and vdc below that. A
// plain disk and an unknown name both give an empty list, so an empty answer does not show that
// the device exists.
TEST(RegistryBackingStores, LogicalDevicesListTheirMembers) {
  FixtureTree tree("md_array");
  EXPECT_EQ(tree.registry.backing_store("md0"), (std::vector<std::string>{"vdb", "vdc"}));
  EXPECT_EQ(tree.registry.backing_store("dm-0"), std::vector<std::string>{"md0"});
  EXPECT_TRUE(tree.registry.backing_store("vdb").empty());
  EXPECT_TRUE(tree.registry.backing_store("nothing").empty());
  // A disk image's file is where it lives, not a store behind it.
  FixtureTree loops("loop_images");
  EXPECT_TRUE(loops.registry.backing_store("loop3").empty());
}

}  // namespace
