// make-udif: writes a raw disk (a file, a block device or generated data) as a UDIF image.
#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "programs/byte_count.h"
#include "tests/support/byte_source.h"
#include "tests/support/realistic_data.h"
#include "tests/support/udif_layouts.h"
#include "tests/support/udif_writer.h"

namespace {

using namespace qmtest;
using namespace qmtest::udif;

const char kUsage[] =
    "usage: make-udif [options] RAW OUT\n"
    "       make-udif [options] --generate SIZE OUT\n"
    "Writes the disk RAW (a file or a block device) as the UDIF image OUT.\n"
    "  --types LIST        types of chunks with data, taken in turn (default zlib):\n"
    "                      zlib, bzip2, raw, zero, ignored, adc, lzfse, lzma or a number\n"
    "                      such as 0x80000008 (types it cannot encode store the raw bytes)\n"
    "  --zero TYPE         all-zero chunks: zero (default), ignored, or data (stored like others)\n"
    "  --keep-larger       keep compressed chunks that do not shrink (default: store them raw)\n"
    "  --chunk-sectors N   sectors per chunk (default 2048)\n"
    "  --level N           zlib level 1-9 (default 1); bzip2 block size 1-9 (default 9)\n"
    "  --tables MODE       whole: one table over the disk; partitions: one per partition,\n"
    "                      map structure and free stretch of a GPT, APM or MBR disk\n"
    "                      (default: partitions when the disk has such a map, else whole)\n"
    "  --table FIRST:COUNT[:NAME]  a table over these sectors (repeatable, in this order);\n"
    "                      sectors that no table covers are left out of the image\n"
    "  --relative-offsets  each table's chunk offsets count from its data offset\n"
    "  --generate SIZE     realistic, partly compressible data (SIZE: 4096, 512K, 100M, 1G)\n"
    "  --seed N            seed of --generate (default 1)\n"
    "  --threads N         compressing threads (default: one per core)\n"
    "  -q, --quiet         no summary line\n";

// Wraps the parser's out-parameter in an optional, so that callers can test for malformed text and
// for their own range in one condition. Counts of sectors, threads and levels pass through here as
// well as sizes, so they take the same suffixes.
std::optional<uint64_t> count_of(const std::string& text) {
  uint64_t value = 0;
  if (!parse_byte_count(text.c_str(), value)) return std::nullopt;
  return value;
}

// The status 2 marks a bad command line; failures while reading the disk or writing the image end
// with 1 in main.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "make-udif: %s\n%s", message.c_str(), kUsage);
  return 2;
}

// Read in both directions: parse_type looks up a name, type_name searches for a value. The --zero
// option also relies on the keys "zero" and "ignored" being present.
const std::map<std::string, uint32_t> kTypeNames = {
    {"zero", kZero}, {"raw", kRaw},     {"ignored", kIgnored}, {"adc", kAdc},         {"zlib", kZlib},
    {"bzip2", kBzip2}, {"lzfse", kLzfse}, {"lzma", kLzma},       {"comment", kComment}, {"end", kEnd}};

// Tries the names first, then a number. Base 0 lets stoull take decimal, 0x hexadecimal and
// leading-zero octal. The whole text must be used up, so "12x" fails with used = 2 of 3, and "-1"
// wraps to a 64-bit value above UINT32_MAX and fails too. Text without a number, or one too large
// for stoull, throws and also gives nullopt.
std::optional<uint32_t> parse_type(const std::string& text) {
  if (auto it = kTypeNames.find(text); it != kTypeNames.end()) return it->second;
  try {
    size_t used = 0;
    unsigned long long value = std::stoull(text, &used, 0);
    if (used == text.size() && value <= UINT32_MAX) return static_cast<uint32_t>(value);
  } catch (...) {
  }
  return std::nullopt;
}

// A type without a name comes back as eight hexadecimal digits, a form that parse_type accepts
// again. The text takes 10 characters and its terminator, which fits the 16 bytes.
std::string type_name(uint32_t type) {
  for (const auto& [name, value] : kTypeNames)
    if (value == type) return name;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", type);
  return text;
}

// Splits at commas and keeps order and duplicates, as the types are taken in turn: "zlib,zlib,raw"
// gives three entries. One bad name rejects the whole list.
std::optional<std::vector<uint32_t>> parse_types(const std::string& list) {
  std::vector<uint32_t> types;
  size_t at = 0;
  // The <= gives an empty last item its own round: after "zlib," at is 5, equal to the size, and
  // the empty name is refused. For "zlib,raw" at goes 0, 5, 9 and the loop ends.
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::optional<uint32_t> type = parse_type(list.substr(at, comma - at));
    if (!type) return std::nullopt;
    types.push_back(*type);
    at = comma + 1;
  }
  return types;
}

// Splits FIRST:COUNT[:NAME] at the first two colons, so a NAME may itself contain colons. The
// index is the table's position on the command line and becomes its id and descriptor.
std::optional<TableLayout> parse_table(const std::string& text, size_t index) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  size_t second = text.find(':', colon + 1);
  std::optional<uint64_t> first = count_of(text.substr(0, colon));
  // Without a second colon, second is npos and the length is huge, which substr cuts to the rest
  // of the text. In "64:100:x" the colons are at 2 and 6, so the length is 6 - 2 - 1 = 3.
  std::optional<uint64_t> count = count_of(text.substr(colon + 1, second - colon - 1));
  if (!first || !count) return std::nullopt;
  TableLayout t;
  t.first_sector = *first;
  t.sector_count = *count;
  t.name = second == std::string::npos ? "table (Apple_HFS : " + std::to_string(index) + ")" : text.substr(second + 1);
  t.id = static_cast<int>(index);
  t.descriptor = static_cast<uint32_t>(index);
  return t;
}

// Walks the tables that were really written, so the types shown are those the chunks ended up
// with, not those asked for with --types.
std::string summary(const std::string& out, const WrittenImage& image, double seconds) {
  std::map<uint32_t, size_t> per_type;
  size_t chunks = 0;
  // End records carry no disk data, so they are left out of both the total and the counts per
  // type.
  for (const BlockTable& t : image.tables)
    for (const ChunkRecord& c : t.chunks)
      if (c.type != kEnd) ++per_type[c.type], ++chunks;
  std::string kinds;
  for (const auto& [type, count] : per_type) kinds += (kinds.empty() ? "" : ", ") + type_name(type) + " " + std::to_string(count);
  char text[512];
  std::snprintf(text, sizeof text, "%s: %llu sectors, %zu tables, %zu chunks (%s), %llu bytes, %.1f s\n", out.c_str(),
                (unsigned long long)image.trailer.sector_count, image.tables.size(), chunks, kinds.c_str(),
                (unsigned long long)image.file_size, seconds);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // Starting at 1000 keeps the long options apart from the character 'q' and from the '?' that
  // getopt_long returns for errors.
  enum { kTypes = 1000, kZeroOpt, kKeepLarger, kChunkSectors, kLevel, kTablesOpt, kTable, kRelative, kGenerate,
         kSeed, kThreads, kQuiet, kHelp };
  const option options[] = {{"types", required_argument, nullptr, kTypes},
                            {"zero", required_argument, nullptr, kZeroOpt},
                            {"keep-larger", no_argument, nullptr, kKeepLarger},
                            {"chunk-sectors", required_argument, nullptr, kChunkSectors},
                            {"level", required_argument, nullptr, kLevel},
                            {"tables", required_argument, nullptr, kTablesOpt},
                            {"table", required_argument, nullptr, kTable},
                            {"relative-offsets", no_argument, nullptr, kRelative},
                            {"generate", required_argument, nullptr, kGenerate},
                            {"seed", required_argument, nullptr, kSeed},
                            {"threads", required_argument, nullptr, kThreads},
                            {"quiet", no_argument, nullptr, kQuiet},
                            {"help", no_argument, nullptr, kHelp},
                            {nullptr, 0, nullptr, 0}};
  BuildOptions build;
  // Empty means that --tables was not given: a partition map is used if there is one, and its
  // absence is no error.
  std::string tables_mode;
  std::vector<TableLayout> explicit_tables;
  bool relative = false, quiet = false;
  std::optional<uint64_t> generate;
  uint64_t seed = 1;
  std::optional<int> level;
  for (int c; (c = getopt_long(argc, argv, "q", options, nullptr)) != -1;) {
    // optarg is null for options without an argument, and a std::string must not be built from a
    // null pointer.
    std::string arg = optarg ? optarg : "";
    switch (c) {
      case kTypes: {
        auto types = parse_types(arg);
        if (!types) return usage_error("unknown chunk type in \"" + arg + "\"");
        build.encoding.data_types = *types;
        break;
      }
      case kZeroOpt:
        // An empty zero_type means no special treatment, so all-zero chunks take their turn among
        // the data types.
        if (arg == "data")
          build.encoding.zero_type.reset();
        else if (arg == "zero" || arg == "ignored")
          build.encoding.zero_type = kTypeNames.at(arg);
        else
          return usage_error("--zero takes zero, ignored or data");
        break;
      case kKeepLarger: build.encoding.raw_when_larger = false; break;
      case kChunkSectors: {
        auto n = count_of(arg);
        if (!n || *n == 0) return usage_error("bad --chunk-sectors");
        build.encoding.chunk_sectors = *n;
        break;
      }
      case kLevel: {
        auto n = count_of(arg);
        if (!n || *n < 1 || *n > 9) return usage_error("--level takes 1 to 9");
        level = static_cast<int>(*n);
        break;
      }
      case kTablesOpt:
        if (arg != "whole" && arg != "partitions") return usage_error("--tables takes whole or partitions");
        tables_mode = arg;
        break;
      case kTable: {
        // The number of tables so far serves as the index, so the first --table gets 0, the next
        // 1.
        auto t = parse_table(arg, explicit_tables.size());
        if (!t) return usage_error("bad --table \"" + arg + "\"");
        explicit_tables.push_back(*t);
        break;
      }
      case kRelative: relative = true; break;
      case kGenerate:
        // Whether this holds a value later decides both the source of the disk and the number of
        // operands expected.
        generate = count_of(arg);
        if (!generate) return usage_error("bad --generate size");
        break;
      case kSeed: {
        auto n = count_of(arg);
        if (!n) return usage_error("bad --seed");
        seed = *n;
        break;
      }
      case kThreads: {
        auto n = count_of(arg);
        if (!n || *n > 1024) return usage_error("bad --threads");
        build.threads = static_cast<unsigned>(*n);
        break;
      }
      case kQuiet:
      case 'q': quiet = true; break;
      case kHelp: std::fputs(kUsage, stdout); return 0;
      default: return usage_error("unknown option");
    }
  }
  // One option sets both libraries' levels. Without it neither field is touched, which keeps their
  // different defaults.
  if (level) build.encoding.zlib_level = build.encoding.bzip2_level = *level;
  int operands = argc - optind;
  if (operands != (generate ? 1 : 2)) return usage_error(generate ? "expected OUT" : "expected RAW and OUT");
  // The operands stand last after getopt_long, so this is OUT with or without a RAW before it.
  std::string out = argv[argc - 1];

  try {
    auto started = std::chrono::steady_clock::now();
    std::unique_ptr<ByteSource> disk;
    if (generate)
      disk = std::make_unique<RealisticData>(*generate, seed);
    else
      disk = std::make_unique<FileSource>(argv[optind]);
    // Rounds up, so that a last partial sector is still covered: one byte more than a whole number
    // of sectors adds one sector.
    uint64_t sectors = (disk->size() + kSectorSize - 1) / kSectorSize;

    // Tables given by hand win over --tables; the disk is searched for a partition map only when
    // there are none.
    std::vector<TableLayout> tables = explicit_tables;
    if (tables.empty()) {
      std::optional<std::vector<TableLayout>> partitions;
      if (tables_mode != "whole") partitions = partition_layout(*disk);
      // Only an explicit request for partitions makes a missing map an error; otherwise the whole
      // disk becomes the layout.
      if (tables_mode == "partitions" && !partitions) throw std::runtime_error("no GPT, APM or MBR on the disk");
      tables = partitions ? *partitions : whole_disk_layout(sectors);
    }
    // Set after the choice above, so that it reaches tables from the command line, a partition map
    // or the whole disk alike.
    for (TableLayout& t : tables) t.relative_offsets = relative;

    WrittenImage image = write_udif(*disk, tables, out, build);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!quiet) std::fputs(summary(out, image, seconds).c_str(), stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-udif: %s\n", e.what());
    return 1;
  }
  return 0;
}
