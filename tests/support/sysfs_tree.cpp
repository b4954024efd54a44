/*
 * Turns a line-based manifest into folders, files and symbolic links under a root, and collects
 * probe answers in a map without writing them to disk. The parser keeps two pieces of state, the
 * current folder and the current probe section, and a section header changes what the lines below
 * it mean. Malformed lines are reported with their file and line number, and parsing goes on with
 * the next one. Block devices can also be added to a tree one by one, with links made by the same
 * helper as the manifest's.
 */
#include "tests/support/sysfs_tree.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

namespace fs = std::filesystem;

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string unquoted(const std::string& value) {
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  return value;
}

// `target` as a link placed in `folder` would name it, both relative to the same root.
std::string relative_link(const std::string& folder, const std::string& target) {
  if (folder.empty()) return target;
  // From devices/pci0000:00/0000:00:14.0, the target bus/pci becomes ../../../bus/pci, one step up
  // for each component of the folder.
  return fs::path(target).lexically_relative(folder).string();
}

}  // namespace

CannedProbeValues build_sysfs_tree(const std::string& manifest, const std::string& root) {
  CannedProbeValues probes;
  std::ifstream in(manifest);
  if (!in) {
    ADD_FAILURE() << "cannot read " << manifest;
    return probes;
  }
  std::string folder;         // the current folder, relative to root
  std::string probe_name;     // the current probe section, when in one
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = manifest + ":" + std::to_string(number);
    std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    if (text.front() == '[' && text.back() == ']') {
      std::string section = trim(text.substr(1, text.size() - 2));
      if (section.rfind("probe ", 0) == 0) {
        probe_name = trim(section.substr(6));
        // Indexing creates the entry, so a probe section without any keys still appears in the
        // result as an empty map.
        probes[probe_name];
      } else {
        // A folder header also ends a probe section; otherwise the lines below it would be taken
        // as probe keys.
        probe_name.clear();
        folder = section;
        fs::create_directories(fs::path(root) / folder);
      }
      continue;
    }
    size_t arrow = text.find(" -> ");
    size_t equals = text.find(" = ");
    std::string value = equals == std::string::npos ? std::string() : trim(text.substr(equals + 3));
    // Trimming has removed the blank after the sign, so "name = " arrives as "name =" and the
    // search for " = " misses it. The value was set before this and stays empty.
    if (equals == std::string::npos && text.size() >= 2 && text.compare(text.size() - 2, 2, " =") == 0)
      equals = text.size() - 2;  // an empty value
    size_t heredoc = text.size() >= 3 && text.compare(text.size() - 3, 3, " <<") == 0 ? text.size() - 3 : std::string::npos;
    if (!probe_name.empty()) {
      if (equals == std::string::npos) {
        ADD_FAILURE() << where << ": expected KEY = value";
        continue;
      }
      probes[probe_name][trim(text.substr(0, equals))] = unquoted(value);
      continue;
    }
    // A missing separator is npos, the largest value, so the minimum is the first separator
    // present, or the whole line when there is none.
    const std::string name = trim(text.substr(0, std::min({arrow, equals, heredoc})));
    const fs::path file = fs::path(root) / folder / name;
    fs::create_directories(file.parent_path());
    // The earlier separator decides: "a = b -> c" is a file holding "b -> c", not a link.
    if (arrow != std::string::npos && arrow < equals) {
      // The name may hold subfolders, so the link's own parent is the base for the relative
      // target, not the section's folder.
      std::string link_folder = (fs::path(folder) / name).parent_path().string();
      std::string target = relative_link(link_folder, trim(text.substr(arrow + 4)));
      if (symlink(target.c_str(), file.c_str()) != 0) ADD_FAILURE() << where << ": cannot link " << file;
    } else if (equals != std::string::npos) {
      write_file(file.string(), unquoted(value) + "\n");
    } else if (heredoc != std::string::npos) {
      std::string content;
      // Blank lines and lines starting with # are content here. The end of the manifest closes the
      // block just as ">>" does.
      while (std::getline(in, line) && trim(line) != ">>") {
        ++number;
        content += trim(line) + "\n";
      }
      // Counts the closing line, which the loop read without counting, so that later messages name
      // the right line.
      ++number;
      write_file(file.string(), content);
    } else {
      ADD_FAILURE() << where << ": expected name = value, name -> target or name <<";
    }
  }
  return probes;
}

void add_block_device(const std::string& root, const std::string& folder, const std::string& number) {
  const fs::path name = fs::path(folder).filename();
  fs::create_directories(fs::path(root) / folder);
  write_file((fs::path(root) / folder / "dev").string(), number + "\n");
  // For devices/x/sdb1 with number 8:17, both class/block/sdb1 and dev/block/8:17 link to
  // ../../devices/x/sdb1.
  for (const fs::path& link : {fs::path("class/block") / name, fs::path("dev/block") / number}) {
    fs::create_directories(fs::path(root) / link.parent_path());
    const std::string target = relative_link(link.parent_path().string(), folder);
    if (symlink(target.c_str(), (fs::path(root) / link).c_str()) != 0) ADD_FAILURE() << "cannot link " << link;
  }
}

std::string sysfs_fixture(const std::string& name) { return fixture_dir() + "/sysfs/" + name + ".tree"; }

}  // namespace qmtest
