#include "tool/log_partitions.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "storage/partition_maps.h"

namespace {

// The usual notation of a GUID stored with its first three fields little-endian.
std::string guid_text(const KV::uuid_bytes& b) {
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// One entry of a map as it is logged.
struct LoggedEntry {
  std::optional<std::string> name;  // MBR entries have none
  unsigned long long start = 0;
  unsigned long long size = 0;
  std::string type;
};

// "<kind> entries: <n>", then per entry "<kind> <i>[: <name>]" one level deeper and its start,
// size and type one level deeper again.
void log_entries(LogContext* context, const char* kind, const std::vector<LoggedEntry>& entries) {
  LogContext::print(context, 3, "%s entries: %u", kind, static_cast<unsigned>(entries.size()));
  DeeperIndent list(context);
  for (size_t i = 0; i < entries.size(); ++i) {
    const LoggedEntry& e = entries[i];
    if (e.name) {
      LogContext::print(context, 3, "%s %u: %s", kind, static_cast<unsigned>(i), e.name->c_str());
    } else {
      LogContext::print(context, 3, "%s %u", kind, static_cast<unsigned>(i));
    }
    DeeperIndent fields(context);
    LogContext::print(context, 3, "start_lba: %llu", e.start);
    LogContext::print(context, 3, "size_lba: %llu", e.size);
    LogContext::print(context, 3, "type: %s", e.type.c_str());
  }
}

std::vector<LoggedEntry> entries_of(const GPTPartitionMap& map) {
  std::vector<LoggedEntry> entries;
  for (const GPTPartition& p : map.primary)
    entries.push_back({p.name, p.firstLBA, p.lastLBA - p.firstLBA + 1, guid_text(p.typeGUID)});
  return entries;
}

std::vector<LoggedEntry> entries_of(const MBRPartitionMap& map) {
  std::vector<LoggedEntry> entries;
  for (const MBRPartition& p : map.partitions) entries.push_back({std::nullopt, p.startSector, p.sectorCount, std::to_string(p.type)});
  return entries;
}

std::vector<LoggedEntry> entries_of(const APMPartitionMap& map) {
  std::vector<LoggedEntry> entries;
  for (const APMPartition& p : map.partitions) entries.push_back({p.name, p.startBlock, p.blockCount, p.type});
  return entries;
}

}  // namespace

void log_partitions(LogContext* context, std::shared_ptr<KV::ByteStream> stream) {
  LogScope scope(context, "partitions");
  // A GPT disk also carries a valid MBR (its protective one), so the GPT is asked first.
  if (GPTPartitionMap gpt(stream); gpt.valid) {
    log_entries(context, "gpt", entries_of(gpt));
  } else if (MBRPartitionMap mbr(stream); mbr.valid) {
    log_entries(context, "mbr", entries_of(mbr));
  } else if (APMPartitionMap apm(stream); apm.valid) {
    log_entries(context, "apm", entries_of(apm));
  } else {
    LogContext::print(context, 3, "%s", "partition map invalid");
  }
}
