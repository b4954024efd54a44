// korvane::u8string: the string type of the whole system for names, paths, keys and messages.
//
// It holds valid UTF-8 only (utfcpp's validating decoder decides), keeps text in NFC whenever the
// text carries a combining mark, and counts positions and lengths in code points. Two cached facts
// keep the common cases cheap: an all-ASCII flag that sends most operations to plain byte
// operations, and a code-point count computed lazily and stored atomically.
//
// What this file deliberately does not do: it never normalises outside the cases listed below
// (construction, append and insert of text that starts with a combining mark), so an edit such as
// erase may leave a combining mark after a different base letter; it never case-maps.
//
// Three traps are avoided on purpose: the hash agrees with
// equality, rfind on an empty string answers -1, and a zero-length buffer can be turned into an
// empty string without strlen.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <iterator>
#include <string>
#include <type_traits>

#include <utf8.h>  // the three exception classes that this type raises

namespace korvane {

class u8string {
 public:
  class iterator;
  using const_iterator = iterator;

  static constexpr size_t npos = static_cast<size_t>(-1);
  // Bit 0 of the options word of compare and find: compare by Unicode case folding.
  static constexpr unsigned case_insensitive = 1;

  // Tag of the constructors that take a length literally (the plain (pointer, length)
  // constructors read a length of 0 as "up to the terminator", which reads past a zero-length
  // buffer that is not terminated). With the tag, 0 means an empty string and a null pointer is
  // accepted with length 0.
  struct exact_length_t {
    explicit exact_length_t() = default;
  };
  static constexpr exact_length_t exact_length{};

  // Empty bytes, count -1, all-ASCII flag false.
  u8string() noexcept;
  // n bytes from s, or strlen(s) when n is 0; validated and normalised. Null s raises
  // std::invalid_argument "u8string NULL"; invalid UTF-8 raises utf8::invalid_utf8 carrying the
  // first byte of the first sequence that does not decode.
  u8string(const char* s, size_t n = 0);
  // Exactly n bytes from s (never strlen); otherwise as above.
  u8string(exact_length_t, const char* s, size_t n);
  u8string(const std::string& s);
  // Moves the bytes in when they need no normalisation.
  u8string(std::string&& s);
  // n code points, or up to the first zero code point when n is 0; always stored in NFC.
  // An invalid code point raises utf8::invalid_code_point.
  u8string(const char32_t* cps, size_t n = 0);
  // Exactly n code points (never stops at a zero code point).
  u8string(exact_length_t, const char32_t* cps, size_t n);
  u8string(const std::u32string& cps);
  // Bytes that the caller knows to be valid and normalised (text cut out of another u8string):
  // neither validated nor normalised; the flag is computed by scanning. A template only so that
  // the documented call u8string(s, 0) does not become ambiguous with this one.
  template <typename P, std::enable_if_t<std::is_same_v<P, const char*> || std::is_same_v<P, char*>, int> = 0>
  u8string(P first, P last) : u8string() {
    assign_range(first, last);
  }

  u8string(const u8string& other);
  u8string(u8string&& other) noexcept;
  u8string& operator=(const u8string& other);
  u8string& operator=(u8string&& other) noexcept;
  ~u8string();

  // Read access.
  const std::string& str() const noexcept { return bytes_; }
  const char* c_str() const noexcept { return bytes_.c_str(); }
  bool empty() const noexcept { return bytes_.empty(); }

  // The cached facts, for diagnostics and tests: the all-ASCII flag (a promise when true, nothing
  // when false) and the count as stored (-1 when not counted yet).
  bool ascii_flag() const noexcept { return all_ascii_; }
  int64_t cached_length() const noexcept { return count_.load(); }

  // Number of code points; counted once and cached.
  size_t length() const;

  u8string& append(const u8string& other);
  // Removes the last code point; a string of at most one code point becomes empty (count 0, flag true).
  void pop_back();
  // n code points from pos (to the end when npos or past it). All-ASCII strings follow
  // std::string::erase (std::out_of_range); otherwise a pos past the end raises utf8::not_enough_room.
  u8string& erase(size_t pos, size_t n = npos);
  // Erases the bytes between two positions of this string; returns an iterator at first's position.
  iterator erase(iterator first, iterator last);
  // Inserts other before code point pos; pos past the end raises std::out_of_range.
  u8string& insert(size_t pos, const u8string& other);
  iterator insert(iterator pos, char32_t c);
  // Inserts the code points of [first, last), which must share one range.
  iterator insert(iterator pos, iterator first, iterator last);

  // Comparisons (sign only): code point by code point through each code point's canonical
  // decomposition, case-folded when options has case_insensitive.
  int compare(const u8string& other, unsigned options) const;
  int compare(size_t pos, size_t len, const u8string& other, unsigned options) const;
  int compare(size_t pos1, size_t len1, const u8string& other, size_t pos2, size_t len2,
              unsigned options) const;

  // The code point at index i; 0xFFFFFFFF at or past the end.
  char32_t operator[](size_t i) const;
  u8string substr(size_t pos, size_t n = npos) const;

  // Index of the first code point at or after pos that compares equal to c, or -1.
  long find(char32_t c, size_t pos, unsigned options) const;
  // Index of the last occurrence of s starting at or before pos, or -1. An empty s is found at
  // min(pos, length()) as std::string does.
  long rfind(const u8string& s, size_t pos = npos) const;
  // Index of the last code point at or before pos that compares equal to c, or -1.
  long rfind(char32_t c, size_t pos = npos) const;

  void swap(u8string& other) noexcept;
  // Empty bytes, count 0, flag true.
  void clear() noexcept;
  // Forgets the count; callers use it before they take the bytes out of a string.
  void invalidate_length() noexcept { count_.exchange(-1); }
  // The canonical decomposition (NFD) of the bytes, for file systems that store names decomposed.
  std::string to_nfd() const;

  iterator begin() const;
  iterator end() const;

  // Exact (case-sensitive) equality and order, as compare(other, 0).
  friend bool operator==(const u8string& a, const u8string& b) { return a.compare(b, 0) == 0; }
  friend bool operator<(const u8string& a, const u8string& b) { return a.compare(b, 0) < 0; }

  // The bytes that std::hash hashes: each code point replaced by (the first eight entries of) the
  // canonical decomposition that compare uses, in UTF-8. Equal strings have equal keys.
  std::string hash_key() const;

 private:
  void assign_validated(const char* s, size_t n);
  void assign_code_points(const char32_t* cps, size_t n);
  void assign_range(const char* first, const char* last);

  std::string bytes_;
  mutable std::atomic<int64_t> count_;
  bool all_ascii_;
};

// A code-point iterator over a byte range of a string. Its index counts the steps made since it
// was created (0 at creation, negative after steps backwards).
class u8string::iterator {
 public:
  using iterator_category = std::bidirectional_iterator_tag;
  using value_type = char32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = char32_t;

  iterator() = default;
  // At byte_offset of the string's bytes; a position outside the bytes, or inside a code point,
  // raises std::out_of_range "Invalid utf-8 iterator position".
  iterator(const u8string& s, size_t byte_offset);

  // Decodes the code point at the position (utf8::not_enough_room at the end of the range).
  char32_t operator*() const;
  // Steps over one code point (utf8::not_enough_room at the end of the range).
  iterator& operator++();
  iterator operator++(int);
  // Steps back to the start of the previous code point (utf8::not_enough_room at the beginning).
  iterator& operator--();
  iterator operator--(int);
  // Compares positions; iterators over different ranges raise std::logic_error.
  bool operator==(const iterator& other) const;

  const char* position() const noexcept { return pos_; }
  const char* range_begin() const noexcept { return first_; }
  const char* range_end() const noexcept { return last_; }
  size_t byte_offset() const noexcept { return static_cast<size_t>(pos_ - first_); }
  std::ptrdiff_t index() const noexcept { return index_; }

 private:
  friend class u8string;
  iterator(const char* pos, const char* first, const char* last) noexcept
      : pos_(pos), first_(first), last_(last) {}

  const char* pos_ = nullptr;
  const char* first_ = nullptr;
  const char* last_ = nullptr;
  std::ptrdiff_t index_ = 0;
};

// A copy of a with b appended as by append.
u8string operator+(const u8string& a, const u8string& b);

// Writes the bytes.
std::ostream& operator<<(std::ostream& os, const u8string& s);

inline void swap(u8string& a, u8string& b) noexcept { a.swap(b); }

// U+FEFF, the byte-order mark (bytes EF BB BF), created at start-up before any initialiser of a
// file that includes this header.
inline const u8string byte_order_mark{"\xEF\xBB\xBF"};

}  // namespace korvane

namespace std {

// Equality compares canonical decompositions, so hashing the raw bytes would give U+212B and
// U+00C5, which are equal keys, different hashes. The hash covers exactly what equality compares.
template <>
struct hash<korvane::u8string> {
  size_t operator()(const korvane::u8string& s) const;
};

template <>
struct equal_to<korvane::u8string> {
  bool operator()(const korvane::u8string& a, const korvane::u8string& b) const {
    return a.compare(b, 0) == 0;
  }
};

}  // namespace std
