// The independent UDIF readers that tests compare with: 7zz (package 7zip), which also verifies
// the image's CRC-32 checksums, and dmg2img. Both decode tables in property-list order and
// concatenate them; neither fills sectors that no table covers. dmg2img ignores a table's data
// offset and reports success on a raw chunk shorter than its sectors, so 7zz is the judge there.
#pragma once

#include <cstddef>
#include <string>

namespace qmtest {

struct OracleResult {
  bool ok = false;       // exit status 0 and no error or warning in the messages
  std::string bytes;     // the decoded disk or table
  std::string messages;  // what the tool said (standard error, or the report of a test run)
};

// `7zz t -tdmg IMAGE`: ok when 7zz opened the image and found no error, warning or bad checksum.
OracleResult seven_zip_check(const std::string& image);
// `7zz e -so -tdmg IMAGE`: every table's sectors, in property-list order.
OracleResult seven_zip_disk(const std::string& image);
// `7zz e -so -tdmg IMAGE "N.*"`: the sectors of table N (from 0, in property-list order).
OracleResult seven_zip_table(const std::string& image, size_t index);
// `dmg2img -s -i IMAGE -o OUT` into `scratch_dir`: every table's sectors, in property-list order.
OracleResult dmg2img_disk(const std::string& image, const std::string& scratch_dir);

}  // namespace qmtest
