// scripts/tally-tests, which ends scripts/test: what each tier did, read from CTest's JUnit
// reports, and under CI a failure for any test that did nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/command.h"
#include "tests/support/environment.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

enum class Outcome { passed, failed, skipped, could_not_start };

struct RecordedTest {
  std::string name;
  std::string label;
  Outcome outcome;
  std::string output;  // what the test printed
};

// A CTest run as --output-junit and --show-only=json-v1 write it: PREFIX.xml and PREFIX.json.
void write_run(const std::string& prefix, const std::vector<RecordedTest>& tests) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"(empty)\">\n";
  std::string json = R"({"kind": "ctestInfo", "tests": [)";
  for (const RecordedTest& t : tests) {
    const char* status = t.outcome == Outcome::passed ? "run" : t.outcome == Outcome::failed ? "fail" : "notrun";
    xml += "<testcase name=\"" + t.name + "\" classname=\"" + t.name + "\" status=\"" + status + "\">\n";
    if (t.outcome == Outcome::skipped) xml += "<skipped message=\"SKIP_REGULAR_EXPRESSION_MATCHED\"/>\n";
    if (t.outcome == Outcome::failed) xml += "<failure message=\"Failed\"/>\n";
    if (t.outcome == Outcome::could_not_start) xml += "<skipped message=\"Unable to find executable\"/>\n";
    xml += "<system-out>" + t.output + "</system-out>\n</testcase>\n";
    if (&t != &tests.front()) json += ", ";
    json += R"({"name": ")" + t.name + R"(", "properties": [{"name": "LABELS", "value": [")" + t.label + R"("]}]})";
  }
  write_file(prefix + ".xml", xml + "</testsuite>\n");
  write_file(prefix + ".json", json + "]}");
}

std::string skipped_for(const std::string& need) { return "x.cpp:9: Skipped\nneeds " + need + "\n[  SKIPPED ] T\n"; }
std::string failed_under_ci(const std::string& need) {
  return "x.cpp:9: Failure\nFailed\nneeds " + need + " (a missing prerequisite fails under CI)\n";
}

CommandResult tally(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {python_interpreter(), source_dir() + "/scripts/tally-tests", "--expect", "unit",
                                   "--expect", "device", "--expect", "vm"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv);
}

std::string last_line(const std::string& text) {
  std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

TEST(TallyTests, CountsEachTierAndNamesWhatIsMissing) {
  QM_REQUIRE_PROGRAM("python3");
  TempDir dir;
  write_run(dir.file("main"), {
      {"A.Passes", "unit", Outcome::passed, "[       OK ] A.Passes\n"},
      {"A.Needs7zz", "unit", Outcome::skipped, skipped_for("the program 7zz")},
      {"B.NeedsRoot", "device", Outcome::skipped, skipped_for("root")},
      {"B.AlsoNeeds7zz", "device", Outcome::skipped, skipped_for("the program 7zz")},
      {"B.Breaks", "device", Outcome::failed, "x.cpp:3: Failure\n"},
      {"B.Lost", "device", Outcome::could_not_start, ""},
      {"C.Odd", "unit", Outcome::skipped, "x.cpp:9: Skipped\nthe kernel said no\n"},
  });
  write_run(dir.file("asan"), {{"A.Passes", "unit", Outcome::passed, ""}});
  const std::vector<std::string> runs = {dir.file("main"), dir.file("vm-never-written"),
                                         dir.file("asan") + "= under sanitizers"};

  CommandResult here = tally(runs);
  EXPECT_EQ(here.status, 0) << here.err;
  EXPECT_NE(here.out.find("Missing prerequisites:\n  the program 7zz: 2 tests skipped, 0 failed\n"
                          "  root: 1 tests skipped, 0 failed\n"),
            std::string::npos)
      << here.out;
  EXPECT_NE(here.out.find("Skipped for other reasons:\n  the kernel said no: 1 tests\n"), std::string::npos) << here.out;
  // A test that could not start ran and failed; it was not skipped.
  EXPECT_EQ(last_line(here.out),
            "Tests: unit 1 ran, 2 skipped; device 2 ran (2 failed), 2 skipped; vm not run; "
            "unit under sanitizers 1 ran, 0 skipped");

  CommandResult ci = tally([&] {
    std::vector<std::string> arguments = runs;
    arguments.insert(arguments.begin(), "--ci");
    return arguments;
  }());
  EXPECT_EQ(ci.status, 1);
  EXPECT_NE(ci.out.find("4 skipped, nothing ran in vm"), std::string::npos) << ci.out;
  EXPECT_EQ(last_line(ci.out), last_line(here.out));
}

TEST(TallyTests, UnderCiOnlyAFullRunWithoutSkipsPasses) {
  QM_REQUIRE_PROGRAM("python3");
  TempDir dir;
  write_run(dir.file("failed"), {
      {"A.Needs7zz", "unit", Outcome::failed, failed_under_ci("the program 7zz")},
      {"B.Works", "device", Outcome::passed, ""},
      {"C.Works", "vm", Outcome::passed, ""},
  });
  CommandResult failed = tally({"--ci", dir.file("failed")});
  // The failure itself is scripts/test's to report; the tally names what was missing.
  EXPECT_EQ(failed.status, 0) << failed.out;
  EXPECT_NE(failed.out.find("  the program 7zz: 0 tests skipped, 1 failed\n"), std::string::npos) << failed.out;
  EXPECT_EQ(last_line(failed.out), "Tests: unit 1 ran (1 failed), 0 skipped; device 1 ran, 0 skipped; vm 1 ran, 0 skipped");

  write_run(dir.file("clean"), {
      {"A.Works", "unit", Outcome::passed, ""},
      {"B.Works", "device", Outcome::passed, ""},
      {"C.Works", "vm", Outcome::passed, ""},
  });
  CommandResult clean = tally({"--ci", dir.file("clean")});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_EQ(clean.out, "Tests: unit 1 ran, 0 skipped; device 1 ran, 0 skipped; vm 1 ran, 0 skipped\n");
}

}  // namespace
}  // namespace qmtest
