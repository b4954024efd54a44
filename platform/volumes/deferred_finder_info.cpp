/*
 * Keeps 32 bytes per item in a text file belonging to the mount's record, one line each of decimal
 * ID and hex digits. Writing checks the IDs, reads the whole file, merges the new entries and
 * replaces the file atomically. Reading parses the file afresh on each call, so nothing is cached
 * between calls, and answers only while the record is current.
 */
#include "platform/volumes/deferred_finder_info.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/bounded_file.h"

namespace platform::volumes {
namespace {

// A line per item: "ID HEX"; a volume holds at most 2^32 items, a record of a few is normal.
constexpr size_t max_file_size = 16 << 20;

std::map<uint32_t, finder_info_bytes> read_all(const std::string& file) {
  std::map<uint32_t, finder_info_bytes> entries;
  std::string text;
  if (!read_bounded_file(file, max_file_size, text)) return entries;
  std::istringstream lines(text);
  std::string id_text, hex;
  // A malformed line is skipped without losing the others; when an ID repeats, the later line
  // wins.
  while (lines >> id_text >> hex) {
    char* end = nullptr;
    unsigned long long id = std::strtoull(id_text.c_str(), &end, 10);
    // An ID too large for strtoull comes back as its maximum, so the range test rejects it too. 64
    // digits are two for each of the 32 bytes, which keeps the indexing below in bounds.
    if (*end != '\0' || id > 0xFFFFFFFFull || hex.size() != 64) continue;
    finder_info_bytes info{};
    bool valid = true;
    for (size_t i = 0; i < info.size() && valid; ++i) {
      // Digits 2i and 2i+1 make byte i: "4a" gives 0x4a, while "4g" stops at the g and drops the
      // line.
      char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
      unsigned long byte = std::strtoul(pair, &end, 16);
      valid = *end == '\0';
      info[i] = static_cast<uint8_t>(byte);
    }
    if (valid) entries[static_cast<uint32_t>(id)] = info;
  }
  return entries;
}

}  // namespace

bool defer_finder_info(const std::string& mount_point, uint64_t item_id, const finder_info_bytes& info,
                       volume_error& error, const std::string& record_dir) {
  return defer_finder_infos(mount_point, {{item_id, info}}, error, record_dir);
}

bool defer_finder_infos(const std::string& mount_point, const std::map<uint64_t, finder_info_bytes>& infos,
                        volume_error& error, const std::string& record_dir) {
  // Every ID is checked before the record is touched, so one bad ID means none of the batch is
  // kept.
  for (const auto& [item_id, info] : infos) {
    if (item_id == 0 || item_id > 0xFFFFFFFFull)
      return fail(error, EINVAL, "the item " + std::to_string(item_id) + " of " + mount_point + " is not a catalog item");
  }
  if (infos.empty()) return true;
  mount_record record(record_dir, mount_point);
  // Starting from the entries already kept preserves other items, since the write replaces the
  // whole file.
  std::map<uint32_t, finder_info_bytes> entries = read_all(record.deferred_finder_info_file());
  for (const auto& [item_id, info] : infos) entries[static_cast<uint32_t>(item_id)] = info;
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const auto& [id, bytes] : entries) {
    text += std::to_string(id) + " ";
    for (uint8_t b : bytes) {
      // High digit first, as read_all expects: 0x4a becomes "4a".
      text.push_back(digits[b >> 4]);
      text.push_back(digits[b & 15]);
    }
    text += "\n";
  }
  if (!write_file_atomically(record.deferred_finder_info_file(), text))
    return fail(error, errno, "cannot keep the file-manager information for " + mount_point + ": " + std::strerror(errno));
  return true;
}

std::optional<finder_info_bytes> find_deferred_finder_info(const std::string& mount_point, uint64_t item_id,
                                                           const std::string& record_dir) {
  const mount_record record(record_dir, mount_point);
  // The range test must precede the cast, which would turn 0x100000014 into item 20.
  if (item_id > 0xFFFFFFFFull || !record.current()) return std::nullopt;
  std::map<uint32_t, finder_info_bytes> entries = read_all(record.deferred_finder_info_file());
  auto it = entries.find(static_cast<uint32_t>(item_id));
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

std::vector<deferred_finder_info> deferred_finder_infos(const mount_record& record) {
  std::vector<deferred_finder_info> out;
  // What a mount of another boot left is nobody's to write now.
  if (!record.current()) return out;
  for (const auto& [id, info] : read_all(record.deferred_finder_info_file())) out.push_back({id, info});
  return out;
}

}  // namespace platform::volumes
