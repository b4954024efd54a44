#include "foundation/path.h"

#include <string>

#include <utf8.h>

namespace korvane {
namespace filesystem {
inline namespace v1 {
namespace {

constexpr char kSeparator = '/';

// Byte offsets into the text stand for code-point positions: "/" is ASCII and never occurs inside
// a multi-byte UTF-8 sequence, so every element starts on a code-point boundary.
struct Text {
  const char* bytes;
  size_t size;

  bool separator_at(size_t i) const { return bytes[i] == kSeparator; }
  bool is_root_start(size_t s) const { return s == 0 && size > 0 && separator_at(0); }
  // The "." that a trailing separator stands for begins at the last separator.
  bool is_trailing_dot_start(size_t s) const { return s > 0 && s < size && separator_at(s); }

  size_t skip_separators(size_t i) const {
    while (i < size && separator_at(i)) ++i;
    return i;
  }
  size_t run_end(size_t i) const {
    while (i < size && !separator_at(i)) ++i;
    return i;
  }
  // Start of the run of non-separators that ends at j (j > 0, bytes[j - 1] not a separator).
  size_t run_start(size_t j) const {
    while (j > 0 && !separator_at(j - 1)) --j;
    return j;
  }

  // Start of the element after the one at s; size for the end position.
  size_t next_start(size_t s) const {
    if (is_trailing_dot_start(s)) return size;
    size_t element_end = is_root_start(s) ? 1 : run_end(s);
    size_t next = skip_separators(element_end);
    if (next < size) return next;
    // Separators after a name (or more than one alone) end in a "." element.
    bool trailing = is_root_start(s) ? size > 1 : element_end < size;
    return trailing ? size - 1 : size;
  }

  // Start of the element before the one at s (s > 0, or s == size for the end position).
  size_t previous_start(size_t s) const {
    if (s == size && separator_at(size - 1)) return size == 1 ? 0 : size - 1;
    size_t j = s;
    if (s == size) return run_start(j);
    while (j > 0 && separator_at(j - 1)) --j;
    return j == 0 ? 0 : run_start(j);
  }

  // The element's text: "/" for the root, "." for a trailing separator, else the run of names.
  std::string_view element(size_t s) const {
    if (s >= size) return {};
    if (is_root_start(s)) return "/";
    if (is_trailing_dot_start(s)) return ".";
    return std::string_view(bytes + s, run_end(s) - s);
  }
};

template <typename String>
Text text_of(const String& s) {
  return Text{s.str().data(), s.str().size()};
}

// Appends piece with the separator in between when neither side brings one. Joined bytewise: for
// texts in NFC this is what a string append gives (a combining mark at the start of piece follows
// a separator, which nothing composes with), and a name that the file system stores decomposed
// keeps its bytes.
void join_bytes(std::string& joined, std::string_view piece, char separator) {
  if (piece.empty()) return;
  if (!joined.empty() && joined.back() != separator && piece.front() != separator) joined += separator;
  joined += piece;
}

// Bytes cut out of a valid string, kept as they are.
template <typename String>
String string_of_bytes(std::string_view bytes) {
  if (bytes.empty()) return String();
  const char* first = bytes.data();
  return String(first, first + bytes.size());
}

}  // namespace

template <typename String>
basic_path<String> basic_path<String>::from_file_system(std::string_view bytes) {
  const char* invalid = utf8::find_invalid(bytes.begin(), bytes.end());
  if (invalid != bytes.end()) throw utf8::invalid_utf8(static_cast<uint8_t>(*invalid));
  return basic_path(string_of_bytes<String>(bytes));
}

template <typename String>
basic_path<String>& basic_path<String>::append(const basic_path& other, path_style style) {
  if (other.empty()) return *this;
  std::string joined = text_.str();
  join_bytes(joined, other.text_.str(), style == path_style::windows ? '\\' : '/');
  text_ = string_of_bytes<String>(joined);
  return *this;
}

template <typename String>
typename basic_path<String>::iterator basic_path<String>::file_name_position() const {
  iterator it = end();
  --it;
  if (text_.str().back() == kSeparator && it->text_.str() == "." && !(it == begin())) --it;
  return it;
}

template <typename String>
basic_path<String> basic_path<String>::filename() const {
  if (empty()) return basic_path();
  return *file_name_position();
}

template <typename String>
String basic_path<String>::extension() const {
  String name = filename().text_;
  if (name.str() == "." || name.str() == "..") return String();
  long dot = name.rfind(U'.');
  if (dot < 0) return String();
  return name.substr(static_cast<size_t>(dot) + 1);
}

template <typename String>
basic_path<String> basic_path<String>::parent_path() const {
  if (empty()) return basic_path();
  iterator last = file_name_position();
  std::string joined;
  for (iterator it = begin(); !(it == last); ++it) join_bytes(joined, it->text_.str(), kSeparator);
  return basic_path(string_of_bytes<String>(joined));
}

template <typename String>
basic_path<String> basic_path<String>::root_directory() const {
  if (!empty() && text_.str().front() == kSeparator) return basic_path(String("/"));
  return basic_path();
}

template <typename String>
int basic_path<String>::compare(const basic_path& other) const {
  iterator a = begin(), a_end = end();
  iterator b = other.begin(), b_end = other.end();
  for (;; ++a, ++b) {
    bool a_done = a == a_end;
    bool b_done = b == b_end;
    if (a_done && b_done) return 0;
    if (b_done) return 1;
    if (a_done) return -1;
    int c = a->text_.compare(b->text_, 0);
    if (c != 0) return c < 0 ? -1 : 1;
  }
}

template <typename String>
typename basic_path<String>::iterator basic_path<String>::begin() const {
  return iterator(text_, 0);
}

template <typename String>
typename basic_path<String>::iterator basic_path<String>::end() const {
  return iterator(text_, text_.str().size());
}

template <typename String>
basic_path<String>::iterator::iterator(const String& text, size_t start_offset)
    : text_(&text), first_(text, 0), last_(text, text.str().size()) {
  load(start_offset);
}

template <typename String>
void basic_path<String>::iterator::load(size_t start_offset) {
  start_ = text_iterator(*text_, start_offset);
  element_ = basic_path(string_of_bytes<String>(text_of(*text_).element(start_offset)));
}

template <typename String>
typename basic_path<String>::iterator& basic_path<String>::iterator::operator++() {
  Text text = text_of(*text_);
  size_t s = start_.byte_offset();
  if (s == text.size) {
    text_iterator past = last_;
    ++past;  // raises utf8::not_enough_room: there is nothing after the end position
  }
  load(text.next_start(s));
  return *this;
}

template <typename String>
typename basic_path<String>::iterator& basic_path<String>::iterator::operator--() {
  Text text = text_of(*text_);
  size_t s = start_.byte_offset();
  if (s == 0) {
    text_iterator before = first_;
    --before;  // raises utf8::not_enough_room: there is nothing before the first element
  }
  load(text.previous_start(s));
  return *this;
}

template class basic_path<u8string>;

}  // namespace v1
}  // namespace filesystem
}  // namespace korvane
