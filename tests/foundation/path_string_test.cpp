/*
 * Checks the path string functions in two ways: against Python's pathlib, asked at run time, and
 * against fixed tables where the two disagree. A case goes through expect_pathlib_agrees or
 * expect_table into expect_both_types, which calls one small adapter with std::string and again
 * with u8string. The adapters give functions of different signatures one shape (path, argument,
 * style) and turn results into text, so lists, booleans and strings are compared alike. The tests
 * of absolute paths leave the tables and use real files in a temporary folder, and one of them
 * moves the process's current folder for a while.
 */
#include "foundation/path_string.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace {

using korvane::path_style;
using korvane::u8string;
namespace ps = korvane::path_string;

constexpr path_style posix = path_style::posix;
constexpr path_style windows = path_style::windows;
constexpr path_style native = path_style::native;

// One case: a path, the second argument of two-argument functions, and (in the tables of
// results where Python's pathlib answers differently) the expected answer. Lists are written
// with their items separated by '\x1f'.
struct Case {
  path_style style;
  std::string path;
  std::string arg = "";
  std::string expected = "";
};

// These overloads bring each result type to one std::string, so that a single expected column
// serves functions that return strings, booleans or lists.
std::string text(const std::string& s) { return s; }
std::string text(const u8string& s) { return s.str(); }
std::string text(bool b) { return b ? "true" : "false"; }
template <typename String>
std::string text(const std::vector<String>& pieces) {
  std::string joined;
  // The separator goes before each piece but the first. An empty list and a list of one empty
  // piece therefore both give "", and a table cannot tell them apart.
  for (size_t i = 0; i < pieces.size(); ++i) joined += (i ? "\x1f" : "") + text(pieces[i]);
  return joined;
}

// Names the case in a failure message. Any style but windows is shown as posix, native included,
// and the argument is left out when it is empty.
std::string describe(const Case& c) {
  std::string arg = c.arg.empty() ? "" : " with \"" + c.arg + "\"";
  return std::string(c.style == windows ? "windows" : "posix") + " \"" + c.path + "\"" + arg;
}

// Checks `ours` for std::string and for u8string arguments; the two must give the same text.
template <typename Function>
void expect_both_types(const Case& c, const std::string& expected, Function ours) {
  // Fresh strings are built for each call, so an adapter that edits its path in place cannot
  // disturb the case or the second check.
  EXPECT_EQ(ours(std::string(c.path), std::string(c.arg), c.style), expected) << describe(c) << " (std::string)";
  EXPECT_EQ(ours(u8string(c.path), u8string(c.arg), c.style), expected) << describe(c) << " (u8string)";
}

// Python's pathlib answers `expression` (over p, the case's path as a PurePosixPath or
// PureWindowsPath, and a, the record's fields) for each case; ours must agree.
template <typename Function>
void expect_pathlib_agrees(const std::string& expression, const std::vector<Case>& cases, Function ours) {
  // One Python program is run per style, because P is fixed when the program text is built. A case
  // with the native style would fall in neither group and would not be checked here; such cases
  // belong in expect_table.
  for (path_style style : {posix, windows}) {
    std::vector<Case> selected;
    std::vector<std::string> records;
    for (const Case& c : cases) {
      if (c.style != style) continue;
      selected.push_back(c);
      // The record is one line with two fields, so neither the path nor the argument may hold a
      // newline or '\x1f'.
      records.push_back(c.path + "\x1f" + c.arg);
    }
    // A table with cases of one style starts Python once, not twice.
    if (selected.empty()) continue;
    // The program reads the records and prints one answer line for each. [:-1] drops the empty
    // piece that split leaves after the last newline, so the input has to end with one. show()
    // joins a tuple with '\x1f' exactly as text() joins a vector, which makes p.parts comparable
    // with split.
    std::string program = std::string("import sys\nfrom pathlib import PurePosixPath, PureWindowsPath\n") +
                          "P = " + (style == windows ? "PureWindowsPath" : "PurePosixPath") + "\n" +
                          "def show(r):\n"
                          "    return '\\x1f'.join(map(str, r)) if isinstance(r, (tuple, list)) else str(r)\n"
                          "for line in sys.stdin.read().split('\\n')[:-1]:\n"
                          "    a = line.split('\\x1f')\n"
                          "    p = P(a[0])\n"
                          "    print(show(" + expression + "))\n";
    std::vector<std::string> answers = qmtest::python_lines(program, records);
    // Answers are matched to cases by position: selected and records were filled together, in the
    // same order.
    for (size_t i = 0; i < selected.size(); ++i) expect_both_types(selected[i], answers[i], ours);
  }
}

template <typename Function>
void expect_table(const std::vector<Case>& cases, Function ours) {
  for (const Case& c : cases) expect_both_types(c, c.expected, ours);
}

// The adapters are generic lambdas so that the same one can be called with std::string and with
// u8string. The unnamed second parameter is the case's argument, which one-path functions ignore.
const auto split = [](const auto& path, const auto&, path_style style) { return text(ps::split(path, style)); };
const auto last_component = [](const auto& path, const auto&, path_style style) {
  return text(ps::last_component(path, style));
};
const auto extension = [](const auto& path, const auto&, path_style style) {
  return text(ps::extension(path, style));
};
// The path is taken by value because remove_last_component changes it in place; the edited copy is
// the result.
const auto parent = [](auto path, const auto&, path_style style) {
  ps::remove_last_component(path, style);
  return text(path);
};
// The path is a copy here too, since append extends it in place.
const auto append = [](auto path, const auto& component, path_style style) {
  ps::append(path, component, style);
  return text(path);
};

TEST(PathStringSplit, AgreesWithPathlibOnPlainPaths) {
  // In "usr//lib/" neither the doubled separator nor the trailing one leaves a piece, so the
  // answer is "usr", "lib". A drive root stays one piece together with its backslash, also behind
  // the "\\?\" prefix.
  expect_pathlib_agrees("p.parts",
                        {{posix, "/usr/lib"},
                         {posix, "usr//lib/"},
                         {posix, ""},
                         {posix, "a"},
                         {posix, "/"},
                         {posix, "/données/été.txt"},
                         {windows, "D:\\dir\\file"},
                         {windows, "D:\\"},
                         {windows, "dir\\file\\"},
                         {windows, "\\\\?\\D:\\dir"},
                         {windows, "\\\\?\\D:\\"}},
                        split);
}

TEST(PathStringSplit, KeepsItsOwnRulesForRootsAndDots) {
  // Some literals are broken after \x1f, as in "\x1f" "a": a hex escape takes in every hex digit
  // that follows, so "\x1fa" would be read as one escape. Letters such as s, u or x are not hex
  // digits and need no break.
  expect_table({{posix, "//a", "", "/\x1f" "a"},  // pathlib keeps "//" as a root of its own
                {posix, "./a", "", ".\x1f" "a"},  // pathlib drops "."
                {windows, "\\dir\\file", "", "dir\x1f" "file"},  // a single leading backslash leaves no piece
                {windows, "\\\\server\\share\\x", "", "\\\\server\x1fshare\x1fx"},
                {windows, "\\\\.\\D:\\x", "", "\\\\.\\D:\\\x1fx"},
                {windows, "\\\\?\\D:", "", "\\\\?\\D:\\"},
                {windows, "\\\\?\\", "", "\\\\?\\"},
                {windows, "D:", "", "D:\\"},
                {windows, "D:dir\\x", "", "D:dir\\\x1fx"},  // anything that starts like a drive gets "\"
                {native, "/usr/lib", "", "/\x1fusr\x1flib"},
                {native, "a\\b", "", "a\\b"}},
               split);
}

TEST(PathStringLastComponent, AgreesWithPathlibName) {
  expect_pathlib_agrees("p.name",
                        {{posix, "/a/b/"},
                         {posix, "a"},
                         {posix, "/a/b.txt"},
                         {posix, "/données/été"},
                         {windows, "D:\\dir\\file.txt"},
                         {windows, "dir\\x\\"}},
                        last_component);
  // A root is its own last component here, so these cases cannot go to pathlib, which gives a root
  // no name.
  expect_table({{posix, "/", "", "/"},  // pathlib: ""
                {posix, "", "", ""},
                {windows, "D:\\", "", "D:\\"}},  // pathlib: ""
               last_component);
}

TEST(PathStringExtension, AgreesWithPathlibSuffix) {
  // pathlib's suffix includes the dot and ours does not, hence [1:]; the slice of an empty suffix
  // is still empty. "/a.b/c" shows that a dot in a folder's name does not count.
  expect_pathlib_agrees("p.suffix[1:]",
                        {{posix, "archive.tar.gz"},
                         {posix, "README"},
                         {posix, "name."},
                         {posix, "/x/photo.jpg"},
                         {posix, "/a.b/c"},
                         {posix, "/x/été.tXt"},
                         {windows, "D:\\a.b\\c.txt"}},
                        extension);
  // A name that starts with its only dot is all extension here; pathlib sees no suffix.
  expect_table({{posix, ".bashrc", "", "bashrc"}, {posix, "/", "", ""}}, extension);
}

TEST(PathStringFilename, AgreesWithPathlibStemAndName) {
  // This test asks Python directly, because filename takes a flag that the common adapter shape
  // has no place for. None of the paths may hold a newline.
  std::vector<std::string> paths = {"/x/photo.jpg", "archive.tar.gz", "README", "name.", "/a/b/"};
  std::string program =
      "import sys\nfrom pathlib import PurePosixPath as P\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    print(P(line).stem + '\\x1f' + P(line).name)\n";
  std::vector<std::string> answers = qmtest::python_lines(program, paths);
  for (size_t i = 0; i < paths.size(); ++i) {
    // The flag says whether the extension stays: false is held against stem and true against name.
    // "archive.tar.gz" gives "archive.tar" and "archive.tar.gz", so just the last extension is
    // cut.
    EXPECT_EQ(ps::filename(paths[i], false, posix) + "\x1f" + ps::filename(paths[i], true, posix), answers[i])
        << paths[i];
  }
  EXPECT_EQ(ps::filename(".bashrc", false, posix), "");  // pathlib's stem: ".bashrc"
  EXPECT_EQ(ps::filename("D:\\x\\photo.jpg", false, windows), "photo");
}

TEST(PathStringRemoveLastComponent, AgreesWithPathlibParent) {
  // A root is its own parent, so a loop that climbs with this function must stop at the root by
  // itself. A trailing separator goes along with the component before it: "a/b/" gives "a", not
  // "a/b".
  expect_pathlib_agrees("p.parent",
                        {{posix, "/a/b"},
                         {posix, "/a"},
                         {posix, "/"},
                         {posix, "a/b/"},
                         {posix, "/a/b/c/"},
                         {posix, "/données/été"},
                         {windows, "D:\\dir"},
                         {windows, "D:\\a\\b"},
                         {windows, "D:\\"},
                         {windows, "\\\\?\\D:\\a"},
                         {windows, "\\\\?\\D:\\a\\b"},
                         {windows, "\\\\?\\D:\\"}},
                        parent);
}

TEST(PathStringRemoveLastComponent, KeepsItsOwnRulesForRelativeAndRepeatedSeparators) {
  // Unlike pathlib, a relative path with one component ends up empty. The root separator survives,
  // as "/a/" giving "/" shows, but a lone leading backslash in windows style is no root and
  // disappears with its component.
  expect_table({{posix, "a", "", ""},  // pathlib: "."
                {posix, "", "", ""},
                {posix, "a//b", "", "a/"},  // only the last separator goes
                {posix, "//", "", "/"},
                {posix, "/a/", "", "/"},
                {native, "/a/b", "", "/a"},
                {windows, "\\dir", "", ""},  // pathlib: "\"
                {windows, "D:", "", ""},
                {windows, "D:\\a\\", "", "D:\\"},
                {windows, "dir\\x", "", "dir"}},
               parent);
}

TEST(PathStringAppend, AgreesWithPathlibJoinForRelativeComponents) {
  // a[1] is the second field of the record, the component to append. An empty side adds no
  // separator: "" with "b" gives "b", and "a" with "" gives "a".
  expect_pathlib_agrees("p / a[1]",
                        {{posix, "a", "b"},
                         {posix, "a/", "b"},
                         {posix, "", "b"},
                         {posix, "a", ""},
                         {posix, "/", "x"},
                         {posix, "/données", "été"},
                         {windows, "D:\\dir", "f"},
                         {windows, "D:\\", "f"}},
                        append);
}

TEST(PathStringAppend, KeepsSeparatorsThatBothSidesBring) {
  // A separator is added when neither side brings one, and none is ever taken away, so "a/" with
  // "/b" keeps both. In windows style "/" does not count as a separator, and "a/" still gets a
  // backslash.
  expect_table({{posix, "a/", "/b", "a//b"},  // pathlib: "/b"
                {posix, "a", "/b", "a/b"},  // pathlib: "/b"
                {native, "a", "b", "a/b"},
                {windows, "a", "b", "a\\b"},
                {windows, "a/", "b", "a/\\b"}},
               append);
  u8string path("a");
  ps::append(path, u8string("b"));  // native by default
  EXPECT_EQ(path.str(), "a/b");
}

TEST(PathStringJoin, AppendsEachComponentInNativeStyle) {
  // The first argument is the base and the others are appended in turn. Empty ones add nothing, so
  // "", "a", "", "b" gives "a/b" without a leading or doubled separator.
  EXPECT_EQ(ps::join("/Volumes/x", "logs").str(), "/Volumes/x/logs");
  EXPECT_EQ(ps::join("/Volumes/x/", "logs", "prepare.log").str(), "/Volumes/x/logs/prepare.log");
  EXPECT_EQ(ps::join("", "a", "", "b").str(), "a/b");
}

TEST(PathStringRoots, RecognisesRootsPrefixesAndPrefixedDrives) {
  const auto is_root = [](const auto& path, const auto&, path_style style) { return text(ps::is_root(path, style)); };
  // The whole text has to be the root: "//" and "D:" fail, though split gives a root piece for
  // both. A drive must be a letter, which rules out "1:\".
  expect_table({{posix, "/", "", "true"},
                {posix, "//", "", "false"},
                {posix, "", "", "false"},
                {native, "/", "", "true"},
                {windows, "/", "", "false"},
                {windows, "D:\\", "", "true"},
                {windows, "D:", "", "false"},
                {windows, "1:\\", "", "false"},
                {windows, "D:\\a", "", "false"},
                {windows, "\\\\?\\D:\\", "", "true"},
                {windows, "\\\\.\\D:\\", "", "false"}},  // only the long-path form names a drive root
               is_root);
  // root_prefix looks at the text alone and takes no style; the adapter accepts one and drops it
  // to fit the table helper.
  const auto prefix = [](const auto& path, const auto&, path_style) { return text(ps::root_prefix(path)); };
  expect_table({{windows, "\\\\?\\D:\\x", "", "\\\\?\\"},
                {windows, "\\\\.\\COM1", "", "\\\\.\\"},
                {windows, "\\\\server\\share", "", "\\\\"},
                {windows, "\\x", "", ""},
                {windows, "D:\\", "", ""}},
               prefix);
  const auto prefixed_drive = [](const auto& path, const auto&, path_style) {
    return text(ps::is_prefixed_drive(path));
  };
  // What counts is "\\?\" or "\\.\" followed by a letter and a colon, whatever comes after.
  // "\\?\D" lacks the colon and "\\D:\" lacks the full prefix.
  expect_table({{windows, "\\\\?\\D:", "", "true"},
                {windows, "\\\\.\\d:\\x", "", "true"},
                {windows, "\\\\?\\UNC\\x", "", "false"},
                {windows, "\\\\?\\D", "", "false"},
                {windows, "\\\\D:\\", "", "false"},
                {windows, "D:\\", "", "false"}},
               prefixed_drive);
}

TEST(PathStringSeparator, RewritesNativeToPosixInTheCallersVariable) {
  // separator takes the style by reference and replaces native with the style it stands for. A
  // caller that passes the same variable on afterwards passes posix, so the variable has to be set
  // again for the windows half.
  path_style style = native;
  EXPECT_EQ(ps::separator(style), "/");
  EXPECT_EQ(style, posix);
  style = windows;
  EXPECT_EQ(ps::separator<u8string>(style).str(), "\\");
  EXPECT_EQ(style, windows);
}

TEST(SplitAnyOf, EmptyPiecesOnlyBetweenDelimitersAndOnlyWhenAsked) {
  struct SplitCase {
    std::string text;
    std::string delimiters;
    int skip_empty;
    std::vector<std::string> expected;
  };
  // One delimiter at the start or end leaves no empty piece, but two in a row leave one between
  // them: ",,a" gives "", "a". The text with NULs is built with its length, 8, because a plain
  // literal would end at the first NUL.
  const std::vector<SplitCase> cases = {
      {",a,,b,", ",", 0, {"a", "", "b"}},
      {",a,,b,", ",", 1, {"a", "b"}},
      {",,a", ",", 0, {"", "a"}},
      {"a,,,b", ",", 0, {"a", "", "", "b"}},
      {"a;b,c", ",;", 1, {"a", "b", "c"}},
      {std::string("one\0two\0", 8), std::string("\0", 1), 1, {"one", "two"}},
      {"", ",", 0, {}},
      {"abc", ",", 0, {"abc"}},
  };
  for (const SplitCase& c : cases) {
    // The entry already present must survive: split_any_of appends to the vector and does not
    // clear it.
    std::vector<std::string> out = {"kept"};
    korvane::split_any_of(c.text.begin(), c.text.end(), c.delimiters, out, c.skip_empty);
    std::vector<std::string> expected = c.expected;
    expected.insert(expected.begin(), "kept");
    EXPECT_EQ(out, expected) << "\"" << c.text << "\" skip_empty " << c.skip_empty;

    // Lengths are passed here as well, so that a NUL in the text or among the delimiters is
    // carried over as data.
    u8string u(u8string::exact_length, c.text.data(), c.text.size());
    u8string delimiters(u8string::exact_length, c.delimiters.data(), c.delimiters.size());
    std::vector<u8string> u8_out;
    korvane::split_any_of(u.begin(), u.end(), delimiters, u8_out, c.skip_empty);
    EXPECT_EQ(text(u8_out), text(c.expected)) << "\"" << c.text << "\" as u8string";
  }
}

TEST(SplitAnyOf, UnicodeDelimitersSplitWholeCodePoints) {
  // The arrow takes three bytes in UTF-8 but has to act as one delimiter. The doubled arrow leaves
  // a single empty piece, not one for each byte.
  u8string s("a→b→→c"), arrow("→");
  std::vector<u8string> out;
  korvane::split_any_of(s.begin(), s.end(), arrow, out, 0);
  EXPECT_EQ(text(out), "a\x1f" "b\x1f\x1f" "c");
}

// Resolves symbolic links in a path, and gives the path back as it came when realpath fails.
std::string real(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) ? buffer : path;
}

TEST(PathStringAbsolute, ResolvesExistingPathsAndExtendsMissingOnes) {
  qmtest::TempDir dir;
  // The temporary folder may itself be reached through a symbolic link. absolute resolves such
  // links, so the expected answers must start from the resolved folder.
  const std::string base = real(dir.path());
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  qmtest::write_file(dir.file("file"), "x");
  // The link's target is relative, so it is looked up from the link's own folder.
  ASSERT_EQ(symlink("sub", dir.file("link").c_str()), 0);

  EXPECT_EQ(ps::absolute(dir.file("sub")), base + "/sub");
  EXPECT_EQ(ps::absolute(dir.file("link")), base + "/sub");
  EXPECT_EQ(ps::absolute(dir.file("sub/../file")), base + "/file");
  EXPECT_EQ(ps::absolute(dir.file("missing")), base + "/missing");
  // The part that exists is resolved and the rest is added as text: "link" becomes base + "/sub",
  // and "x/y.log" follows.
  EXPECT_EQ(ps::absolute(dir.file("link/x/y.log")), base + "/sub/x/y.log");
  EXPECT_EQ(ps::absolute(dir.file("missing/")), base + "/missing");
  EXPECT_EQ(ps::absolute("/"), "/");
  // A component under a file fails with ENOTDIR, not ENOENT: the path comes back unchanged.
  EXPECT_EQ(ps::absolute(dir.file("file/x")), dir.file("file/x"));
}

TEST(PathStringAbsolute, TakesARelativeMissingPathFromTheCurrentFolder) {
  qmtest::TempDir dir;
  // The current folder belongs to the whole process, so it is saved here and put back at the end.
  // Between the two chdir calls stand EXPECT checks, not ASSERT, so a failed one does not skip the
  // return.
  char saved[PATH_MAX];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string here = real(".");
  EXPECT_EQ(ps::absolute("nothing/here.log"), here + "/nothing/here.log");
  EXPECT_EQ(ps::absolute("."), here);
  ASSERT_EQ(chdir(saved), 0);
}

}  // namespace
