// Python 3's standard library as an oracle: a program run with `python3 -c`, fed on standard
// input and read back from standard output, both as UTF-8 whatever the locale.
#pragma once

#include <string>
#include <vector>

namespace qmtest {

// The system's interpreter (/usr/bin/python3, which scripts/install-deps installs), else the
// first "python3" on PATH: wrappers that PATH may put first (version managers) cost a second or
// more per start.
std::string python_interpreter();

// Runs `program` with `input` on its standard input; fails the current test (and returns what
// it printed) when Python is missing or the program fails.
std::string python(const std::string& program, const std::string& input = "");

// One record per line of `input` for `program` (fields separated by '\x1f'), one answer line per
// record back; a program prints lists with their items separated by '\x1f'.
std::vector<std::string> python_lines(const std::string& program, const std::vector<std::string>& records);

}  // namespace qmtest
