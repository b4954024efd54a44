// What media learn from the device registry: every medium of the hand-made sysfs trees as KVMedia
// reports it (registry name, transport word and name, sizes, attribute bits, identity, image file,
// parent); then the walk's rules on registries of hand-made services (privacy of images, vendors
// and names, optical discs, long and broken chains, parents made on demand and changed).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/medium/media.h"
#include "media/medium/media_attributes.h"
#include "tests/media/media_fakes.h"
#include "tests/support/record_capture.h"
#include "tests/support/test_name.h"

namespace {

using KVMediaAttributes::bit;
using platform::Dictionary;
using platform::Value;

// Attribute bits, by what they say.
constexpr uint64_t diskArb = bit(0), writable = bit(2), ejectable = bit(3), whole = bit(4), leaf = bit(5),
                   noFileSystem = bit(11), solid = bit(17), raidSet = bit(19), hidden = bit(20), barred = bit(21),
                   noContent = bit(63);

// A null pointer in a row means that the medium must report nothing, which differs from an empty
// string. Building a std::string from null would be undefined, hence the test.
std::optional<std::string> opt(const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; }

struct MediumRow {
  const char* tree;
  const char* bsd;
  const char* registryName;
  // Bus and type in one word, as in 0x802: bus 0x800 with type 2. In the rows, type 1 goes with
  // internal devices, 2 with external and 4 with virtual ones.
  uint32_t transport;
  const char* transportName;
  uint64_t size;
  uint32_t blockSize;
  // The complete word, so a row fails on an extra bit as well as on a missing one.
  uint64_t attributes;
  const char* vendor;
  const char* model;
  const char* serial;        // vendor, model and the device's serial
  const char* deviceSerial;  // the device's own, or its USB device's
  const char* image;
  // The BSD name of the parent medium, or null for a whole disk.
  const char* parent;
};

// Some patterns hold across the rows and help when adding one. Types 2 and 4 are ejectable and
// type 1 is not. Every whole disk has noFileSystem, and one that is also a leaf has noContent. The
// media that are not writable are barred. Partitions share the transport word of their disk, but
// vendor, model and serials stay with the disk. The combined serial has no separators: "Corvid",
// "PocketDrive" and "C0RV1D0042" become "CorvidPocketDriveC0RV1D0042".
const MediumRow mediumRows[] = {
    // USB: external, ejectable; the serial number from the USB device, prefixed by vendor and model.
    {"usb_stick", "sdb", "PocketDrive Media", 0x802, "USB", 15376318464, 512, diskArb | writable | ejectable | whole | noFileSystem,
     "Corvid", "PocketDrive", "CorvidPocketDriveC0RV1D0042", "C0RV1D0042", nullptr, nullptr},
    {"usb_stick", "sdb1", "Corvid Data", 0x802, "USB", 524288000, 512, diskArb | writable | ejectable | leaf,
     nullptr, nullptr, nullptr, nullptr, nullptr, "sdb"},
    {"usb_stick", "sdb2", "Untitled 2", 0x802, "USB", 14849933312, 512, diskArb | writable | ejectable | leaf,
     nullptr, nullptr, nullptr, nullptr, nullptr, "sdb"},
    // SATA: internal; the extended partition of an MBR holds no file system.
    {"sata_disk", "sda", "Halden HD2000 Pro 2TB Media", 0x4001, "SATA", 2000398934016, 512, diskArb | writable | whole | noFileSystem,
     nullptr, "Halden HD2000 Pro 2TB", "Halden HD2000 Pro 2TBHD2K-00417", "HD2K-00417", nullptr, nullptr},
    {"sata_disk", "sda1", "Untitled 1", 0x4001, "SATA", 104857600, 512, diskArb | writable | leaf,
     nullptr, nullptr, nullptr, nullptr, nullptr, "sda"},
    {"sata_disk", "sda2", "Untitled 2", 0x4001, "SATA", 1024, 512, diskArb | writable | leaf | noFileSystem,
     nullptr, nullptr, nullptr, nullptr, nullptr, "sda"},
    {"sata_disk", "sda5", "Untitled 5", 0x4001, "SATA", 2000291979264, 512, diskArb | writable | leaf,
     nullptr, nullptr, nullptr, nullptr, nullptr, "sda"},
    // NVMe: PCI-Express, solid state, and its partitions with it; an EFI partition holds nothing to mount.
    {"nvme_disk", "nvme0n1", "Tessel NV3 1TB Media", 0x200001, "PCI-Express", 1000204886016, 512,
     diskArb | writable | whole | noFileSystem | solid, nullptr, "Tessel NV3 1TB", "Tessel NV3 1TBTSL9001234", "TSL9001234", nullptr, nullptr},
    {"nvme_disk", "nvme0n1p1", "EFI System Partition", 0x200001, "PCI-Express", 536870912, 512,
     diskArb | writable | leaf | noFileSystem | solid, nullptr, nullptr, nullptr, nullptr, nullptr, "nvme0n1"},
    {"nvme_disk", "nvme0n1p2", "root", 0x200001, "PCI-Express", 999665696768, 512, diskArb | writable | leaf | solid,
     nullptr, nullptr, nullptr, nullptr, nullptr, "nvme0n1"},
    {"sd_card", "mmcblk0", "SN32G Media", 0x40001, "Secure Digital", 31914983424, 512,
     diskArb | writable | whole | noFileSystem | solid, nullptr, "SN32G", "SN32G0x3e5c1a07", "0x3e5c1a07", nullptr, nullptr},
    {"sd_card", "mmcblk0p1", "Untitled 1", 0x40001, "Secure Digital", 31910789120, 512, diskArb | writable | leaf | solid,
     nullptr, nullptr, nullptr, nullptr, nullptr, "mmcblk0"},
    // Virtio: internal on a bus the table does not name; no content at all, so nothing to mount yet.
    {"virtio_disk", "vda", "Virtio Media", 0x80000001, "Unknown", 274877906944, 512,
     diskArb | writable | whole | leaf | noFileSystem | noContent, nullptr, nullptr, "1016634511960802", "1016634511960802", nullptr, nullptr},
    // Loop devices: disk images, ejectable; an image whose file name begins with "." is hidden, and
    // a read-only one is barred from probing.
    {"loop_images", "loop3", "Disk Image Media", 0x2004, "Disk Image", 67108864, 512,
     diskArb | writable | ejectable | whole | noFileSystem, nullptr, nullptr, nullptr, nullptr, "/srv/images/Recovery Disk.img", nullptr},
    {"loop_images", "loop3p1", "Recovery HD", 0x2004, "Disk Image", 67067904, 512,
     diskArb | writable | ejectable | leaf | noFileSystem, nullptr, nullptr, nullptr, nullptr, nullptr, "loop3"},
    {"loop_images", "loop4", "Disk Image Media", 0x2004, "Disk Image", 10485760, 4096,
     diskArb | ejectable | whole | leaf | noFileSystem | hidden | barred | noContent, nullptr, nullptr, nullptr, nullptr,
     "/home/ada/.cache/.scratch.img", nullptr},
    // zram: a RAM disk, attached virtually.
    {"zram", "zram1", "RAM Media", 0x80004, "RAM", 1073741824, 4096,
     diskArb | writable | ejectable | whole | leaf | noFileSystem | noContent, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    // md and dm: RAID sets, on the RAID bus and virtual whatever the walk would find.
    {"md_array", "dm-0", "RAID Media", 0x10004, "RAID", 1073741824, 512,
     diskArb | writable | ejectable | whole | leaf | noFileSystem | raidSet | noContent, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"md_array", "md0", "RAID Media", 0x10004, "RAID", 2145386496, 512,
     diskArb | writable | ejectable | whole | leaf | noFileSystem | raidSet | noContent, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"md_array", "vdb", "Virtio Media", 0x80000001, "Unknown", 2147483648, 512,
     diskArb | writable | whole | leaf | noFileSystem | noContent, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    // Behind a Thunderbolt port: external, so ejectable.
    {"other_buses", "nvme1n1", "Tessel Portable X2 Media", 0x20002, "Thunderbolt", 2000398934016, 512,
     diskArb | writable | ejectable | whole | leaf | noFileSystem | solid | noContent, nullptr, "Tessel Portable X2",
     "Tessel Portable X2TPX2000777", "TPX2000777", nullptr, nullptr},
    {"other_buses", "nvme2n1", "Tessel NV5 2TB Media", 0x200001, "PCI-Express", 2000398934016, 4096,
     diskArb | writable | whole | leaf | noFileSystem | solid | noContent, nullptr, "Tessel NV5 2TB", "Tessel NV5 2TBTSL5002222",
     "TSL5002222", nullptr, nullptr},
    // A device without a serial number has no serial numbers at all.
    {"other_buses", "sdc", "HS4000 Media", 0x1001, "SCSI", 4000787030016, 512,
     diskArb | writable | whole | leaf | noFileSystem | noContent, "HALDEN", "HS4000", nullptr, nullptr, nullptr, nullptr},
    {"other_buses", "sdd", "FireBox Media", 0x402, "FireWire", 500107862016, 512,
     diskArb | writable | ejectable | whole | leaf | noFileSystem | noContent, "Corvid", "FireBox", nullptr, nullptr, nullptr, nullptr},
    {"other_buses", "sde", "UW9100 Media", 0x1001, "SCSI", 9105018880, 512,
     diskArb | whole | leaf | noFileSystem | barred | noContent, "HALDEN", "UW9100", nullptr, nullptr, nullptr, nullptr},
};

// FixtureTreeTest is already a test fixture, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second ::testing::Test base.
class RegistryMediumRow : public FixtureTreeTest, public ::testing::WithParamInterface<MediumRow> {};

TEST_P(RegistryMediumRow, IsWhatKVMediaReports) {
  const MediumRow& row = GetParam();
  // Media are made for the whole tree, not just for this row's device, so that a partition's
  // parent can be looked up as well.
  makeMedia(row.tree);
  std::shared_ptr<KVMedia> media = controller()->mediaWithBSDName(row.bsd);
  // Stops the row here, since everything below dereferences the medium.
  ASSERT_NE(media, nullptr);

  EXPECT_EQ(media->ioRegistryName(), opt(row.registryName));
  // Joining the two parts gives back the word in the table, as bus and type occupy different bits.
  EXPECT_EQ(media->transportBus() | media->transportType(), row.transport) << std::hex << media->transportBus();
  EXPECT_EQ(media->transportName(), row.transportName);
  EXPECT_EQ(media->size(), row.size);
  EXPECT_EQ(media->blockSize(), row.blockSize);
  EXPECT_EQ(KVMediaTesting::attributes(*media), row.attributes) << std::hex << KVMediaTesting::attributes(*media);
  EXPECT_EQ(media->vendorName(), opt(row.vendor));
  EXPECT_EQ(media->modelName(), opt(row.model));
  EXPECT_EQ(storedText(*media, KVMediaSerialNumberKey), opt(row.serial));
  EXPECT_EQ(storedText(*media, KVMediaDeviceSerialNumberKey), opt(row.deviceSerial));
  EXPECT_EQ(media->virtualLocation(), opt(row.image));
  std::shared_ptr<KVMedia> parent = media->parent();
  EXPECT_EQ(parent ? std::optional<std::string>(parent->bsdName()) : std::nullopt, opt(row.parent));
  // Hidden media say so to user interfaces too.
  EXPECT_EQ(media->valueForUndefinedKey(KVMediaSuppressGUIKey).has_value(), (row.attributes & hidden) != 0);
  // No tree holds an optical disc, so every row expects none. The disc types have their own test
  // further down.
  EXPECT_EQ(media->opticalMediaType(), KVMediaOpticalTypeNone);
  // The medium keeps the registry's properties as they are.
  EXPECT_EQ(Value(KVMediaTesting::registryProperties(*media)),
            Value(tree_->registry->media_entry(row.bsd)->properties()));
}

INSTANTIATE_TEST_SUITE_P(Trees, RegistryMediumRow, ::testing::ValuesIn(mediumRows),
                         [](const ::testing::TestParamInfo<MediumRow>& info) {
                           // A row is identified by its tree and BSD name together. GoogleTest
                           // wants unique names of letters, digits and underscores, and a name
                           // such as "dm-0" has to be adapted to that.
                           return qmtest::test_name_of(std::string(info.param.tree) + "_" + info.param.bsd);
                         });

// Hand-made registries: a storage device, its driver and its disk, and the media made from them
// with a provider of the test's own.
class HandMadeRegistry : public MediaControllerTest {
 protected:
  // The test and the provider share one plane, so services that a test adds later are visible to
  // media that already exist.
  HandMadeRegistry() : plane_(std::make_shared<FakePlane>()), provider_(std::make_shared<FakeProvider>()) {
    provider_->setPlane(plane_);
  }

  // A whole disk named `name` (BSD name `bsd`) below a storage device with `device` properties.
  KVIOService addDisk(const std::string& bsd, const std::string& name, Dictionary device,
                      std::string_view diskClass = platform::iokit::class_media, Dictionary extra = {}) {
    // The chain runs from the storage device through the driver to the disk. Transport, vendor and
    // icon are put on the device, two levels above the disk, so a medium has to walk up to find
    // them.
    KVIOService storage = plane_->add(platform::iokit::class_storage_device, "device", std::move(device));
    KVIOService driver = plane_->add(platform::iokit::class_storage_driver, "IOBlockStorageDriver", {}, storage);
    Dictionary disk{{"BSD Name", bsd}, {"Whole", true}, {"Writable", true}, {"Size", 1 << 20}};
    // Applied after the defaults, so an extra entry with the same key, such as "Writable",
    // replaces the default.
    for (auto& [key, value] : extra) disk[key] = value;
    return plane_->add(diskClass, name, std::move(disk), driver);
  }
  KVIOService addPartition(const std::string& bsd, const KVIOService& parent) {
    // A null parent is allowed and makes a partition whose chain ends at once. All partitions are
    // named "Untitled" and carry no "Size".
    return plane_->add(platform::iokit::class_media, "Untitled", {{"BSD Name", bsd}, {"Whole", false}, {"Writable", true}}, parent);
  }
  // The medium of `service`, registered with the provider, its attributes read.
  std::shared_ptr<KVMedia> medium(const KVIOService& service, bool expectRead = true) {
    // The medium is registered with the provider before its attributes are read, and parents are
    // found among registered media. A test therefore calls this for the disk before its partition.
    auto media = KVMedia::initWithIORegProperties(service->properties(), provider_);
    provider_->add(media);
    links_.undoLinkOf(media);
    // A failed expectation does not stop the helper: the medium is returned in either case, so a
    // test can examine one whose reading was meant to fail.
    EXPECT_EQ(media->updateAttributesFromIOService(service), expectRead) << service->name();
    return media;
  }

  static Dictionary protocol(const char* interconnect, const char* location, Dictionary more = {}) {
    Dictionary pc = std::move(more);
    // A null argument leaves the key out altogether, which is how the tests build a registry that
    // does not say. Both keys are written over the entries taken from `more`.
    if (interconnect) pc["Physical Interconnect"] = interconnect;
    if (location) pc["Physical Interconnect Location"] = location;
    return Dictionary{{"Protocol Characteristics", Value(pc)}};
  }
  static Dictionary imageAt(const std::string& path) {
    return protocol("Virtual Interface", "File",
                    {{"Virtual Interface Location Path", Value(platform::Data(path.begin(), path.end()))}});
  }

  std::shared_ptr<FakePlane> plane_;
  std::shared_ptr<FakeProvider> provider_;
  TreeLinks links_;
};

TEST_F(HandMadeRegistry, DiskImagesAreHiddenByTheirFileNameAndTheirPartitionsWithThem) {
  struct Case {
    std::string path;
    std::optional<std::string> location;
    bool hidden;
  };
  // The third path is hidden although its file name does not begin with a dot, so the dot is not
  // the sole rule. The last one contains the bytes ff and fe, which UTF-8 never uses: it yields no
  // location and does not hide the medium.
  const Case cases[] = {
      {"/srv/images/Recovery.img", "/srv/images/Recovery.img", false},
      {"/home/ada/.hidden.img", "/home/ada/.hidden.img", true},
      {"/var/tmp/backupTargetTmp/disk.sparseimage", "/var/tmp/backupTargetTmp/disk.sparseimage", true},
      // Only the file's own name counts.
      {"/home/ada/.cache/visible.img", "/home/ada/.cache/visible.img", false},
      // A path that is no text is no location.
      {"/srv/\xff\xfe.img", std::nullopt, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Media are equal when their names are, and the cases share one provider and one plane, so
    // each needs a BSD name of its own.
    const std::string bsd = "loop" + std::to_string(n++);
    KVIOService disk = addDisk(bsd, "Disk Image Media", imageAt(c.path));
    KVIOService partition = addPartition(bsd + "p1", disk);
    // The disk goes first so that its partition finds it as parent below.
    std::shared_ptr<KVMedia> diskMedia = medium(disk);
    std::shared_ptr<KVMedia> partitionMedia = medium(partition);
    for (const auto& media : {diskMedia, partitionMedia}) {
      SCOPED_TRACE(media->bsdName() + " of " + c.path);
      // 0x2004 is the disk image bus 0x2000 with the virtual type 4. The partition gets the same
      // word from the device above it, and with it the ejectable state.
      EXPECT_EQ(media->transportBus() | media->transportType(), 0x2004u);
      EXPECT_EQ((KVMediaTesting::attributes(*media) & hidden) != 0, c.hidden);
      EXPECT_EQ(media->valueForUndefinedKey(KVMediaSuppressGUIKey).has_value(), c.hidden);
      EXPECT_TRUE(media->isEjectable());
    }
    EXPECT_EQ(diskMedia->virtualLocation(), c.location);
    // The hidden state passes down to the partition but the image path does not; code that needs
    // the file has to ask the parent.
    EXPECT_EQ(partitionMedia->virtualLocation(), std::nullopt);
    EXPECT_EQ(partitionMedia->parent(), diskMedia);
  }
}

TEST_F(HandMadeRegistry, VendorsAndNamesMarkTheirDevices) {
  constexpr uint64_t sparse = bit(23), maybeTargetMode = bit(24), targetMode = bit(25);
  struct Case {
    const char* name;
    const char* vendor;
    const char* mediumType;
    uint64_t bits;  // of sparse, maybeTargetMode, targetMode, solid, hidden
  };
  // Vendors match in either case but as a whole, so "AAPLX" marks nothing. The target mode name
  // also matches in lower case and needs no vendor; with the vendor "AAPL" both bits are set.
  // "SSD" in a name gives way to "Rotational" unless the name also says "OWC".
  const Case cases[] = {
      {"Array Media", "drobo", nullptr, sparse},
      {"Array Media", "DROBO", nullptr, sparse},
      {"Target Media", "AAPL", nullptr, maybeTargetMode},
      {"Target Media", "Apple", nullptr, maybeTargetMode},
      {"Target Media", "AAPLX", nullptr, 0},
      {"AAPL FireWire Target Media", "AAPL", nullptr, maybeTargetMode | targetMode},
      {"aapl firewire target media", nullptr, nullptr, targetMode},
      // A name says solid state only when the device does not say what it is, or is of that maker.
      {"Fast SSD Media", nullptr, nullptr, solid},
      {"Fast SSD Media", nullptr, "Rotational", 0},
      {"OWC SSD Media", nullptr, "Rotational", solid},
      {"Spinner Media", nullptr, "Solid State", solid},
      {"Disc [write once] Media", nullptr, nullptr, hidden},
  };
  int n = 0;
  for (const Case& c : cases) {
    Dictionary dc;
    // A null leaves the key out instead of storing an empty text, because a missing medium type is
    // what lets the name decide.
    if (c.vendor) dc["Vendor Name"] = c.vendor;
    if (c.mediumType) dc["Medium Type"] = c.mediumType;
    Dictionary device = protocol("SATA", "Internal");
    device["Device Characteristics"] = dc;
    std::shared_ptr<KVMedia> media = medium(addDisk("sd" + std::to_string(n++), c.name, device));
    // Keeps the bits under test and drops those that these disks have anyway, such as writable and
    // whole, so the table can list just the marks.
    constexpr uint64_t watched = sparse | maybeTargetMode | targetMode | solid | hidden;
    EXPECT_EQ(KVMediaTesting::attributes(*media) & watched, c.bits) << c.name << " / " << (c.vendor ? c.vendor : "-");
  }
}

TEST_F(HandMadeRegistry, AnOpticalDiscIsNeverMediaWritable) {
  struct Case {
    const char* className;
    const char* type;
    uint64_t kindBit;
    uint32_t opticalType;
  };
  // The class decides the kind bit: 6 for a CD, 7 for DVD and BD alike. The type text decides the
  // number. An unrecognised text gives 0, while a disc with no "Type" at all reports
  // KVMediaOpticalTypeNone.
  const Case cases[] = {
      {"IODVDMedia", "DVD+RW", bit(7), 7},
      {"IOBDMedia", "BD-RE", bit(7), 11},
      {"IOCDMedia", "CD-R", bit(6), 1},
      {"IOCDMedia", nullptr, bit(6), KVMediaOpticalTypeNone},
      {"IODVDMedia", "Laser Disc", bit(7), 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    Dictionary extra;
    if (c.type) extra["Type"] = c.type;
    // addDisk sets "Writable" to true, so the checks below show that being optical overrides what
    // the registry says, even for rewritable discs.
    std::shared_ptr<KVMedia> media =
        medium(addDisk("sr" + std::to_string(n++), "Disc Media", protocol("ATAPI", "Internal"), c.className, extra));
    SCOPED_TRACE(c.className);
    const uint64_t flags = KVMediaTesting::attributes(*media);
    // Both kind bits are kept in the comparison, so a disc marked as both kinds would fail.
    EXPECT_EQ(flags & (bit(6) | bit(7)), c.kindBit);
    EXPECT_FALSE(media->isMediaWritable());
    EXPECT_TRUE(flags & barred);
    EXPECT_TRUE(media->isOptical());
    EXPECT_EQ(media->opticalMediaType(), c.opticalType);
  }
}

TEST_F(HandMadeRegistry, TheAttachmentIsInternalAndTheBusUnknownWhenTheRegistryDoesNotSay) {
  struct Case {
    Dictionary device;
    uint32_t transport;
  };
  // The unknown bus is 0x80000000 and internal is 1, so an empty device gives 0x80000001. With
  // "External" alone the type becomes 2, and USB without a location gives 0x800 | 1 = 0x801.
  // "Virtio" is stated but has no bus of its own, so it counts as unknown. SAS gives 0x1000, the
  // bus that the rows above name SCSI.
  const Case cases[] = {
      {{}, 0x80000001},
      {protocol(nullptr, "External"), 0x80000002},
      {protocol("USB", nullptr), 0x801},
      {protocol("Virtio", "Internal"), 0x80000001},
      // The entry's own words count when its protocol characteristics lack them.
      {{{"Physical Interconnect", "SAS"}, {"Physical Interconnect Location", "External"}}, 0x1002},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::shared_ptr<KVMedia> media = medium(addDisk("vd" + std::to_string(n++), "Some Media", c.device));
    EXPECT_EQ(media->transportBus() | media->transportType(), c.transport) << platform::describe(Value(c.device));
  }
}

TEST_F(HandMadeRegistry, ThePreferredNameIsTheRegistryNameAndIconsComeFromAbove) {
  // The preferred name sits on the storage device and replaces the disk's own "SD Card Media". It
  // must not reach the partition, which keeps "Untitled", whereas the icon does reach it.
  Dictionary device = protocol("Secure Digital", "Internal", {{"Preferred Name", "Front Card Slot"}});
  const Dictionary icon{{"CFBundleIdentifier", "com.example.storage"}, {"IOBundleResourceFile", "Card.icns"}};
  // The icon is copied in, so the original is still there to compare with after the device has
  // been handed on.
  device["IOMediaIcon"] = icon;
  KVIOService disk = addDisk("mmcblk1", "SD Card Media", device);
  std::shared_ptr<KVMedia> diskMedia = medium(disk);
  std::shared_ptr<KVMedia> partition = medium(addPartition("mmcblk1p1", disk));
  EXPECT_EQ(diskMedia->ioRegistryName(), "Front Card Slot");
  EXPECT_EQ(diskMedia->preferredName(), "Front Card Slot");
  EXPECT_EQ(diskMedia->iconDescription(), icon);
  EXPECT_EQ(partition->ioRegistryName(), "Untitled");
  EXPECT_EQ(partition->preferredName(), std::nullopt);
  EXPECT_EQ(partition->iconDescription(), icon);
}

TEST_F(HandMadeRegistry, ChainsOfParentsThatAreTooLongOrBroken) {
  // Capturing starts before the media are read, since the messages checked at the end are written
  // during those reads.
  qmtest::RecordCapture records;
  // Eleven services between a partition and its disk: the search gives up, and the partition is
  // read as a medium of its own, from the device above it.
  KVIOService disk = addDisk("sdx", "Deep Media", protocol("SATA", "Internal"));
  KVIOService between = disk;
  // Each new service becomes the child of the one before. Seen from the partition, the eleven
  // levels come first and the disk is the twelfth ancestor, past the limit of the parent search.
  for (int i = 0; i < 11; ++i) between = plane_->add(platform::iokit::class_service, "level", {}, between);
  std::shared_ptr<KVMedia> deep = medium(addPartition("sdx1", between));
  EXPECT_EQ(deep->parent(), nullptr);
  // 0x4001 is SATA, internal, found on the storage device even further up. The limit on the search
  // for a parent medium therefore does not cut off the search for the transport.
  EXPECT_EQ(deep->transportBus() | deep->transportType(), 0x4001u);

  // A partition whose chain ends before any medium has lost its device: nothing changes.
  std::shared_ptr<KVMedia> orphan = medium(addPartition("sdy1", nullptr), false);
  EXPECT_EQ(orphan->ioRegistryName(), std::nullopt);
  // The word stays at 0, which differs from the 0x80000001 of a device that was read but did not
  // name its bus.
  EXPECT_EQ(orphan->transportBus() | orphan->transportType(), 0u);
  // A null service is refused with false as well, so callers may pass on the result of a lookup
  // that found nothing.
  EXPECT_FALSE(orphan->updateAttributesFromIOService(nullptr));

  const std::vector<std::string> texts = records.texts();
  auto has = [&](const std::string& text) { return std::find(texts.begin(), texts.end(), text) != texts.end(); };
  // Whole texts are compared. The two messages differ in their reason: the first search ran into
  // its limit, the second got an error code when it asked for the next parent.
  EXPECT_TRUE(has("KVMedia: IORegistryEntryGetParentEntry (" + deep->description() + ") error: max iterations exceeded"));
  EXPECT_TRUE(has("KVMedia: IORegistryEntryGetParentEntry (" + orphan->description() + ") error: 0xE00002C0"));
}

TEST_F(HandMadeRegistry, AMediumThatMovesLeavesItsOldParent) {
  KVIOService first = addDisk("sdp", "First Media", protocol("USB", "External"));
  KVIOService second = addDisk("sdq", "Second Media", protocol("SATA", "Internal"));
  // Both disks are registered before the partition is read, so the old and the new parent already
  // exist as media and none has to be made during the move.
  std::shared_ptr<KVMedia> firstMedia = medium(first), secondMedia = medium(second);
  std::shared_ptr<KVMedia> partition = medium(addPartition("sdp1", first));
  ASSERT_EQ(firstMedia->childCount(), 1u);

  // Starts after the setup, so that the first record below belongs to the move and not to the
  // making of the media.
  qmtest::RecordCapture records;
  // The same medium is read again from a new service that has the same BSD name but lies below the
  // second disk. This is how a medium changes its parent; no new medium is made.
  ASSERT_TRUE(partition->updateAttributesFromIOService(addPartition("sdp1", second)));
  EXPECT_EQ(partition->parent(), secondMedia);
  // Both ends of the link are checked. A child left in the old list would appear under two
  // parents.
  EXPECT_EQ(firstMedia->childCount(), 0u);
  EXPECT_EQ(namesOf(secondMedia->children().value_or(KVMediaList())), std::vector<std::string>{"sdp1"});
  // The transport is read again with the move: 0x4001 for SATA replaces the USB word of the first
  // disk.
  EXPECT_EQ(partition->transportBus() | partition->transportType(), 0x4001u);
  // front() also fixes the order: the removal from the old parent is recorded before anything else
  // that the move records.
  EXPECT_EQ(records.texts().front(),
            "'" + partition->description() + "' removing self from parent '" + firstMedia->description() + "'");
}

TEST_F(FixtureTreeTest, AParentIsMadeAndAnnouncedBeforeItsChild) {
  // The partition comes first.
  qmtest::SysfsFixtureRegistry tree("usb_stick");
  KVMediaControllerEnvironment env = environment();
  env.ioServicePlane = std::make_shared<KVRegistryServicePlane>(tree.registry);
  // The environment with this tree's plane is set before controller() is called, so that the
  // controller works on this registry.
  KVMediaController::setEnvironmentForTesting(env);
  // Made before the media, so that it sees the notification of the parent too.
  NotificationRecorder recorder;
  std::shared_ptr<KVMediaController> c = controller();
  platform::iokit::Entry sdb2 = tree.registry->media_entry("sdb2");
  // Asks for the partition alone. Its disk is not known yet, so the controller has to make that
  // medium on the way.
  std::shared_ptr<KVMedia> partition = c->createMediaWithIOService(sdb2, sdb2->properties());
  ASSERT_NE(partition, nullptr);
  std::shared_ptr<KVMedia> disk = c->mediaWithBSDName("sdb");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(partition->parent(), disk);
  // Two media, the partition and its disk. The sibling sdb1 is not made along with them.
  EXPECT_EQ(c->mediaCount(), 2u);
  // The recorder is read after the main loop has run, when the notifications have been delivered.
  runMainLoop(1);
  std::vector<std::string> appeared;
  for (const std::string& line : recorder.summary())
    if (line.rfind(std::string(KVMediaNotificationAppeared), 0) == 0) appeared.push_back(line);
  // The disk comes first although the partition was asked for, so an observer that hears of a
  // child can already know its parent. Other kinds of notification were filtered out by their
  // prefix.
  EXPECT_EQ(appeared, (std::vector<std::string>{"KVMediaNotificationAppeared sdb", "KVMediaNotificationAppeared sdb2"}));
}

TEST_F(FixtureTreeTest, ServicesOfAMediumAreFoundInItsRegistry) {
  makeMedia("sata_disk");
  std::shared_ptr<KVMediaController> c = controller();
  std::shared_ptr<KVMedia> sda5 = c->mediaWithBSDName("sda5");
  ASSERT_NE(sda5, nullptr);
  ASSERT_NE(sda5->copyIOService(), nullptr);
  EXPECT_EQ(sda5->copyIOService()->kernel_name(), "sda5");
  KVIOService statistics = sda5->copyIOStatisticsProvider();
  ASSERT_NE(statistics, nullptr);
  // The partition has no statistics of its own; the search climbs past sda to the driver. The
  // SMART service below is higher still, the device with the address "2:0:0:0".
  EXPECT_EQ(statistics->class_name(), platform::iokit::class_storage_driver);
  KVIOService smart = sda5->copySMARTIOService();
  ASSERT_NE(smart, nullptr);
  EXPECT_EQ(smart->name(), "2:0:0:0");

  // Starts at a value other than success, so the check below proves that the call writes the
  // result.
  uint32_t error = 1;
  // The search begins above the given service: sda5 is itself a medium, yet the answer is sda.
  EXPECT_EQ(sda5->copyParentForIOService(sda5->copyIOService(), "IOMedia", &error)->kernel_name(), "sda");
  EXPECT_EQ(error, KVIOReturnSuccess);
  // A SATA chain has no USB device, so the climb ends with null and an error code, not with the
  // last service it reached.
  EXPECT_EQ(sda5->copyParentForIOService(sda5->copyIOService(), "IOUSBDevice", &error), nullptr);
  EXPECT_EQ(error, KVIOReturnNoDevice);
  // The name "sdz" is not in this registry; the lookup gives null even though the medium and its
  // controller exist.
  EXPECT_EQ(KVMediaTesting::make("sdz", c)->copyIOService(), nullptr);
}

}  // namespace
