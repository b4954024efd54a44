/*
 * Builds a private copy of the tool and can swap its diskutil for a generated shell script.
 * Scripted answers go to disk as small files named by verb and index, and the script picks among
 * them with a counter file, so the state survives between separate processes. The script appends
 * its calls to a log that diskutil_calls() parses back. The first fake_diskutil() call moves the
 * real program aside, and later ones only rewrite answers and script.
 */
#include "tests/support/tool_copy.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/environment.h"

namespace qmtest {
namespace {

namespace fs = std::filesystem;

// `text` as one word of a POSIX shell, whatever it holds.
std::string shell_quoted(const std::string& text) {
  // A single quote cannot be escaped inside single quotes, so it closes the word, adds an escaped
  // quote and reopens: it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A file-name-safe key for a verb, which may hold any byte.
std::string key_of(const std::string& verb) {
  // "unmount" becomes v756e6d6f756e74. The leading v keeps the key of an empty verb non-empty, and
  // letters and digits alone need no quoting in the script.
  std::string key = "v";
  char hex[3];
  for (unsigned char c : verb) {
    std::snprintf(hex, sizeof hex, "%02x", c);
    key += hex;
  }
  return key;
}

void write_text(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out.good()) throw std::runtime_error("cannot write " + path);
  fs::permissions(path, mode);
}

}  // namespace

// executable_ is built from dir_, so dir_ must stay declared before it in the class.
ToolCopy::ToolCopy() : executable_(dir_.file("quillmore")) {
  std::error_code ec;
  // Tests also run the copy as an unprivileged user, who must reach it.
  fs::permissions(dir_.path(), fs::perms(0755), ec);
  fs::copy_file(bin_dir() + "/quillmore", executable_, ec);
  if (!ec) fs::copy(tool_resource_dir(), resource_dir(), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) throw std::runtime_error("cannot copy the built tool into " + dir_.path() + ": " + ec.message());
}

std::string ToolCopy::resource_dir() const { return dir_.file("quillmore.resources"); }

std::string ToolCopy::fake_dir() const { return dir_.file("fake-diskutil"); }

void ToolCopy::fake_diskutil(const std::string& verb, std::vector<FakeAnswer> answers) {
  // The script falls back to index answers - 1, which would be -1 for an empty list.
  if (answers.empty()) throw std::invalid_argument("the fake diskutil needs at least one answer");
  const std::string state = fake_dir();
  std::error_code ec;
  // The state folder doubles as the mark that the real program was moved. Renaming again would put
  // the fake itself over diskutil.real.
  if (!fs::exists(state)) {
    fs::create_directory(state, ec);
    if (!ec) fs::rename(resource_dir() + "/diskutil", state + "/diskutil.real", ec);
    if (ec) throw std::runtime_error("cannot set the fake diskutil up: " + ec.message());
  }
  const std::string key = key_of(verb);
  for (size_t i = 0; i < answers.size(); ++i) {
    const std::string answer = state + "/" + key + "." + std::to_string(i);
    write_text(answer + ".out", answers[i].out);
    write_text(answer + ".err", answers[i].err);
    write_text(answer + ".status", std::to_string(answers[i].status));
    write_text(answer + ".run", answers[i].run);
    write_text(answer + ".real", answers[i].real ? "1" : "");
  }
  // Without its counter file the script starts again from answer 0. Files of a longer earlier list
  // may stay, but the new answer count keeps them out of reach.
  fs::remove(state + "/" + key + ".count", ec);
  // Must precede write_fake(), which generates the script from answers_.
  answers_[verb] = std::move(answers);
  write_fake();
}

void ToolCopy::write_fake() const {
  std::string script =
      "#!/bin/sh\n"
      "# The test's diskutil: logs the call, answers the scripted verbs, runs the real one for others.\n"
      "state=" + shell_quoted(fake_dir()) + "\n"
      "printf '%s\\0' \"$#\" \"$@\" >> \"$state/calls\"\n"
      "case \"$1\" in\n";
  // Two answers for unmount give the line 'unmount') key=v756e6d6f756e74; answers=2 ;; and the
  // quotes make the shell match the verb literally, not as a pattern.
  for (const auto& [verb, answers] : answers_)
    script += "  " + shell_quoted(verb) + ") key=" + key_of(verb) + "; answers=" + std::to_string(answers.size()) + " ;;\n";
  // With two answers, successive calls read n as 0, 1, 2, and the last is lowered to 1. The run
  // file is sourced, so it sees the call's arguments. Real output goes through a file because a
  // pipe would lose the exit status.
  script +=
      "  *) exec \"$state/diskutil.real\" \"$@\" ;;\n"
      "esac\n"
      "n=$(cat \"$state/$key.count\" 2>/dev/null || echo 0)\n"
      "echo $((n + 1)) > \"$state/$key.count\"\n"
      "[ \"$n\" -lt \"$answers\" ] || n=$((answers - 1))\n"
      ". \"$state/$key.$n.run\"\n"
      "if [ -s \"$state/$key.$n.real\" ]; then\n"
      "  \"$state/diskutil.real\" \"$@\" > \"$state/real.out\" 2>&1; status=$?\n"
      "  cat \"$state/real.out\"; cat \"$state/real.out\" >> \"$state/real.log\"\n"
      "  exit $status\n"
      "fi\n"
      "cat \"$state/$key.$n.out\"\n"
      "cat \"$state/$key.$n.err\" >&2\n"
      "exit \"$(cat \"$state/$key.$n.status\")\"\n";
  write_text(resource_dir() + "/diskutil", script, fs::perms(0755));
}

std::string ToolCopy::real_diskutil() const {
  return answers_.empty() ? resource_dir() + "/diskutil" : fake_dir() + "/diskutil.real";
}

std::vector<std::vector<std::string>> ToolCopy::diskutil_calls() const {
  std::ifstream in(fake_dir() + "/calls", std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  std::vector<std::string> fields;
  std::string field;
  for (std::istringstream fields_in(whole.str()); std::getline(fields_in, field, '\0');) fields.push_back(field);
  std::vector<std::vector<std::string>> calls;
  for (size_t i = 0; i < fields.size();) {
    // A call logged as 2, unmount, /media/x yields one list of two strings. A call without
    // arguments is logged as 0 and yields an empty list.
    const size_t count = std::stoul(fields[i++]);
    if (count > fields.size() - i) throw std::runtime_error("the fake diskutil's log is cut short");
    calls.emplace_back(fields.begin() + static_cast<std::ptrdiff_t>(i), fields.begin() + static_cast<std::ptrdiff_t>(i + count));
    i += count;
  }
  return calls;
}

std::string ToolCopy::real_answers() const {
  std::ifstream in(fake_dir() + "/real.log", std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  return whole.str();
}

CommandResult ToolCopy::run(const std::vector<std::string>& arguments, const CommandOptions& options) const {
  std::vector<std::string> argv = {executable_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The qualification is needed because the member run hides the free function of that name.
  return qmtest::run(argv, options);
}

}  // namespace qmtest
