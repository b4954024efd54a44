// The file-manager information of catalog items (32 bytes per folder or file: type, creator,
// flags such as "has a custom icon"), written in place in their folder and file records. For
// information that could not be stored through the driver that had the volume mounted.
#pragma once

#include <array>
#include <cstdint>
#include <map>

struct HFSCatalog;

using HFSFinderInfo = std::array<uint8_t, 32>;

// Writes the information of every item of `infos` (by catalog node ID) into its record and
// writes each changed node back. 0; ENOENT when some ID has no folder or file record (the others
// are written); the errno of a failed walk or write.
int hfs_setFinderInfo(HFSCatalog* catalog, const std::map<uint32_t, HFSFinderInfo>& infos);
