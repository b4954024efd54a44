/*
 * Builds a property-list tree and prints it as XML. Nodes own their children by value, and
 * write_plist_xml walks them recursively, appending to one string while the depth sets the tabs
 * and the width of base64 lines. Text and keys are escaped on output and data is encoded then, so
 * the tree holds plain values that tests can edit up to that moment.
 */
#include "tests/support/plist_writer.h"

#include <algorithm>

namespace qmtest {
namespace {

std::string escape_xml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Going character by character keeps the "&" of an inserted entity from being escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void indent(int depth, std::string& out) { out.append(static_cast<size_t>(depth), '\t'); }

// The platform's writer narrows base64 lines as the nesting deepens: 76 columns less a tab
// stop of 8 per level, never below a minimum.
void write_data(const std::string& bytes, int depth, std::string& out) {
  out += "<data>\n";
  std::string encoded = base64_encode(bytes);
  // Depth 2 gives 60 columns; depth 8 would leave 12 and is raised to 16.
  size_t width = static_cast<size_t>(std::max(76 - 8 * depth, 16));
  width -= width % 4;
  // The last line takes what is left, and empty data writes the two tags with no line between
  // them.
  for (size_t at = 0; at < encoded.size(); at += width) {
    indent(depth, out);
    out.append(encoded, at, width);
    out += '\n';
  }
  indent(depth, out);
  out += "</data>\n";
}

// The caller has already indented the current line, so a node starts with its opening tag and ends
// with a newline. Containers indent their children one level deeper and their own closing tag at
// depth.
void write_node(const PlistNode& node, int depth, std::string& out) {
  switch (node.kind()) {
    case PlistNode::Kind::dict:
      out += "<dict>\n";
      for (auto& [key, value] : node.entries()) {
        indent(depth + 1, out);
        out += "<key>" + escape_xml(key) + "</key>\n";
        indent(depth + 1, out);
        write_node(value, depth + 1, out);
      }
      indent(depth, out);
      out += "</dict>\n";
      break;
    case PlistNode::Kind::array:
      out += "<array>\n";
      for (auto& item : node.items()) {
        indent(depth + 1, out);
        write_node(item, depth + 1, out);
      }
      indent(depth, out);
      out += "</array>\n";
      break;
    case PlistNode::Kind::string: out += "<string>" + escape_xml(node.text()) + "</string>\n"; break;
    case PlistNode::Kind::data: write_data(node.text(), depth, out); break;
    case PlistNode::Kind::integer: out += "<integer>" + node.text() + "</integer>\n"; break;
    // Neither escaped nor checked, which lets a test put malformed XML into the document.
    case PlistNode::Kind::raw: out += node.text() + "\n"; break;
  }
}

}  // namespace

PlistNode PlistNode::dict() { return PlistNode(Kind::dict); }
PlistNode PlistNode::array() { return PlistNode(Kind::array); }
PlistNode PlistNode::string(std::string text) { return PlistNode(Kind::string, std::move(text)); }
PlistNode PlistNode::data(std::string bytes) { return PlistNode(Kind::data, std::move(bytes)); }
PlistNode PlistNode::integer(int64_t value) { return PlistNode(Kind::integer, std::to_string(value)); }
PlistNode PlistNode::raw(std::string xml) { return PlistNode(Kind::raw, std::move(xml)); }

// The pointer leads into the entries vector, so adding or erasing entries can invalidate it.
PlistNode* PlistNode::find(const std::string& key) {
  for (auto& [k, v] : entries_)
    if (k == key) return &v;
  return nullptr;
}

PlistNode& PlistNode::set(const std::string& key, PlistNode value) {
  // Assigning in place keeps the entry's position in the output and prevents a second entry with
  // the same key.
  if (PlistNode* existing = find(key)) return *existing = std::move(value);
  entries_.emplace_back(key, std::move(value));
  return entries_.back().second;
}

bool PlistNode::erase(const std::string& key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

PlistNode& PlistNode::push(PlistNode value) {
  items_.push_back(std::move(value));
  // This reference holds until the vector next reallocates, so a later push can invalidate it.
  return items_.back();
}

std::string write_plist_xml(const PlistNode& root) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  write_node(root, 0, out);
  out += "</plist>\n";
  return out;
}

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" is 0x4D616E and
// gives "TWFu".
std::string base64_encode(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over are padded with zero bits, and "=" fills the group: "M" gives
  // "TQ==" and "Ma" gives "TWE=".
  if (size_t rest = bytes.size() - i) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace qmtest
