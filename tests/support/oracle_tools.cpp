/*
 * Runs blkid, 7zz and sha256sum and turns their printed text into maps and strings. The listing is
 * read line by line: properties go to the archive map until the dashed line, then gather in one
 * item that a blank line or the end of the output files into the tree.
 */
#include "tests/support/oracle_tools.h"

#include <sstream>

#include "tests/support/command.h"

namespace qmtest {

std::map<std::string, std::string> blkid_probe(const std::string& path) {
  std::map<std::string, std::string> values;
  // One tag at a time in value form: the export form escapes spaces and non-ASCII bytes.
  for (const char* tag : {"TYPE", "LABEL", "UUID"}) {
    CommandResult r = run({"blkid", "-p", "-s", tag, "-o", "value", path});
    // A failed run or an empty value leaves the tag out of the map, so an unlabelled volume has no
    // "LABEL" key.
    if (r.status != 0 || r.out.empty()) continue;
    values[tag] = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }
  return values;
}

SevenZipListing sevenzip_list(const std::string& path) {
  SevenZipListing l;
  CommandResult r = run({"7zz", "l", "-slt", path});
  l.status = r.status;
  l.output = r.out + r.err;
  std::istringstream lines(r.out);
  std::string line;
  bool items = false;
  std::map<std::string, std::string> item;
  auto flush = [&] {
    auto p = item.find("Path");
    if (p == item.end()) return;
    const std::string& full = p->second;
    size_t slash = full.find('/');
    if (l.root_name.empty()) l.root_name = full.substr(0, slash);
    // "Vol/a/b" sets root_name to "Vol" and files the item under "a/b"; the root folder itself has
    // no slash and gets no entry.
    if (slash != std::string::npos)
      l.tree[full.substr(slash + 1)] = item["Folder"] == "+" ? "dir" : item["Size"];
    item.clear();
  };
  while (std::getline(lines, line)) {
    if (line == "----------") {
      items = true;
      continue;
    }
    if (line.empty()) {
      if (items) flush();
      continue;
    }
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 3);
    if (items) item[key] = value;
    else l.archive[key] = value;
  }
  // The last item may end without a blank line; if it was already flushed, the empty map makes
  // this do nothing.
  flush();
  return l;
}

std::string sha256_of(const std::string& path) {
  const std::string out = check_output({"sha256sum", path});
  return out.size() < 64 ? std::string() : out.substr(0, 64);
}

}  // namespace qmtest
