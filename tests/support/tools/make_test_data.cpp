// make-test-data: writes realistic, partly compressible disk content of a given size.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tests/support/byte_source.h"
#include "tests/support/realistic_data.h"
#include "tests/support/tools/byte_count.h"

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
  if (at + 1 < argc && std::strcmp(argv[at], "--seed") == 0) {
    std::optional<uint64_t> value = qmtest::parse_byte_count(argv[at + 1]);
    if (!value) return usage();
    seed = *value;
    at += 2;
  }
  if (argc - at != 2) return usage();
  std::optional<uint64_t> size = qmtest::parse_byte_count(argv[at]);
  if (!size) return usage();
  try {
    qmtest::write_source_to_file(qmtest::RealisticData(*size, seed), argv[at + 1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-test-data: %s\n", e.what());
    return 1;
  }
  return 0;
}
