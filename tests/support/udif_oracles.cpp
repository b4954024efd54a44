/*
 * Runs 7zz and dmg2img on an image and gathers exit status, messages and decoded bytes into one
 * result. The 7zz calls share from_7zz; dmg2img writes to a file, which is read back and removed.
 */
#include "tests/support/udif_oracles.h"

#include <filesystem>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/temp_dir.h"

namespace qmtest {
namespace {

// Case-sensitive, so that a summary in lower case doesn't count as trouble.
bool mentions_trouble(const std::string& text) {
  for (const char* word : {"ERROR", "Error", "WARNING", "Warning"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

OracleResult from_7zz(const std::vector<std::string>& argv, bool data_on_stdout) {
  CommandResult r = run(argv);
  OracleResult result;
  // When standard output carries the decoded disk, it is kept out of the messages, since disk
  // contents may well include a word like "Error".
  result.messages = data_on_stdout ? r.err : r.out + r.err;
  if (data_on_stdout) result.bytes = std::move(r.out);
  result.ok = r.status == 0 && !mentions_trouble(result.messages);
  return result;
}

}  // namespace

OracleResult seven_zip_check(const std::string& image) { return from_7zz({"7zz", "t", "-tdmg", image}, false); }

OracleResult seven_zip_disk(const std::string& image) { return from_7zz({"7zz", "e", "-so", "-tdmg", image}, true); }

OracleResult seven_zip_table(const std::string& image, size_t index) {
  // The dot keeps index 1 from also matching table 10.
  return from_7zz({"7zz", "e", "-so", "-tdmg", image, std::to_string(index) + ".*"}, true);
}

OracleResult dmg2img_disk(const std::string& image, const std::string& scratch_dir) {
  std::string out = scratch_dir + "/dmg2img.out";
  // Removes a leftover from an earlier run, which would otherwise pass for this run's output if
  // the tool wrote nothing.
  std::filesystem::remove(out);
  CommandResult r = run({"dmg2img", "-s", "-i", image, "-o", out});
  OracleResult result;
  result.messages = r.out + r.err;
  result.ok = r.status == 0 && !mentions_trouble(result.messages);
  if (std::filesystem::exists(out)) result.bytes = read_file(out);
  std::filesystem::remove(out);
  return result;
}

}  // namespace qmtest
