/*
 * Runs Python programs through the command runner and returns their standard output; python_lines
 * builds on python to pair records with answer lines. Failures are non-fatal expectations, so the
 * caller goes on with whatever was printed.
 */
#include "tests/support/python.h"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/command.h"

namespace qmtest {

std::string python_interpreter() {
  // Looked up once per process; later calls reuse the answer.
  static const std::string interpreter = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  return interpreter;
}

std::string python(const std::string& program, const std::string& input) {
  CommandOptions options;
  options.input = input;
  options.env = {"PYTHONIOENCODING=utf-8", "PYTHONUTF8=1"};
  CommandResult r = run({python_interpreter(), "-c", program}, options);
  EXPECT_EQ(r.status, 0) << "python3 failed:\n" << r.err;
  return r.out;
}

std::vector<std::string> python_lines(const std::string& program, const std::vector<std::string>& records) {
  std::string input;
  for (const std::string& record : records) input += record + "\n";
  std::istringstream out(python(program, input));
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), records.size()) << "python3 answered a different number of lines";
  // The expectation above does not stop the test, so missing answers become empty strings and
  // extra ones are dropped, which lets callers index by record.
  lines.resize(records.size());
  return lines;
}

}  // namespace qmtest
