#include "tests/support/partition_oracles.h"

#include <cstdio>
#include <regex>
#include <sstream>

#include "tests/support/command.h"

namespace qmtest {
namespace {

// sfdisk prints bytes outside printable ASCII in names as \xNN.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string field(const std::string& line, const std::string& key) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex(key + "=\\s*(\"[^\"]*\"|[^,]*)"))) {
    std::string v = m[1];
    if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

}  // namespace

SfdiskDump sfdisk_dump(const std::string& device) {
  SfdiskDump dump;
  std::istringstream lines(check_output({"sfdisk", "-d", device}));
  std::string line;
  const std::regex entry("^(\\S+?)(\\d+) : (.*)$");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.rfind("label: ", 0) == 0) {
      dump.label = line.substr(7);
    } else if (line.rfind("sector-size: ", 0) == 0) {
      dump.sector_size = std::stoull(line.substr(13));
    } else if (std::regex_match(line, m, entry)) {
      OraclePartition p;
      p.number = std::stoi(m[2]);
      const std::string rest = m[3];
      p.start = std::stoull(field(rest, "start"));
      p.size = std::stoull(field(rest, "size"));
      p.type = field(rest, "type");
      p.uuid = field(rest, "uuid");
      p.name = unescape(field(rest, "name"));
      p.bootable = rest.find("bootable") != std::string::npos;
      dump.partitions.push_back(p);
    }
  }
  return dump;
}

std::vector<OraclePartition> partx_show(const std::string& device) {
  std::vector<OraclePartition> list;
  std::istringstream lines(check_output({"partx", "-s", "-g", "-o", "NR,START,SECTORS,TYPE,NAME", device}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    OraclePartition p;
    if (!(words >> p.number >> p.start >> p.size >> p.type)) continue;
    std::getline(words >> std::ws, p.name);
    list.push_back(p);
  }
  return list;
}

std::vector<OraclePartition> sgdisk_print(const std::string& device, uint64_t* sector_size) {
  std::vector<OraclePartition> list;
  std::istringstream lines(check_output({"sgdisk", "-p", device}));
  std::string line;
  const std::regex entry("^\\s*(\\d+)\\s+(\\d+)\\s+(\\d+)\\s+\\S+ \\S+\\s+([0-9A-F]{4}).*$");
  const std::regex sectors("^Sector size \\(logical\\): (\\d+) bytes");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (std::regex_match(line, m, entry)) {
      OraclePartition p;
      p.number = std::stoi(m[1]);
      p.start = std::stoull(m[2]);
      p.size = std::stoull(m[3]) - p.start + 1;
      p.type = m[4];
      list.push_back(p);
    } else if (sector_size && std::regex_search(line, m, sectors)) {
      *sector_size = std::stoull(m[1]);
    }
  }
  return list;
}

std::string guid_text(const std::array<uint8_t, 16>& g) {
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

}  // namespace qmtest
