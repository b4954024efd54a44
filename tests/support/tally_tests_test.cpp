// scripts/tally-tests, which ends scripts/test: what each tier did, read from CTest's JUnit
// reports, and under CI a failure for any test that did nothing.
#include <unistd.h>

#include <algorithm>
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
  std::string label;  // one label, or several separated by ';'
  Outcome outcome;
  std::string output;  // what the test printed
  std::string executable = "a_unit_tests";
};

// What a run's list holds beside its tests: the placeholder that CTest registers, with the
// executable's labels, for a selected executable that was not built.
struct NotBuilt {
  std::string executable;
  std::string label;
};

std::string json_labels(const std::string& labels) {
  std::string out;
  for (size_t start = 0; start <= labels.size();) {
    const size_t end = std::min(labels.find(';', start), labels.size());
    out += (out.empty() ? "\"" : ", \"") + labels.substr(start, end - start) + "\"";
    start = end + 1;
  }
  return "[" + out + "]";
}

// A built test executable without a single test: CTest has no entry for it, only the build's
// list of test executables names it.
struct WithoutTests {
  std::string executable;
  std::string labels;  // separated by ','
};

// A CTest run as --output-junit and --show-only=json-v1 write it: PREFIX.xml and PREFIX.json;
// beside them, as scripts/test keeps them, the expression that chose the run's labels
// (PREFIX.labels), the build's list of test executables (PREFIX.executables), which holds
// those of the tests and `without_tests`, and the list of every test of the build
// (PREFIX.all.json), here the run's own. Each test's command is its executable in PREFIX's
// folder, made there.
void write_run(const std::string& prefix, const std::vector<RecordedTest>& tests,
               const std::vector<NotBuilt>& not_built = {}, const std::vector<WithoutTests>& without_tests = {},
               const std::string& selection = ".") {
  const std::string folder = prefix.substr(0, prefix.rfind('/'));
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuite name=\"(empty)\">\n";
  std::vector<std::string> listed;
  std::string executables;
  auto list_executable = [&](const std::string& name, std::string labels) {
    std::replace(labels.begin(), labels.end(), ';', ',');
    const std::string line = name + "\t" + labels + "\n";
    if (executables.find(line) == std::string::npos) executables += line;
  };
  for (const WithoutTests& w : without_tests) list_executable(w.executable, w.labels);
  for (const RecordedTest& t : tests) {
    const char* status = t.outcome == Outcome::passed ? "run" : t.outcome == Outcome::failed ? "fail" : "notrun";
    xml += "<testcase name=\"" + t.name + "\" classname=\"" + t.name + "\" status=\"" + status + "\">\n";
    if (t.outcome == Outcome::skipped) xml += "<skipped message=\"SKIP_REGULAR_EXPRESSION_MATCHED\"/>\n";
    if (t.outcome == Outcome::failed) xml += "<failure message=\"Failed\"/>\n";
    if (t.outcome == Outcome::could_not_start) xml += "<skipped message=\"Unable to find executable\"/>\n";
    xml += "<system-out>" + t.output + "</system-out>\n</testcase>\n";
    const std::string executable = folder + "/" + t.executable;
    if (!path_exists(executable)) write_file(executable, "");
    list_executable(t.executable, t.label);
    listed.push_back(R"({"name": ")" + t.name + R"(", "command": [")" + executable + R"(", "--gtest_filter=)" +
                     t.name + R"("], "properties": [{"name": "LABELS", "value": )" + json_labels(t.label) + "}]}");
  }
  for (const NotBuilt& n : not_built) {
    // CTest runs the placeholder and cannot find it.
    xml += "<testcase name=\"" + n.executable + "_NOT_BUILT\" status=\"notrun\">\n"
           "<skipped message=\"Unable to find executable\"/>\n<system-out></system-out>\n</testcase>\n";
    listed.push_back(R"({"name": ")" + n.executable + R"(_NOT_BUILT", "properties": [{"name": "LABELS", "value": )" +
                     json_labels(n.label) + "}]}");
    list_executable(n.executable, n.label);
  }
  std::string json = R"({"kind": "ctestInfo", "tests": [)";
  for (size_t i = 0; i < listed.size(); ++i) json += (i ? ", " : "") + listed[i];
  write_file(prefix + ".xml", xml + "</testsuite>\n");
  write_file(prefix + ".json", json + "]}");
  write_file(prefix + ".all.json", json + "]}");
  write_file(prefix + ".labels", selection + "\n");
  write_file(prefix + ".executables", executables);
}

std::string skipped_for(const std::string& need) { return "x.cpp:9: Skipped\nneeds " + need + "\n[  SKIPPED ] T\n"; }
std::string failed_under_ci(const std::string& need) {
  return "x.cpp:9: Failure\nFailed\nneeds " + need + " (a missing prerequisite fails under CI)\n";
}

CommandResult tally(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& tiers = {"unit", "device", "vm"}) {
  std::vector<std::string> argv = {python_interpreter(), source_dir() + "/scripts/tally-tests"};
  for (const std::string& tier : tiers) argv.insert(argv.end(), {"--expect", tier});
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
      {"B.NeedsRoot", "device", Outcome::skipped, skipped_for("root"), "a_device_tests"},
      {"B.AlsoNeeds7zz", "device", Outcome::skipped, skipped_for("the program 7zz"), "a_device_tests"},
      {"B.Breaks", "device", Outcome::failed, "x.cpp:3: Failure\n", "a_device_tests"},
      {"B.Lost", "device", Outcome::could_not_start, "", "a_device_tests"},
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
  EXPECT_NE(here.out.find("Executables, main: a_device_tests 2 (2 skipped), a_unit_tests 1 (2 skipped)\n"
                          "Executables, under sanitizers: a_unit_tests 1\n"),
            std::string::npos)
      << here.out;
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
      {"B.Works", "device", Outcome::passed, "", "a_device_tests"},
      {"C.Works", "vm", Outcome::passed, "", "a_vm_tests"},
  });
  CommandResult clean = tally({"--ci", dir.file("clean")});
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_EQ(clean.out,
            "Executables, clean: a_device_tests 1, a_unit_tests 1, a_vm_tests 1\n"
            "Tests: unit 1 ran, 0 skipped; device 1 ran, 0 skipped; vm 1 ran, 0 skipped\n");
}

// A sanitizer stage runs what its labels select; an executable that it selects but did not build
// (left out of the build, or renamed there) or whose tests did not run fails the run under CI and
// is named, even while every tier ran something.
TEST(TallyTests, UnderCiEverySelectedExecutableMustHaveRun) {
  QM_REQUIRE_PROGRAM("python3");
  const std::vector<RecordedTest> ran = {
      {"Queue.RunsInOrder", "unit", Outcome::passed, "", "runtime_unit_tests"},
      {"Queue.Waits", "unit", Outcome::passed, "", "runtime_unit_tests"},
      {"Media.Parses", "unit", Outcome::passed, "", "media_unit_tests"},
      {"LiveMedia.Mounts", "device;threads", Outcome::passed, "", "media_threaded_device_tests"},
  };
  const std::vector<RecordedTest> without_runtime(ran.begin() + 2, ran.end());
  const struct Case {
    const char* what;
    std::vector<RecordedTest> tests;
    std::vector<NotBuilt> not_built;
    std::vector<std::string> unreported;  // listed, but missing from the report
    int status;
    std::string says;
    std::string tiers;  // the last line
  } cases[] = {
      {"everything built and run", ran, {}, {}, 0,
       "Executables, under thread sanitizer: media_threaded_device_tests 1, media_unit_tests 1, runtime_unit_tests 2\n",
       "unit under thread sanitizer 3 ran, 0 skipped; device under thread sanitizer 1 ran, 0 skipped"},
      {"a unit-test executable left out of the build", without_runtime, {{"runtime_unit_tests", "unit"}}, {}, 1,
       "Selected but not run, under thread sanitizer: runtime_unit_tests was not built.\n",
       "unit under thread sanitizer 2 ran (1 failed), 0 skipped; device under thread sanitizer 1 ran, 0 skipped"},
      {"the device tests of threaded code renamed in the build",
       std::vector<RecordedTest>(ran.begin(), ran.end() - 1), {{"media_threaded_device_tests", "device;threads"}}, {},
       1, "Selected but not run, under thread sanitizer: media_threaded_device_tests was not built.\n",
       "unit under thread sanitizer 3 ran, 0 skipped; device under thread sanitizer 1 ran (1 failed), 0 skipped"},
      {"an executable whose tests were all left out of the run", ran, {}, {"Queue.RunsInOrder", "Queue.Waits"}, 1,
       "Selected but not run, under thread sanitizer: runtime_unit_tests ran no test.\n",
       "unit under thread sanitizer 1 ran, 0 skipped; device under thread sanitizer 1 ran, 0 skipped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_run(dir.file("tsan"), c.tests, c.not_built);
    if (!c.unreported.empty()) {
      // The report as a run with those tests excluded writes it.
      std::string xml = read_file(dir.file("tsan.xml"));
      for (const std::string& name : c.unreported) {
        const size_t start = xml.find("<testcase name=\"" + name + "\"");
        ASSERT_NE(start, std::string::npos) << name;
        const std::string end = "</testcase>\n";
        xml.erase(start, xml.find(end, start) + end.size() - start);
      }
      write_file(dir.file("tsan.xml"), xml);
    }
    CommandResult result = tally({"--ci", dir.file("tsan") + "= under thread sanitizer"},
                                 {"unit under thread sanitizer", "device under thread sanitizer"});
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
    // The label that selects threaded code names no tier of its own.
    EXPECT_EQ(last_line(result.out), "Tests: " + c.tiers);
  }
}

// A test executable that was built but holds no test has no CTest entry, not even a placeholder:
// only the build's list of executables, read with the run's labels, shows that the run chose it.
TEST(TallyTests, UnderCiASelectedExecutableWithoutTestsFailsAndIsNamed) {
  QM_REQUIRE_PROGRAM("python3");
  const std::vector<RecordedTest> ran = {
      {"Queue.RunsInOrder", "unit", Outcome::passed, "", "runtime_unit_tests"},
      {"Eject.Detaches", "device", Outcome::passed, "", "platform_device_tests"},
  };
  const std::vector<WithoutTests> empty = {{"runtime_device_tests", "device"}};
  const struct Case {
    const char* what;
    std::string selection;
    int status;
    std::string says;
  } cases[] = {
      {"chosen by the run's labels", "^(unit|device)$", 1,
       "Executables, main: platform_device_tests 1, runtime_device_tests holds no test, runtime_unit_tests 1\n"
       "Selected but not run, main: runtime_device_tests holds no test.\n"},
      {"not chosen by them", "^unit$", 0, "Executables, main: platform_device_tests 1, runtime_unit_tests 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_run(dir.file("main"), ran, {}, empty, c.selection);
    CommandResult result = tally({"--ci", dir.file("main")}, {"unit", "device"});
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
    EXPECT_EQ(last_line(result.out), "Tests: unit 1 ran, 0 skipped; device 1 ran, 0 skipped");
    // Outside CI it is named all the same.
    CommandResult here = tally({dir.file("main")}, {"unit", "device"});
    EXPECT_EQ(here.status, 0) << here.out;
    EXPECT_NE(here.out.find(c.says), std::string::npos) << here.out;
  }

  // A run kept without the build's list could hide such an executable: under CI that fails too.
  TempDir dir;
  write_run(dir.file("main"), ran);
  ASSERT_EQ(unlink(dir.file("main.executables").c_str()), 0);
  CommandResult unlisted = tally({"--ci", dir.file("main")}, {"unit", "device"});
  EXPECT_EQ(unlisted.status, 1) << unlisted.out;
  EXPECT_NE(unlisted.out.find("No list of the build's test executables, main"), std::string::npos) << unlisted.out;
}

// A test without a tier label is selected by no stage, so no run ever reports it: only the list of
// every test of the build shows it. It fails the tally on any machine.
TEST(TallyTests, ATestWithoutATierLabelFailsAndIsNamed) {
  QM_REQUIRE_PROGRAM("python3");
  const std::vector<RecordedTest> ran = {{"A.Works", "unit", Outcome::passed, ""}};
  const std::string selected = R"({"name": "A.Works", "properties": [{"name": "LABELS", "value": ["unit"]}]})";
  const struct Case {
    const char* what;
    std::string others;  // the build's other tests, as its list of every test holds them
    int status;
    std::string says;  // empty: nothing is said about tier labels
  } cases[] = {
      {"a test of another tier, which the run did not select",
       R"({"name": "B.Mounts", "properties": [{"name": "LABELS", "value": ["vm"]}]})", 0, ""},
      {"a test without labels", R"({"name": "B.Lost", "command": ["b_tests"]})", 1,
       "Without a tier label (unit, device or vm), so run by no stage, main: B.Lost.\n"},
      {"tests with only the label that selects threaded code, or one that names no tier",
       R"({"name": "B.Threads", "properties": [{"name": "LABELS", "value": ["threads"]}]}, )"
       R"({"name": "C.Odd", "properties": [{"name": "LABELS", "value": ["units"]}]})",
       1, "Without a tier label (unit, device or vm), so run by no stage, main: B.Threads, C.Odd.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_run(dir.file("main"), ran, {}, {}, "^unit$");
    write_file(dir.file("main.all.json"), R"({"kind": "ctestInfo", "tests": [)" + selected + ", " + c.others + "]}");
    for (const bool ci : {false, true}) {
      CommandResult result = tally(ci ? std::vector<std::string>{"--ci", dir.file("main")}
                                      : std::vector<std::string>{dir.file("main")},
                                   {"unit"});
      EXPECT_EQ(result.status, c.status) << result.out;
      if (c.says.empty())
        EXPECT_EQ(result.out.find("tier label"), std::string::npos) << result.out;
      else
        EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
      EXPECT_EQ(last_line(result.out), "Tests: unit 1 ran, 0 skipped");
    }
  }

  // A run kept without that list could hide such a test: under CI that fails too.
  TempDir dir;
  write_run(dir.file("main"), ran);
  ASSERT_EQ(unlink(dir.file("main.all.json").c_str()), 0);
  CommandResult unlisted = tally({"--ci", dir.file("main")}, {"unit"});
  EXPECT_EQ(unlisted.status, 1) << unlisted.out;
  EXPECT_NE(unlisted.out.find("No list of every test of the build, main"), std::string::npos) << unlisted.out;
}

}  // namespace
}  // namespace qmtest
