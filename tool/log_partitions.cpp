#include "tool/log_partitions.h"

#include <cstdio>
#include <string>

#include "storage/partition_maps.h"

namespace {

// One more level of indent for the lines written while it lives.
class DeeperIndent {
 public:
  explicit DeeperIndent(LogContext* context) : context_(context) {
    if (context_ != nullptr) ++context_->indent;
  }
  ~DeeperIndent() {
    if (context_ != nullptr) --context_->indent;
  }
  DeeperIndent(const DeeperIndent&) = delete;
  DeeperIndent& operator=(const DeeperIndent&) = delete;

 private:
  LogContext* context_;
};

// The usual notation of a GUID stored with its first three fields little-endian.
std::string guid_text(const KV::uuid_bytes& b) {
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

void log_gpt(LogContext* context, const GPTPartitionMap& map) {
  LogContext::print(context, 3, "gpt entries: %u", static_cast<unsigned>(map.primary.size()));
  DeeperIndent entries(context);
  for (size_t i = 0; i < map.primary.size(); ++i) {
    const GPTPartition& p = map.primary[i];
    LogContext::print(context, 3, "gpt %u: %s", static_cast<unsigned>(i), p.name.c_str());
    DeeperIndent fields(context);
    LogContext::print(context, 3, "start_lba: %llu", static_cast<unsigned long long>(p.firstLBA));
    LogContext::print(context, 3, "size_lba: %llu", static_cast<unsigned long long>(p.lastLBA - p.firstLBA + 1));
    LogContext::print(context, 3, "type: %s", guid_text(p.typeGUID).c_str());
  }
}

void log_mbr(LogContext* context, const MBRPartitionMap& map) {
  LogContext::print(context, 3, "mbr entries: %u", static_cast<unsigned>(map.partitions.size()));
  DeeperIndent entries(context);
  for (size_t i = 0; i < map.partitions.size(); ++i) {
    const MBRPartition& p = map.partitions[i];
    LogContext::print(context, 3, "mbr %u", static_cast<unsigned>(i));
    DeeperIndent fields(context);
    LogContext::print(context, 3, "start_lba: %u", p.startSector);
    LogContext::print(context, 3, "size_lba: %u", p.sectorCount);
    LogContext::print(context, 3, "type: %u", unsigned{p.type});
  }
}

void log_apm(LogContext* context, const APMPartitionMap& map) {
  LogContext::print(context, 3, "apm entries: %u", static_cast<unsigned>(map.partitions.size()));
  DeeperIndent entries(context);
  for (size_t i = 0; i < map.partitions.size(); ++i) {
    const APMPartition& p = map.partitions[i];
    LogContext::print(context, 3, "apm %u: %s", static_cast<unsigned>(i), p.name.c_str());
    DeeperIndent fields(context);
    LogContext::print(context, 3, "start_lba: %u", p.startBlock);
    LogContext::print(context, 3, "size_lba: %u", p.blockCount);
    LogContext::print(context, 3, "type: %s", p.type.c_str());
  }
}

}  // namespace

void log_partitions(LogContext* context, std::shared_ptr<KV::ByteStream> stream) {
  LogScope scope(context, "partitions");
  // A GPT disk also carries a valid MBR (its protective one), so the GPT is asked first.
  if (GPTPartitionMap gpt(stream); gpt.valid) {
    log_gpt(context, gpt);
  } else if (MBRPartitionMap mbr(stream); mbr.valid) {
    log_mbr(context, mbr);
  } else if (APMPartitionMap apm(stream); apm.valid) {
    log_apm(context, apm);
  } else {
    LogContext::print(context, 3, "%s", "partition map invalid");
  }
}
