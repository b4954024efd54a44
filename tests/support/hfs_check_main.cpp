// hfs-check: checks an HFS+ volume in an image file or device and lists its problems.
// Exit status 0 when clean, 1 with problems, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/hfs_checker.h"

int main(int argc, char** argv) {
  qmtest::HfsCheckOptions options;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(argv[i + 1], &end, 0);
    if (!end || *end) break;
    if (!std::strcmp(argv[i], "--offset")) options.offset = v;
    else if (!std::strcmp(argv[i], "--size")) options.size = v;
    else break;
  }
  if (i + 1 != argc) {
    std::fputs("usage: hfs-check [--offset BYTES] [--size BYTES] IMAGE\n", stderr);
    return 2;
  }
  auto problems = qmtest::check_hfsplus(argv[i], options);
  std::fputs(qmtest::describe(problems).c_str(), stdout);
  return problems.empty() ? 0 : 1;
}
