// make-test-data: writes realistic, partly compressible disk content of a given size.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tests/support/byte_source.h"
#include "tests/support/realistic_data.h"
#include "programs/byte_count.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: make-test-data [--seed N] SIZE OUT\n"
               "Writes SIZE bytes (4096, 512K, 100M, 1G) of zero runs, text, records and random\n"
               "bytes to OUT; the same seed always gives the same bytes.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 1;
  int at = 1;
  // The option counts only as the first argument and with a value after it. For "--seed 7 4096
  // out", at moves from 1 to 3 and argc - at is 5 - 3 = 2.
  if (at + 1 < argc && std::strcmp(argv[at], "--seed") == 0) {
    // The seed goes through the same parser as SIZE, so it takes the same suffixes.
    if (!parse_byte_count(argv[at + 1], seed)) return usage();
    at += 2;
  }
  if (argc - at != 2) return usage();
  uint64_t size = 0;
  if (!parse_byte_count(argv[at], size)) return usage();
  try {
    qmtest::write_source_to_file(qmtest::RealisticData(size, seed), argv[at + 1]);
  } catch (const std::exception& e) {
    // Status 1 stands for a failure while writing, 2 for a bad command line.
    std::fprintf(stderr, "make-test-data: %s\n", e.what());
    return 1;
  }
  return 0;
}
