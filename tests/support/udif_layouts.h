// Block-table layouts like those the platform's imaging tool gives a disk, so that test images
// look like real ones: one table per structure of the partition map, per partition and per free
// stretch, with the names, IDs and partition numbers that real images carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/byte_source.h"
#include "tests/support/udif_writer.h"

namespace qmtest::udif {

// One table over the whole disk, as in the image of a bare volume: "whole disk (Apple_HFS : 0)".
std::vector<TableLayout> whole_disk_layout(uint64_t sectors, const std::string& content = "Apple_HFS");

// One table per structure of the disk's partition map (GPT, Apple partition map or MBR, in that
// order of preference): the map's own sectors, each partition, each stretch that no partition
// covers (" (Apple_Free : n)", free_space set). Tables are in disk order and cover every sector.
// nullopt when the disk has none of these maps.
std::optional<std::vector<TableLayout>> partition_layout(const ByteSource& disk);

}  // namespace qmtest::udif
