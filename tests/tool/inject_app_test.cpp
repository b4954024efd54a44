/*
 * Runs the shared injection cases in plain temporary folders and adds tests for conditions that
 * the shared list does not set up. Where a test goes through run_case, the volume and application
 * are laid out first, then the case's prepare changes them, the injection runs, and the case's
 * check looks at what is left. The test of links calls inject_app directly, because run_case
 * passes no root for the application's own volume. The last test injects nothing and looks only at
 * the framework that the injection copies.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/forked_child.h"
#include "tests/support/recovery_volume.h"
#include "tests/support/temp_dir.h"
#include "tests/tool/inject_cases.h"

namespace {

TEST(InjectApp, EveryCaseInATemporaryFolder) {
  for (const injecttest::InjectCase& c : injecttest::inject_cases()) {
    qmtest::TempDir dir;
    // run_case needs both folders to exist and be empty. They are kept apart because some cases
    // put files beside the application that must count as outside the volume.
    qmtest::make_folders(dir.file("Recovery"));
    qmtest::make_folders(dir.file("Source"));
    injecttest::run_case(c, dir.file("Recovery"), dir.file("Source"));
  }
}

// An application found on the prepared drive's volume is that volume's like any file on it: a
// bundle that is a link leads only where the volume's own root leads it.
TEST(InjectApp, ABundleFoundOnADrivesVolumeStaysOnThatVolume) {
  qmtest::TempDir dir;
  qmtest::make_folders(dir.file("Recovery"));
  qmtest::make_recovery_volume(dir.file("Recovery"));
  qmtest::make_folders(dir.file("Drive/Apps"));
  qmtest::make_app_bundle(dir.file("Drive/Apps/Ondavia.app"));
  qmtest::make_app_bundle(dir.file("Elsewhere/Ondavia.app"));
  // Taken from the host's root this target is /Apps/Ondavia.app; only when followed from Drive
  // does it reach the bundle made above. The next link is the reverse: its full host path leads to
  // a bundle on the host, but to nothing below Drive.
  std::filesystem::create_symlink("/Apps/Ondavia.app", dir.file("Drive/Ondavia.app"));
  std::filesystem::create_symlink(dir.file("Elsewhere/Ondavia.app"), dir.file("Drive/Outside.app"));

  std::shared_ptr<KV::Error> error;
  // The last argument is the root from which links on the application's volume are followed. The
  // next call leaves it out and succeeds with the same link.
  EXPECT_FALSE(inject_app(nullptr, dir.file("Recovery"), dir.file("Drive/Outside.app"), 0, &error, dir.file("Drive")));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message.str(), "Invalid mountpoint or app.");

  error = nullptr;
  // The same link given by the caller is the caller's to trust.
  EXPECT_TRUE(inject_app(nullptr, dir.file("Recovery"), dir.file("Drive/Outside.app"), 0, &error))
      << error->message.str();

  error = nullptr;
  // A link inside the drive's volume leads from that volume's root.
  EXPECT_TRUE(inject_app(nullptr, dir.file("Recovery"), dir.file("Drive/Ondavia.app"), 0, &error, dir.file("Drive")))
      << error->message.str();
  EXPECT_EQ(injecttest::describe_tree(dir.file("Recovery/Applications/Ondavia.app")),
            injecttest::describe_tree(dir.file("Drive/Apps/Ondavia.app")));
}

TEST(InjectApp, AScriptThatCannotBeWrittenKeepsItsOldText) {
  qmtest::TempDir dir;
  qmtest::make_folders(dir.file("Recovery"));
  qmtest::make_folders(dir.file("Source"));
  // The limit lets the application, framework and labels through but not the grown script, as a
  // volume that fills up during the injection would.
  const size_t limit = 128 << 10;
  injecttest::InjectCase c{
      .name = "the script write fails after everything before it went through",
      .prepare =
          [&](const std::string& root, const std::string&) {
            const std::string script = root + "/etc/rc.install";
            // The added comment line alone is 2 + 131072 + 1 = 131075 bytes, 3 more than the
            // limit, so any rewrite of the script must exceed it. This write has to come before
            // the limit is set, or it would fail itself.
            qmtest::write_file(script, qmtest::read_file(script) + "# " + std::string(limit, '-') + "\n");
            ASSERT_EQ(chmod(script.c_str(), 0755), 0);
            ASSERT_TRUE(qmtest::limit_file_size(limit));
          },
      .message = "Failed to write updated script.",
      .reason = "update script",
      .check =
          [](const injecttest::Outcome& o) {
            // script_before is read after prepare has run, so it includes the long comment line.
            EXPECT_EQ(o.script(), o.script_before);
            struct stat st;
            ASSERT_EQ(stat((o.root + "/etc/rc.install").c_str(), &st), 0);
            // The mask drops the file type and keeps the permission bits with the set-id and
            // sticky bits.
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(o.root + "/etc"))
              names.push_back(entry.path().filename());
            EXPECT_EQ(names, std::vector<std::string>{"rc.install"}) << "nothing half-written is left beside it";
          }};
  // The size limit holds for the whole process, so the case runs in a child and later tests can
  // write files of any size.
  EXPECT_TRUE(qmtest::run_in_child([&] { injecttest::run_case(c, dir.file("Recovery"), dir.file("Source")); }));
}

TEST(InjectApp, APatchedScriptKeepsItsMode) {
  qmtest::TempDir dir;
  qmtest::make_folders(dir.file("Recovery"));
  qmtest::make_folders(dir.file("Source"));
  // No message is set, so run_case expects success and also makes its general checks of the
  // injected volume.
  injecttest::InjectCase c{.name = "an executable start-up script stays executable",
                           .prepare =
                               [](const std::string& root, const std::string&) {
                                 ASSERT_EQ(chmod((root + "/etc/rc.install").c_str(), 0755), 0);
                               },
                           .check = [](const injecttest::Outcome& o) {
                             struct stat st;
                             ASSERT_EQ(stat((o.root + "/etc/rc.install").c_str(), &st), 0);
                             EXPECT_EQ(st.st_mode & 07777, 0755u);
                             // Without this, an injection that never rewrote the script would pass
                             // the mode check as well.
                             EXPECT_NE(o.script(), o.script_before);
                           }};
  injecttest::run_case(c, dir.file("Recovery"), dir.file("Source"));
}

TEST(InjectApp, TheFrameworkResourceIsAVersionedFolder) {
  const std::string framework = platform::bundle::resource_path("AGL", "framework");
  // With an empty path the checks below would look at /Versions/Current on the host.
  ASSERT_FALSE(framework.empty());
  EXPECT_EQ(std::filesystem::read_symlink(framework + "/Versions/Current"), "A");
  EXPECT_EQ(std::filesystem::read_symlink(framework + "/AGL"), "Versions/Current/AGL");
  EXPECT_EQ(std::filesystem::read_symlink(framework + "/Resources"), "Versions/Current/Resources");
  // is_regular_file follows links, so this holds only if the chain from AGL through
  // Versions/Current to Versions/A ends at a real file.
  EXPECT_TRUE(std::filesystem::is_regular_file(framework + "/AGL"));
  EXPECT_EQ(qmtest::read_plist(framework + "/Resources/Info.plist").format, "xml");
}

}  // namespace
