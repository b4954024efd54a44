// make-recovery-image: writes a recovery system image (a recovery system tree in a journaled
// HFS+ volume, in a GUID partition table, as UDIF with zlib chunks) for the demo and by hand.
#include <getopt.h>

#include <cstdio>
#include <exception>
#include <string>

#include "programs/byte_count.h"
#include "tests/support/recovery_image.h"

namespace {

// Goes to stdout with status 0 for --help and to stderr after a usage error, so a change to the
// options in main needs its line here too.
const char kUsage[] =
    "usage: make-recovery-image [options] OUT.dmg\n"
    "  --size BYTES        the disk inside the image (default 32M; K, M, G: powers of 1024)\n"
    "  --name NAME         the volume's name (default \"Recovery System\")\n"
    "  --block-size BYTES  the volume's allocation block size (default 4096)\n"
    "  --utilities-only    a newer system: the Utilities applications, no etc/rc.install\n"
    "  --rc-install-only   an older system: etc/rc.install, no Utilities application\n"
    "  --payload FILE      FILE copied in as System/Library/Payload/<its name> (bulk for benchmarks)\n";

// Returns 2 for main to pass on as the exit status, which sets a bad command line apart from a
// failure to make the image (1).
int usage_error(const std::string& message) {
  std::fprintf(stderr, "make-recovery-image: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The values start above any character, so they cannot collide with the '?' that getopt_long
  // returns for an unknown option or a missing argument; that one ends in the default case.
  enum { kSize = 256, kName, kBlockSize, kUtilitiesOnly, kRcInstallOnly, kPayload, kHelp };
  const option options[] = {{"size", required_argument, nullptr, kSize},
                            {"name", required_argument, nullptr, kName},
                            {"block-size", required_argument, nullptr, kBlockSize},
                            {"utilities-only", no_argument, nullptr, kUtilitiesOnly},
                            {"rc-install-only", no_argument, nullptr, kRcInstallOnly},
                            {"payload", required_argument, nullptr, kPayload},
                            {"help", no_argument, nullptr, kHelp},
                            {nullptr, 0, nullptr, 0}};
  qmtest::RecoveryImageOptions layout;
  bool utilities_only = false, rc_install_only = false;
  uint64_t value = 0;
  for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    switch (c) {
      case kSize:
        // A disk is made of whole 512-byte sectors: 1024 passes, while 1000 leaves a remainder of
        // 488 and is refused.
        if (!parse_byte_count(optarg, value) || value % 512 != 0) return usage_error("bad --size (whole sectors)");
        layout.disk_size = value;
        break;
      case kName: layout.volume_name = optarg; break;
      case kBlockSize:
        // The limit of 65536 also keeps the cast to 32 bits lossless.
        if (!parse_byte_count(optarg, value) || value > 65536) return usage_error("bad --block-size");
        layout.block_size = static_cast<uint32_t>(value);
        break;
      case kUtilitiesOnly: utilities_only = true; break;
      case kRcInstallOnly: rc_install_only = true; break;
      case kPayload: layout.payload = optarg; break;
      case kHelp: std::fputs(kUsage, stdout); return 0;
      default: return usage_error("unknown option");
    }
  }
  // Checked after the loop, so the order of the two options does not matter. Together they would
  // empty the startup script and drop both applications, leaving a tree of neither kind.
  if (utilities_only && rc_install_only) return usage_error("--utilities-only and --rc-install-only exclude each other");
  // getopt_long has moved the operands behind the options, so argv[optind] is OUT.dmg once exactly
  // one is left.
  if (argc - optind != 1) return usage_error("expected OUT.dmg");
  if (utilities_only) layout.tree.startup_script.clear();
  if (rc_install_only) layout.tree.macos_utilities = layout.tree.osx_utilities = false;

  const std::string out = argv[optind];
  try {
    qmtest::RecoveryImage made = qmtest::make_recovery_image(out, layout);
    std::printf("%s: disk of %llu bytes, HFS+ partition at byte %llu of %llu bytes, image of %llu bytes\n", out.c_str(),
                (unsigned long long)made.disk_size, (unsigned long long)made.partition_offset,
                (unsigned long long)made.partition_size, (unsigned long long)made.file_size);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-recovery-image: %s\n", e.what());
    return 1;
  }
  return 0;
}
