// The arguments of "partitionDisk": DISK COUNT SCHEME, then FORMAT NAME SIZE for each of COUNT
// volumes. Sizes are in decimal units, as drive makers count them ("3GB" is 3 x 10^9 bytes,
// "1.5T" 1.5 x 10^12), or "R" for the rest of the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace diskutil {

enum class volume_format {
  hfs_plus,            // "hfs+": HFS+ without a journal
  journaled_hfs_plus,  // "jhfs+"
};

struct partition_size {
  bool rest = false;   // "R": what the other partitions leave
  uint64_t bytes = 0;
};

struct volume_request {
  volume_format format = volume_format::hfs_plus;
  std::string name;
  partition_size size;
};

struct partition_request {
  std::string disk;
  std::vector<volume_request> volumes;
};

// "3GB" -> 3000000000 bytes, "R" -> the rest; nothing for text that is not a size. Units B, K,
// M, G, T (powers of 1000), with or without a final "B", in either case; a decimal fraction is
// allowed ("1.5G"); what falls below one byte is dropped.
std::optional<partition_size> parse_partition_size(const std::string& text);

// The format of a format argument ("hfs+", "jhfs+", in either case); nothing for another.
std::optional<volume_format> parse_volume_format(const std::string& text);

// Reads the arguments after the verb. False with a message for people when they are not a
// request this program can carry out (wrong count, a scheme other than GPT, an unknown format, a
// bad size, an empty name, more than one "R").
bool parse_partition_request(const std::vector<std::string>& arguments, partition_request& out, std::string& error);

}  // namespace diskutil
