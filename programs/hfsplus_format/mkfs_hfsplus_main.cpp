// mkfs-hfsplus: formats a file or block device as an HFS+ (or case-sensitive HFSX) volume,
// optionally filled from a host folder. Prints one line describing the volume on success.
#include <getopt.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "programs/byte_count.h"
#include "programs/hfsplus_format/hfsplus_format.h"

namespace {

const char kUsage[] =
    "usage: mkfs-hfsplus [options] TARGET\n"
    "  -n, --name NAME             volume name (default \"untitled\")\n"
    "  -s, --size BYTES            volume size (default: the target's size less the offset)\n"
    "  -o, --offset BYTES          where the volume starts in the target\n"
    "  -b, --block-size BYTES      allocation block size, 512 to 65536 (default 4096)\n"
    "  -j, --journaled             with an empty journal\n"
    "  -c, --case-sensitive        HFSX: names that differ in case are different names\n"
    "      --journal-size BYTES\n"
    "      --bitmap-capacity BYTES volume size the allocation file can describe\n"
    "      --allocation-extents N  split the allocation file into N extents (1 to 8)\n"
    "      --no-attributes         without an attributes B-tree\n"
    "      --catalog-node-size N   4096 or 8192 (default by volume size)\n"
    "      --catalog-size BYTES    minimum catalog file size\n"
    "  -i, --identifier HEX        64-bit volume identifier (16 hex digits)\n"
    "  -S, --source DIR            copy this folder tree into the volume\n"
    "      --open-folder PATH      folder of the source that opens at mount\n"
    "      --blessed-folder PATH   folder of the source that holds the system\n"
    "      --time UNIXSECONDS      date of everything created (default now)\n"
    "BYTES take the suffixes K, M, G and T (powers of 1024).\n";

}  // namespace

int main(int argc, char** argv) {
  // Options without a short letter start at 256, above the range of a char, so their values cannot
  // collide with the letters in the switch below.
  enum { kJournalSize = 256, kCapacity, kAllocExtents, kNoAttributes, kCatalogNode, kCatalogSize,
         kOpenFolder, kBlessedFolder, kTime };
  // A null third field makes getopt_long return the fourth, so long and short spellings reach the
  // same case. The all-zero entry ends the table.
  static const option longs[] = {
      {"name", required_argument, nullptr, 'n'},
      {"size", required_argument, nullptr, 's'},
      {"offset", required_argument, nullptr, 'o'},
      {"block-size", required_argument, nullptr, 'b'},
      {"journaled", no_argument, nullptr, 'j'},
      {"case-sensitive", no_argument, nullptr, 'c'},
      {"journal-size", required_argument, nullptr, kJournalSize},
      {"bitmap-capacity", required_argument, nullptr, kCapacity},
      {"allocation-extents", required_argument, nullptr, kAllocExtents},
      {"no-attributes", no_argument, nullptr, kNoAttributes},
      {"catalog-node-size", required_argument, nullptr, kCatalogNode},
      {"catalog-size", required_argument, nullptr, kCatalogSize},
      {"identifier", required_argument, nullptr, 'i'},
      {"source", required_argument, nullptr, 'S'},
      {"open-folder", required_argument, nullptr, kOpenFolder},
      {"blessed-folder", required_argument, nullptr, kBlessedFolder},
      {"time", required_argument, nullptr, kTime},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  hfsplus::FormatOptions o;
  int c;
  uint64_t v = 0;
  // Reads the global optarg, so it is only for options that take an argument. It returns the usage
  // exit status, which lets a case report and leave in one statement.
  auto bad = [&](const char* what) {
    std::fprintf(stderr, "mkfs-hfsplus: bad %s: %s\n%s", what, optarg, kUsage);
    return 2;
  };
  // A colon marks a letter that takes an argument and has to agree with the table above. A
  // repeated option overwrites its earlier value.
  while ((c = getopt_long(argc, argv, "n:s:o:b:jci:S:h", longs, nullptr)) != -1) {
    switch (c) {
      case 'n': o.volume_name = optarg; break;
      case 's': if (!parse_byte_count(optarg, o.size)) return bad("size"); break;
      case 'o': if (!parse_byte_count(optarg, o.offset)) return bad("offset"); break;
      case 'b':
        // The bound comes before the cast because 4G is 4294967296, which would narrow to 0.
        // Whether the size is a power of two is not tested here.
        if (!parse_byte_count(optarg, v) || v > 0xFFFFFFFFu) return bad("block size");
        o.block_size = static_cast<uint32_t>(v);
        break;
      case 'j': o.journaled = true; break;
      case 'c': o.case_sensitive = true; break;
      case kJournalSize: if (!parse_byte_count(optarg, o.journal_size)) return bad("journal size"); break;
      case kCapacity: if (!parse_byte_count(optarg, o.bitmap_capacity)) return bad("bitmap capacity"); break;
      case kAllocExtents:
        if (!parse_byte_count(optarg, v) || v > 8) return bad("extent count");
        o.allocation_extents = static_cast<unsigned>(v);
        break;
      case kNoAttributes: o.attributes_file = false; break;
      case kCatalogNode:
        // This bound keeps the narrowing lossless; it is wider than the two sizes the usage text
        // names.
        if (!parse_byte_count(optarg, v) || v > 65536) return bad("catalog node size");
        o.catalog_node_size = static_cast<uint32_t>(v);
        break;
      case kCatalogSize: if (!parse_byte_count(optarg, o.catalog_size)) return bad("catalog size"); break;
      case 'i': {
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success, so a stale value would
        // reject a good number.
        errno = 0;
        unsigned long long id = std::strtoull(optarg, &end, 16);
        // Refuses overflow, no digits, trailing characters and more than 16 characters, where a 0x
        // prefix counts too. The minus test is needed because strtoull accepts a sign and wraps:
        // -1 would become ffffffffffffffff.
        if (errno || end == optarg || *end || std::strlen(optarg) > 16 || optarg[0] == '-') return bad("identifier");
        // Assigning engages the optional, so an explicit identifier of 0 stays distinct from none
        // given.
        o.identifier = id;
        break;
      }
      case 'S': o.source = optarg; break;
      case kOpenFolder: o.open_folder = optarg; break;
      case kBlessedFolder: o.blessed_folder = optarg; break;
      case kTime: {
        char* end = nullptr;
        errno = 0;
        long long t = std::strtoll(optarg, &end, 10);
        // A minus sign is allowed here, unlike in the identifier: -1 means one second before 1970.
        if (errno || end == optarg || *end) return bad("time");
        o.time = t;
        break;
      }
      // Requested help is a success on stdout; an unknown option or a missing argument prints the
      // same text to stderr and exits with 2.
      case 'h': std::fputs(kUsage, stdout); return 0;
      default: std::fputs(kUsage, stderr); return 2;
    }
  }
  // After the loop optind is the index of the first operand, and exactly one must remain. For
  // "mkfs-hfsplus -s 1G disk.img" argc is 4 and optind is 3, so the test passes.
  if (optind + 1 != argc) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  o.target = argv[optind];
  hfsplus::FormatReport report;
  std::string error;
  bool ok = hfsplus::format_volume(o, report, error);
  // Printed before the result is tested, so skipped source items are listed even when formatting
  // fails.
  for (const auto& w : report.warnings) std::fprintf(stderr, "mkfs-hfsplus: %s\n", w.c_str());
  if (!ok) {
    std::fprintf(stderr, "mkfs-hfsplus: %s\n", error.c_str());
    // Status 1 means the formatting failed, 2 that the command line was wrong.
    return 1;
  }
  // The identifier comes from the report, not the options, because it is random when none was
  // given.
  std::printf("%s: %s volume \"%s\", %" PRIu32 " blocks of %" PRIu32 " bytes, %" PRIu32
              " free, identifier %016" PRIx64 "%s\n",
              o.target.c_str(), o.case_sensitive ? "HFSX" : "HFS+", o.volume_name.c_str(), report.total_blocks,
              report.block_size, report.free_blocks, report.identifier, o.journaled ? ", journaled" : "");
  return 0;
}
