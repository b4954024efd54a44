/*
 * Turns one interconnect or location word into its transport bits by searching a fixed table from
 * the top. The match is exact, including case and blanks, and a word outside the table gives
 * nothing rather than bus_unknown.
 */
#include "platform/iokit/transport.h"

#include <utility>

namespace platform::iokit {

std::optional<uint32_t> interconnect_bits(std::string_view word) {
  // "SCSI Parallel Interface" and "SAS" share 0x1000, so bits cannot be turned back into a word.
  // "RAM" gives 0x80000 | 4 = 0x80004.
  static constexpr std::pair<std::string_view, uint32_t> table[] = {
      {"Internal", transport_internal},
      {"External", transport_external},
      {"Internal/External", transport_internal_external},
      {"File", transport_virtual},
      {"RAM", bus_ram | transport_virtual},
      {"ATA", bus_ata},
      {"ATAPI", bus_atapi},
      {"FireWire", bus_firewire},
      {"USB", bus_usb},
      {"SCSI Parallel Interface", bus_scsi},
      {"SAS", bus_scsi},
      {"Fibre Channel Interface", bus_fibre_channel},
      {"SATA", bus_sata},
      {"RAID", bus_raid},
      {"Thunderbolt", bus_thunderbolt},
      {"Secure Digital", bus_secure_digital},
      {"Virtual Interface", bus_virtual_interface},
      {"PCI", bus_pci},
      {"PCI-Express", bus_pci_express},
  };
  for (const auto& [name, bits] : table)
    if (name == word) return bits;
  return std::nullopt;
}

}  // namespace platform::iokit
