// The transport word of a medium: the low three bits say where the device is attached
// (internal, external, both, virtual), the other bits name one bus. Registry entries describe
// their attachment in words, under "Protocol Characteristics" ("Physical Interconnect" and
// "Physical Interconnect Location"); interconnect_bits turns those words into bits. A word that
// names bus and attachment together ("RAM") gives both.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::iokit {

// Attachment, the low three bits.
inline constexpr uint32_t transport_internal = 1;
inline constexpr uint32_t transport_external = 2;
inline constexpr uint32_t transport_internal_external = 3;
inline constexpr uint32_t transport_virtual = 4;
inline constexpr uint32_t transport_type_mask = 7;

// Buses, one bit each above the attachment.
inline constexpr uint32_t bus_ata = 0x100;
inline constexpr uint32_t bus_atapi = 0x200;
inline constexpr uint32_t bus_firewire = 0x400;
inline constexpr uint32_t bus_usb = 0x800;
inline constexpr uint32_t bus_scsi = 0x1000;  // parallel SCSI and SAS alike
inline constexpr uint32_t bus_virtual_interface = 0x2000;  // a disk image
inline constexpr uint32_t bus_sata = 0x4000;
inline constexpr uint32_t bus_fibre_channel = 0x8000;
inline constexpr uint32_t bus_raid = 0x10000;
inline constexpr uint32_t bus_thunderbolt = 0x20000;
inline constexpr uint32_t bus_secure_digital = 0x40000;
inline constexpr uint32_t bus_ram = 0x80000;
inline constexpr uint32_t bus_pci = 0x100000;
inline constexpr uint32_t bus_pci_express = 0x200000;
inline constexpr uint32_t bus_unknown = 0x80000000;

// The words of "Physical Interconnect" and "Physical Interconnect Location" that entries carry.
inline constexpr std::string_view interconnect_internal = "Internal";
inline constexpr std::string_view interconnect_external = "External";
inline constexpr std::string_view interconnect_file = "File";
inline constexpr std::string_view interconnect_ram = "RAM";
inline constexpr std::string_view interconnect_ata = "ATA";
inline constexpr std::string_view interconnect_firewire = "FireWire";
inline constexpr std::string_view interconnect_usb = "USB";
inline constexpr std::string_view interconnect_scsi = "SCSI Parallel Interface";
inline constexpr std::string_view interconnect_sas = "SAS";
inline constexpr std::string_view interconnect_sata = "SATA";
inline constexpr std::string_view interconnect_raid = "RAID";
inline constexpr std::string_view interconnect_thunderbolt = "Thunderbolt";
inline constexpr std::string_view interconnect_secure_digital = "Secure Digital";
inline constexpr std::string_view interconnect_virtual_interface = "Virtual Interface";
inline constexpr std::string_view interconnect_pci_express = "PCI-Express";
// Paravirtual disks: a bus of their own that the bus bits do not name, so it stays unknown.
inline constexpr std::string_view interconnect_virtio = "Virtio";

// The bits of an interconnect or location word; nothing for a word the table does not know.
std::optional<uint32_t> interconnect_bits(std::string_view word);

}  // namespace platform::iokit
