// korvane::filesystem::v1::path: elements, file name, extension, parent, append and comparison.
#include "foundation/path.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using korvane::path_style;
using korvane::u8string;
using korvane::filesystem::path;

// Copies each element's text while walking from begin to end, so that a sequence can be compared
// with a plain vector.
std::vector<std::string> forward_elements(const path& p) {
  std::vector<std::string> out;
  for (const path& e : p) out.push_back(e.string().str());
  return out;
}

std::vector<std::string> backward_elements(const path& p) {
  std::vector<std::string> out;
  // end() is no element, so the iterator steps back before it is read. Each text goes in at the
  // front, which turns the backward walk into forward order and lets both helpers share one
  // expected list.
  for (auto it = p.end(); !(it == p.begin());) {
    --it;
    out.insert(out.begin(), it->string().str());
  }
  return out;
}

TEST(PathElements, BothDirectionsGiveTheSameSequence) {
  struct Case {
    const char* text;
    std::vector<std::string> elements;
  };
  // A run of separators counts as one. At the start it gives a single "/" element; after a name it
  // gives a "." element at the end. "//" does both and gives "/", ".". Dots in the text are kept:
  // nothing is resolved.
  const Case cases[] = {
      {"", {}},
      {"/", {"/"}},
      {"/usr/lib", {"/", "usr", "lib"}},
      {"usr/lib/", {"usr", "lib", "."}},
      {"a//b", {"a", "b"}},
      {"//a", {"/", "a"}},
      {"//", {"/", "."}},
      {"////", {"/", "."}},
      {"a/b//", {"a", "b", "."}},
      {"a/.", {"a", "."}},
      {"./a/../b", {".", "a", "..", "b"}},
      {"a", {"a"}},
      {"/Bj\xC3\xB6rk/caf\xC3\xA9 au lait", {"/", "Bj\xC3\xB6rk", "caf\xC3\xA9 au lait"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    path p(c.text);
    EXPECT_EQ(forward_elements(p), c.elements);
    EXPECT_EQ(backward_elements(p), c.elements);
    // begin equals end for the empty path alone; even "/" has one element.
    EXPECT_EQ(p.begin() == p.end(), c.elements.empty());
  }
}

TEST(PathElements, EndIsAnEmptyElement) {
  path p("/a");
  // The end iterator may be dereferenced here, unlike that of a standard container, and gives an
  // empty path.
  EXPECT_TRUE(p.end()->empty());
  auto it = p.begin();
  ++it;
  ++it;
  EXPECT_TRUE(it == p.end());
}

TEST(PathElements, IteratorsOfDifferentPathsCannotBeCompared) {
  // The two paths have the same text but are separate objects. An iterator is tied to the range it
  // came from, so comparing across them throws instead of answering false.
  path a("/a"), b("/a");
  try {
    (void)(a.begin() == b.begin());
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Comparing utf-8 iterators defined with different ranges");
  }
}

TEST(PathElements, SteppingOutsideTheSequenceRaises) {
  path p("a/b");
  auto first = p.begin();
  // Stepping before the first element or past the last one throws. Each direction has an iterator
  // of its own, so the second check does not depend on what the first throw left behind.
  EXPECT_THROW(--first, utf8::not_enough_room);
  auto last = p.end();
  EXPECT_THROW(++last, utf8::not_enough_room);
}

TEST(PathDecomposition, FileNameParentRootAndExtension) {
  struct Case {
    const char* text;
    const char* filename;
    const char* parent;
    const char* root;
    const char* extension;
  };
  // filename is not simply the last element: "usr/lib/" iterates to "." at the end, yet its file
  // name is "lib" and its parent "usr". A "." that is written out, as in "a/.", is the file name.
  // A root has itself as file name and an empty parent, so climbing by parent_path ends at "".
  const Case cases[] = {
      {"/usr/lib", "lib", "/usr", "/", ""},
      {"usr/lib/", "lib", "usr", "", ""},
      {"/", "/", "", "/", ""},
      {"", "", "", "", ""},
      {"//", "/", "", "/", ""},
      {"/usr", "usr", "/", "/", ""},
      {"a", "a", "", "", ""},
      {"a/.", ".", "a", "", ""},
      {"a//b", "b", "a", "", ""},
      {"//a", "a", "/", "/", ""},
      {"/a/b/c//", "c", "/a/b", "/", ""},
      {"archive.tar.gz", "archive.tar.gz", "", "", "gz"},
      {"/x/README", "README", "/x", "/", ""},
      {"..", "..", "", "", ""},
      {"x/.", ".", "x", "", ""},
      {".profile", ".profile", "", "", "profile"},
      {"/dir.d/file", "file", "/dir.d", "/", ""},
      {"Apps/Tool.app/", "Tool.app", "Apps", "", "app"},
      {"name.", "name.", "", "", ""},
      {"/caf\xC3\xA9.plist", "caf\xC3\xA9.plist", "/", "/", "plist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    path p(c.text);
    EXPECT_EQ(p.filename().string().str(), c.filename);
    EXPECT_EQ(p.parent_path().string().str(), c.parent);
    EXPECT_EQ(p.root_directory().string().str(), c.root);
    EXPECT_EQ(p.extension().str(), c.extension);
  }
}

TEST(PathAppend, SeparatorByStyleAndNothingCollapsed) {
  struct Case {
    const char* base;
    const char* other;
    path_style style;
    const char* expected;
  };
  // The style decides what counts as a separator already present: "a\" takes "b" directly in
  // windows style, while "a/" still gets a backslash there. An empty side never brings in a
  // separator.
  const Case cases[] = {
      {"a", "b", path_style::posix, "a/b"},
      {"a", "b", path_style::native, "a/b"},
      {"a", "b", path_style::windows, "a\\b"},
      {"", "b", path_style::posix, "b"},
      {"a", "", path_style::posix, "a"},
      {"", "", path_style::windows, ""},
      {"a/", "b", path_style::posix, "a/b"},
      {"a/", "/b", path_style::posix, "a//b"},
      {"a", "/b", path_style::posix, "a/b"},
      {"a\\", "b", path_style::windows, "a\\b"},
      {"a/", "b", path_style::windows, "a/\\b"},
      {"/", "usr", path_style::posix, "/usr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.other);
    path p(c.base);
    // append changes the path in place and returns that same object, not a copy, so calls can be
    // chained.
    EXPECT_EQ(&p.append(path(c.other), c.style), &p);
    EXPECT_EQ(p.string().str(), c.expected);
  }
  // The operator takes no style and joins with "/", from a path or from plain text on the right.
  EXPECT_EQ((path("/usr") / path("lib")).string().str(), "/usr/lib");
  EXPECT_EQ((path("/usr/") / "lib").string().str(), "/usr/lib");
}

TEST(PathCompare, ElementWise) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // compare must return exactly -1, 0 or 1, not just the right sign. The first differing element
  // decides, and if one path runs out first it is the smaller. For "ab" against "a/b" the first
  // elements are "ab" and "a", so the answer is 1.
  const Case cases[] = {
      {"/a/b", "/a", 1},
      {"/a", "/a/b", -1},
      {"/a//b", "/a/b", 0},
      {"", "", 0},
      {"", "a", -1},
      {"a", "", 1},
      {"a", "b", -1},
      {"b", "a", 1},
      {"a/", "a", 1},      // the trailing separator is a "." element
      {"A", "a", -1},      // exact, case-sensitive
      {"/", "a", -1},      // "/" sorts before letters
      {"ab", "a/b", 1},    // elements, not characters, are compared
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " <=> " + c.b);
    EXPECT_EQ(path(c.a).compare(path(c.b)), c.expected);
    // Equality has to agree with compare, so "/a//b" and "/a/b" are equal although their texts
    // differ.
    EXPECT_EQ(path(c.a) == path(c.b), c.expected == 0);
  }
}

TEST(PathText, ConstructionKeepsTextButNormalisesThroughTheString) {
  // Repeated separators and dots stay in the stored text; they are skipped or kept when elements
  // are read, not at construction.
  EXPECT_EQ(path("a//./b/").string().str(), "a//./b/");
  EXPECT_STREQ(path("/x y").c_str(), "/x y");
  EXPECT_TRUE(path().empty());
  EXPECT_FALSE(path("/").empty());
  // A u8string made from a decomposed name is stored composed.
  EXPECT_EQ(path(u8string("/e\xCC\x81")).string().str(), "/\xC3\xA9");
}

TEST(PathText, FileSystemBytesAreKeptAsTheyAre) {
  // "e" followed by a combining accent would be composed by the ordinary constructor, as the test
  // above shows. from_file_system keeps the bytes, and so must whatever is derived from such a
  // path: its parent, its file name and the result of append.
  path decomposed = path::from_file_system("/d/e\xCC\x81/f");
  EXPECT_EQ(decomposed.string().str(), "/d/e\xCC\x81/f");
  EXPECT_EQ(decomposed.parent_path().string().str(), "/d/e\xCC\x81");
  EXPECT_EQ(decomposed.parent_path().filename().string().str(), "e\xCC\x81");
  // On a file system that keeps bytes the two spellings name two different files.
  EXPECT_NE(decomposed.compare(path("/d/\xC3\xA9/f")), 0);
  path below = decomposed;
  below.append(path("x"), path_style::posix);
  EXPECT_EQ(below.string().str(), "/d/e\xCC\x81/f/x");
  // The byte FF cannot occur in UTF-8. Keeping bytes as they are does not extend to text that is
  // not UTF-8.
  EXPECT_THROW(path::from_file_system("/d/\xFF"), utf8::invalid_utf8);
  EXPECT_TRUE(path::from_file_system("").empty());
}

}  // namespace
