/*
 * Takes MutableDictionary from reading a property list, through changing an array inside it, to
 * writing the whole back as XML. The test helpers make the input files and read the results, so
 * the class is not checked against itself alone. Content that is no dictionary, or goes past the
 * limits on size and depth, must give a null pointer. The last test watches the file system during
 * an atomic write: what an open reader still sees, and what a failed write leaves behind.
 */
#include "platform/property_list_dictionary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/forked_child.h"
#include "tests/support/plist_files.h"
#include "tests/support/python.h"
#include "tests/support/temp_dir.h"

namespace {

using qmtest::PlistFormat;

// Written as JSON, from which write_plist makes the list. "Nested" mixes value types that the test
// never touches, so they show whether a rewrite keeps what was not changed.
const char* const kList =
    R"({"Buttons": [{"TitleKey": "A"}, {"TitleKey": "B"}], "Version": 3, "Nested": {"Data": [1, 2.5, true, "x"]}})";

TEST(MutableDictionary, ReadsXmlAndBinaryListsChangesAnArrayAndWritesXml) {
  // Both formats go through the same steps, and the result is XML whichever one was read.
  for (PlistFormat format : {PlistFormat::xml, PlistFormat::binary}) {
    SCOPED_TRACE(format == PlistFormat::xml ? "xml" : "binary");
    qmtest::TempDir dir;
    qmtest::write_plist(dir.file("in.plist"), kList, format);
    auto list = platform::MutableDictionary::with_contents_of_file(dir.file("in.plist"));
    ASSERT_NE(list, nullptr);
    // The array refers to the one inside the list: it is never handed back after the changes
    // below, yet they appear in what the list writes.
    auto buttons = list->array_for_key("Buttons");
    ASSERT_TRUE(buttons.has_value());
    EXPECT_EQ(buttons->count(), 2u);
    buttons->remove_all_objects();
    EXPECT_EQ(buttons->count(), 0u);
    // Zeta stands before Alpha to tell kept order from sorted order, and the value has characters
    // that XML must escape as well as some beyond ASCII.
    buttons->add_string_dictionary({{"Zeta", "last key first"}, {"Alpha", "Ünïcödé & <xml>"}});
    EXPECT_EQ(buttons->count(), 1u);
    EXPECT_FALSE(list->array_for_key("Version").has_value()) << "an integer is no array";
    EXPECT_FALSE(list->array_for_key("Missing").has_value());

    // The same list is written twice, so the first write must leave it intact for the second.
    for (bool atomically : {true, false}) {
      const std::string out = dir.file(atomically ? "atomic.plist" : "plain.plist");
      ASSERT_TRUE(list->write_to_file(out, atomically));
      const qmtest::PlistContent written = qmtest::read_plist(out);
      EXPECT_EQ(written.format, "xml");
      // The keys are sorted in this JSON, Alpha before Zeta, so it cannot show their order in the
      // file; the raw text is searched for that below.
      EXPECT_EQ(written.json,
                R"({"Buttons":[{"Alpha":"Ünïcödé & <xml>","Zeta":"last key first"}],)"
                R"("Nested":{"Data":[1,2.5,true,"x"]},"Version":3})");
      // The button's keys keep their order.
      std::string text = qmtest::read_file(out);
      EXPECT_LT(text.find("Zeta"), text.find("Alpha"));
      struct stat status;
      ASSERT_EQ(stat(out.c_str(), &status), 0);
      // Both ways of writing must end with the same mode. A temporary file from mkstemp starts as
      // 0600, and a rename would keep that.
      EXPECT_EQ(status.st_mode & 0777, 0644u);
    }
  }
}

TEST(MutableDictionary, RefusesWhatIsNotADictionaryList) {
  struct Case {
    const char* name;
    // In the "too large" case the string alone is max_file_size long, so the tags around it push
    // the file over the limit.
    std::string content;  // written as it stands
  } cases[] = {
      {"an array at the top", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
      {"a string at the top", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>"},
      {"text in another format", "{ Buttons = (); }"},
      {"a binary list cut short", "bplist00\xd1\x01\x02"},
      {"an empty file", ""},
      {"too large", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>K</key><string>" +
                        std::string(platform::MutableDictionary::max_file_size, 'x') + "</string></dict></plist>"},
      {"nested too deep", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>K</key>" + std::string() +
                              [] {
                                std::string deep;
                                // Every tag is closed again below, so the depth is the only thing
                                // wrong with this list.
                                for (size_t i = 0; i < 100000; ++i) deep += "<array>";
                                for (size_t i = 0; i < 100000; ++i) deep += "</array>";
                                return deep;
                              }() +
                              "</dict></plist>"},
  };
  qmtest::TempDir dir;
  for (const auto& c : cases) {
    qmtest::write_file(dir.file("list.plist"), c.content);
    EXPECT_EQ(platform::MutableDictionary::with_contents_of_file(dir.file("list.plist")), nullptr) << c.name;
  }
  EXPECT_EQ(platform::MutableDictionary::with_contents_of_file(dir.file("missing.plist")), nullptr);
  EXPECT_EQ(platform::MutableDictionary::with_contents_of_file(dir.path()), nullptr) << "a folder";
}

TEST(MutableDictionary, AnAtomicWriteReplacesTheFileInOneStepOrLeavesItAlone) {
  qmtest::TempDir dir;
  qmtest::write_plist(dir.file("list.plist"), kList, PlistFormat::binary);
  auto list = platform::MutableDictionary::with_contents_of_file(dir.file("list.plist"));
  ASSERT_NE(list, nullptr);

  // A reader that holds the old file open keeps reading the old content: the new one is
  // another file, renamed into place.
  const std::string before = qmtest::read_file(dir.file("list.plist"));
  // Opened before the write, so that the descriptor stays with the old file while the name moves
  // on to the new one.
  int reader = open(dir.file("list.plist").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(list->write_to_file(dir.file("list.plist"), true));
  std::string seen(before.size(), '\0');
  // Had the file been rewritten in place, this would read the start of the XML and not the binary
  // content from before.
  EXPECT_EQ(pread(reader, seen.data(), seen.size(), 0), static_cast<ssize_t>(before.size()));
  close(reader);
  EXPECT_EQ(seen, before);
  EXPECT_EQ(qmtest::read_plist(dir.file("list.plist")).format, "xml");

  // A write that fails part way: the old file stays, and no new file is left behind.
  const std::string written = qmtest::read_file(dir.file("list.plist"));
  // In a child process, so that the limit on file size ends with it and does not hit later writes
  // of the test. Sixteen bytes are fewer than the XML needs, so the write breaks off part way.
  EXPECT_TRUE(qmtest::run_in_child([&] {
    ASSERT_TRUE(qmtest::limit_file_size(16));
    EXPECT_FALSE(list->write_to_file(dir.file("list.plist"), true));
  }));
  EXPECT_EQ(qmtest::read_file(dir.file("list.plist")), written);
  // A temporary file that the failed write had not removed would turn up here under another name.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename(), "list.plist") << "left behind";
  // Neither way of writing creates the missing folder; both report failure.
  EXPECT_FALSE(list->write_to_file(dir.file("missing-folder/list.plist"), true));
  EXPECT_FALSE(list->write_to_file(dir.file("missing-folder/list.plist"), false));
}

}  // namespace
