/*
 * Runs sfdisk, partx and sgdisk and parses their printed tables into the same partition structure,
 * so that tests can compare the tools with each other and with expected values. Each parser goes
 * line by line and passes over lines that do not have the form of a partition row. The sfdisk
 * parser takes its values by key through field and undoes byte escapes in names, while the other
 * two read columns by position.
 */
#include "tests/support/partition_oracles.h"

#include <cstdio>
#include <cctype>
#include <sstream>

#include "tests/support/command.h"

namespace qmtest {

std::string unescape_hex_bytes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound makes sure that two characters follow "\x". For "a\x20b" the escape at index 1
    // becomes one space, and i moves on by 3 here and 1 in the loop header, to the "b".
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {


// The value of `key=` in an sfdisk line: a quoted text, or up to the next comma, trimmed.
std::string field(const std::string& line, const std::string& key) {
  // A match counts only at the start of the line or after a space, so the end of a longer key is
  // not taken for this one.
  size_t at = 0;
  while ((at = line.find(key + "=", at)) != std::string::npos && at > 0 && line[at - 1] != ' ') ++at;
  if (at == std::string::npos) return "";
  // sfdisk pads numbers on the left: "start=        2048, size=..." skips to the "2", stops at the
  // comma and gives "2048".
  at = line.find_first_not_of(' ', at + key.size() + 1);
  if (at == std::string::npos) return "";
  // A quoted value runs to the next quote, so a comma inside a name does not cut it.
  if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
  const size_t end = line.find(',', at);
  std::string value = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  return value;
}

}  // namespace

SfdiskDump sfdisk_dump(const std::string& device) {
  SfdiskDump dump;
  std::istringstream lines(check_output({"sfdisk", "-d", device}));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(" : ");
    if (line.rfind("label: ", 0) == 0) {
      dump.label = line.substr(7);
    } else if (line.rfind("sector-size: ", 0) == 0) {
      dump.sector_size = std::stoull(line.substr(13));
    } else if (colon != std::string::npos && colon > 0 && std::isdigit(static_cast<unsigned char>(line[colon - 1]))) {
      // "<device><number> : start=..., size=..., type=..."
      size_t digits = colon;
      while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
      OraclePartition p;
      // Walking back from the colon stops at the first non-digit: "/dev/loop0p12 : " gives 12,
      // without the loop device's own 0.
      p.number = std::stoi(line.substr(digits, colon - digits));
      const std::string rest = line.substr(colon + 3);
      p.start = std::stoull(field(rest, "start"));
      p.size = std::stoull(field(rest, "size"));
      p.type = field(rest, "type");
      p.uuid = field(rest, "uuid");
      p.name = unescape_hex_bytes(field(rest, "name"));
      // This flag is a bare word without "=", so field cannot find it.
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
    // The name is the rest of the line, since it may contain spaces; with nothing left it stays
    // empty.
    std::getline(words >> std::ws, p.name);
    list.push_back(p);
  }
  return list;
}

std::vector<OraclePartition> sgdisk_print(const std::string& device, uint64_t* sector_size) {
  std::vector<OraclePartition> list;
  std::istringstream lines(check_output({"sgdisk", "-p", device}));
  std::string line;
  const std::string sectors = "Sector size (logical): ";
  while (std::getline(lines, line)) {
    // "   1            2048           18431   8.0 MiB     AF00  Name"
    std::istringstream words(line);
    OraclePartition p;
    uint64_t end = 0;
    std::string size, unit;
    // The printed size is two words, such as "8.0" and "MiB", and both must be read to reach the
    // type code. Heading lines fail at the first number and fall through to the sector size test.
    if (words >> p.number >> p.start >> end >> size >> unit >> p.type && p.type.size() == 4) {
      // sgdisk prints the last sector, inclusive: 2048 to 18431 is 16384 sectors.
      p.size = end - p.start + 1;
      list.push_back(p);
    } else if (sector_size && line.rfind(sectors, 0) == 0) {
      *sector_size = std::stoull(line.substr(sectors.size()));
    }
  }
  return list;
}

std::string guid_text(const std::array<uint8_t, 16>& g) {
  char text[37];
  // The first three groups are stored little-endian and are reversed here; the last eight bytes
  // keep their order. Stored bytes 28 73 2A C1 1F F8 D2 11 begin the text "C12A7328-F81F-11D2".
  // The buffer holds 36 characters and the final null.
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

}  // namespace qmtest
