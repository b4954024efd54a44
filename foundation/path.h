// korvane::filesystem::v1::path: one string in generic form, taken apart at "/" only.
//
// A path never rewrites its text: separators are not collapsed and "." and ".." stay as they are.
// Elements are walked by code point; the first element of an absolute path is "/", runs of
// separators only separate, and a trailing separator adds a final "." element.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/path_style.h"
#include "foundation/u8string.h"

namespace korvane {
namespace filesystem {
inline namespace v1 {

template <typename String>
class basic_path {
 public:
  class iterator;
  using const_iterator = iterator;
  using string_type = String;

  basic_path() = default;
  // The text is stored unchanged (after the string type's own validation).
  basic_path(const String& text) : text_(text) {}
  basic_path(String&& text) noexcept : text_(std::move(text)) {}
  template <typename T,
            std::enable_if_t<std::is_constructible_v<String, T&&> &&
                                 !std::is_same_v<std::decay_t<T>, String> &&
                                 !std::is_same_v<std::decay_t<T>, basic_path>,
                             int> = 0>
  basic_path(T&& text) : text_(std::forward<T>(text)) {}

  // A path whose text is exactly these bytes, for names handed out by the file system: the bytes
  // are validated as UTF-8 (utf8::invalid_utf8 when they are not) but never normalised, so that
  // a name stored decomposed on a file system that keeps bytes stays reachable through the path.
  static basic_path from_file_system(std::string_view bytes);

  // Appends other's text, with the style's separator in between when neither side brings one;
  // an empty other changes nothing.
  basic_path& append(const basic_path& other, path_style style);

  // The last element, stepping over the "." of a trailing separator; empty for an empty path.
  basic_path filename() const;
  // The file name's text after its last "."; empty for ".", "..", or a name without a dot.
  String extension() const;
  // The elements before the file name, joined with "/"; empty when there are none.
  basic_path parent_path() const;
  // "/" when the first element is "/", else empty.
  basic_path root_directory() const;
  // Element by element (exact, case-sensitive): 0 equal, -1 this ends first or sorts first, 1 else.
  int compare(const basic_path& other) const;

  iterator begin() const;
  iterator end() const;

  const String& string() const noexcept { return text_; }
  const char* c_str() const noexcept { return text_.c_str(); }
  bool empty() const noexcept { return text_.empty(); }

  // A copy of a with b appended in posix style.
  friend basic_path operator/(const basic_path& a, const basic_path& b) {
    basic_path result(a);
    result.append(b, path_style::posix);
    return result;
  }
  // Element-wise, as compare.
  friend bool operator==(const basic_path& a, const basic_path& b) { return a.compare(b) == 0; }
  friend bool operator<(const basic_path& a, const basic_path& b) { return a.compare(b) < 0; }

 private:
  // The element that filename gives (the one before a trailing separator's "."); text not empty.
  iterator file_name_position() const;

  String text_;
};

// A bidirectional walk over the elements of one path's text. It refers to the path's text, so it
// is valid only while that path lives unchanged.
template <typename String>
class basic_path<String>::iterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = basic_path;
  using difference_type = std::ptrdiff_t;
  using pointer = const basic_path*;
  using reference = const basic_path&;

  iterator() = default;

  // The current element; an empty path at the end position.
  reference operator*() const { return element_; }
  pointer operator->() const { return &element_; }
  // To the next element, or to the end position after the last one.
  iterator& operator++();
  iterator operator++(int) {
    iterator before = *this;
    ++*this;
    return before;
  }
  // To the previous element; before the first one raises utf8::not_enough_room.
  iterator& operator--();
  iterator operator--(int) {
    iterator before = *this;
    --*this;
    return before;
  }
  // Same text and same element start; iterators of different texts raise std::logic_error.
  bool operator==(const iterator& other) const { return start_ == other.start_; }

 private:
  friend class basic_path;
  using text_iterator = typename String::iterator;

  iterator(const String& text, size_t start_offset);
  // Sets start_ and element_ for the element that begins at the given byte offset.
  void load(size_t start_offset);

  basic_path element_;
  const String* text_ = nullptr;
  text_iterator first_;  // the text's beginning and end, fixed for the iterator's life
  text_iterator last_;
  text_iterator start_;  // where the current element begins (last_ at the end position)
};

using path = basic_path<u8string>;

extern template class basic_path<u8string>;

}  // namespace v1
}  // namespace filesystem
}  // namespace korvane
