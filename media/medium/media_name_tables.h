// The fixed name tables of the framework: optical disc kinds, transports, file systems and APFS
// volume roles.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

using KVMediaNameToNumber = std::map<std::string, uint32_t, std::less<>>;
using KVMediaNumberToName = std::map<uint32_t, std::string>;

// Optical kinds as the device reports them, to their type codes ("BD-RE" 11, "HD DVD-R" 6).
KVMediaNameToNumber KVMediaMakeOpticalTypesByName();
// Type codes to the names users see (0x7fff "Unknown Optical Disc").
KVMediaNumberToName KVMediaMakeOpticalNamesByType();
// Interconnect and location names to transport bits ("USB" 0x800, "External" 2, "RAM" 0x80004).
KVMediaNameToNumber KVMediaMakeTransportsByName();

// The name of a transport bus value: values above 0x80000000 count as 0x80000000 ("Unknown");
// a value without a name also gives "Unknown", and is logged as a bug.
std::string KVMediaTransportName(uint32_t bus);

// The name of a file-system type code: codes of 0x8000 and more count as 0x7fff ("Unknown");
// nothing for any other code without a name (negative ones included).
std::optional<std::string> KVMediaFileSystemName(int32_t type);

// The attribute bits of a list of APFS volume roles: "PreBoot" and "Recovery" also mark the
// medium as holding no mountable file system; unknown roles give nothing.
uint64_t KVMediaAPFSRoleAttributes(const std::vector<std::string>& roles);
