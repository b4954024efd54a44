#include "tests/support/plist_writer.h"

#include <gtest/gtest.h>

#include "tests/support/environment.h"
#include "tests/support/python.h"

namespace qmtest {
namespace {

// Python's plistlib (an XML parser that refuses bad escapes and bad base64) reads back what we
// write: escaped text, data of every padding length and long enough to wrap, nesting, raw XML.
TEST(PlistWriter, WritesWhatAStrictParserReadsBack) {
  QM_REQUIRE_PROGRAM("python3");
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
  PlistNode inner = PlistNode::dict();
  inner.set("empty", PlistNode::array());
  PlistNode list = PlistNode::array();
  list.push(PlistNode::string("a"));
  list.push(std::move(inner));
  PlistNode root = PlistNode::dict();
  root.set("name", PlistNode::string("R&D <disk> \"1\" caf\xC3\xA9"));
  root.set("long", PlistNode::data(bytes));
  for (int n = 0; n <= 3; ++n) root.set("data" + std::to_string(n), PlistNode::data(bytes.substr(0, n)));
  root.set("count", PlistNode::integer(-5));
  root.set("flag", PlistNode::raw("<true/>"));
  root.set("list", std::move(list));
  root.set("name", PlistNode::string("R&D <disk> \"1\" caf\xC3\xA9"));  // replaces, keeps its place

  std::string out = python(
      "import plistlib, sys\n"
      "p = plistlib.loads(sys.stdin.buffer.read())\n"
      "print(list(p))\n"
      "print(p['name'], p['count'], p['flag'], p['list'])\n"
      "print(p['long'].hex() == bytes((i * 7) % 256 for i in range(1000)).hex())\n"
      "print([p['data%d' % n].hex() for n in range(4)])\n",
      write_plist_xml(root));
  EXPECT_EQ(out,
            "['name', 'long', 'data0', 'data1', 'data2', 'data3', 'count', 'flag', 'list']\n"
            "R&D <disk> \"1\" caf\xC3\xA9 -5 True ['a', {'empty': []}]\n"
            "True\n"
            "['', '00', '0007', '00070e']\n");
}

}  // namespace
}  // namespace qmtest
