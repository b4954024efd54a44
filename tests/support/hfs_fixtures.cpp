/*
 * Builds a host folder tree and records each item's relative path as it is made, so a test can
 * compare a formatted volume with the returned lists. Two lambdas pair every folder or file with
 * its record, and a parent has to be added before its contents because mkdir makes one level.
 * Errors are non-fatal expectations, so a tree comes back even after one.
 */
#include "tests/support/hfs_fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace qmtest {

std::string long_name(size_t units) {
  std::string s;
  for (size_t i = 0; i < units; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

SampleTree make_sample_tree(const std::string& root, int folders, int files_per_folder) {
  SampleTree tree;
  // An existing root is accepted, but add_folder takes no EEXIST, so a root that was already
  // filled is reported.
  EXPECT_TRUE(mkdir(root.c_str(), 0755) == 0 || errno == EEXIST) << root;
  auto add_folder = [&](const std::string& rel) {
    EXPECT_EQ(mkdir((root + "/" + rel).c_str(), 0755), 0) << rel;
    tree.folders.push_back(rel);
  };
  auto add_file = [&](const std::string& rel) {
    write_file(root + "/" + rel, rel);
    tree.files.push_back(rel);
  };
  add_folder("Applications");
  add_folder("Applications/Utility Tool.app");
  add_folder("Applications/Utility Tool.app/Contents");
  add_file("Applications/Utility Tool.app/Contents/Info.plist");
  add_file("rc.install");
  add_folder("Données système");        // composed é: stored decomposed
  add_file("Données système/Ünïcödé façade.txt");
  add_file("Données système/Ελληνικά και Кириллица");
  add_file("Données système/日本語のファイル");
  add_file(long_name(255));
  add_file("MixedCase Name");
  add_file("colon:in name");           // stored with '/' in its place
  EXPECT_EQ(symlink("rc.install", (root + "/link to rc").c_str()), 0);
  tree.links.push_back("link to rc");
  for (int f = 0; f < folders; ++f) {
    std::string dir = "Folder " + std::to_string(f);
    add_folder(dir);
    for (int i = 0; i < files_per_folder; ++i) add_file(dir + "/file-" + std::to_string(i) + ".dat");
  }
  return tree;
}

}  // namespace qmtest
