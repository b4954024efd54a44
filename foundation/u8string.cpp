/*
 * Keeps text as UTF-8 bytes while positions and lengths count code points. scan_validating checks
 * incoming bytes and looks for combining marks, whose presence has the text composed (NFC); append
 * and insert compose again when the added text starts with a mark. all_ascii_ lets methods take
 * bytes for code points, and count_ caches the length, -1 meaning not counted yet. all_ascii_ is
 * true only for pure ASCII but false promises nothing, so the slower paths must handle ASCII too.
 * An edit of bytes_ has to keep both members in step.
 */
#include "foundation/u8string.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>

namespace korvane {
namespace {

constexpr const char* kNullMessage = "u8string NULL";
constexpr const char* kBadPosition = "Invalid utf-8 iterator position";
constexpr const char* kDifferentRanges = "Comparing utf-8 iterators defined with different ranges";
constexpr char32_t kNoCodePoint = 0xFFFFFFFF;

// compare looks at no more than this many entries of a code point's decomposition.
constexpr utf8proc_ssize_t kComparedEntries = 8;
constexpr utf8proc_ssize_t kDecompositionCapacity = 32;

// Bytes after the first in a multi-byte sequence have the form 10xxxxxx: in C3 A9 (U+00E9) the A9
// masks to 80 and counts, the C3 masks to C0 and does not.
inline bool is_continuation(char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; }

bool all_bytes_ascii(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

int combining_class(char32_t cp) {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->combining_class;
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// utf8proc_map over the bytes: NFC with COMPOSE, NFD with DECOMPOSE.
std::string map_bytes(const char* p, size_t n, utf8proc_option_t options) {
  if (n == 0) return std::string();
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t r = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(p),
                                    static_cast<utf8proc_ssize_t>(n), &out, options);
  // Owned before the result is looked at, so that the throws below do not leak the buffer.
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(out);
  if (r < 0) {
    if (r == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
    throw utf8::invalid_utf8(static_cast<uint8_t>(0));
  }
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(r));
}

std::string nfc(const char* p, size_t n) {
  return map_bytes(p, n, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
}

// What one scan learns about a text. Pure ASCII leaves both flags true; no_combining turns false
// at the first mark, which ends the scan.
struct Scan {
  bool all_ascii = true;
  bool no_combining = true;
};

// Validates the bytes (utf8::invalid_utf8 with the first byte of the first sequence that does not
// decode) and notes whether they are ASCII and whether they carry a combining mark: only text with
// a mark can change under NFC.
Scan scan_validating(const char* p, size_t n) {
  Scan scan;
  const char* end = p + n;
  const char* it = p;
  while (it != end && static_cast<unsigned char>(*it) < 0x80) ++it;
  if (it == end) return scan;
  scan.all_ascii = false;
  // Must come before the loop below, whose unchecked decoding relies on valid sequences up to the
  // end.
  const char* bad = utf8::find_invalid(it, end);
  if (bad != end) throw utf8::invalid_utf8(static_cast<uint8_t>(*bad));
  while (it != end) {
    char32_t cp = utf8::unchecked::next(it);
    if (cp >= 0x80 && combining_class(cp) > 0) {
      scan.no_combining = false;
      break;
    }
  }
  return scan;
}

size_t count_code_points(const std::string& bytes) {
  const char* it = bytes.data();
  const char* end = it + bytes.size();
  size_t n = 0;
  while (it != end) {
    utf8::next(it, end);
    ++n;
  }
  return n;
}

// Steps n code points forward; utf8::not_enough_room when the end comes first.
const char* walk(const char* it, const char* end, size_t n) {
  for (size_t i = 0; i < n; ++i) utf8::next(it, end);
  return it;
}

// Steps up to n code points forward, stopping at the end (npos: to the end).
const char* walk_clamped(const char* it, const char* end, size_t n) {
  if (n == u8string::npos) return end;
  for (size_t i = 0; i < n && it != end; ++i) utf8::next(it, end);
  return it;
}

// The canonical decomposition of one code point, case-folded when asked.
utf8proc_ssize_t decompose(char32_t cp, utf8proc_int32_t* buffer, bool fold) {
  // utf8proc_decompose_char splits a code point for COMPOSE just as for DECOMPOSE; joining the
  // parts again is a separate step of utf8proc_map, not done here.
  int options = UTF8PROC_STABLE | UTF8PROC_COMPOSE;
  if (fold) options |= UTF8PROC_CASEFOLD;
  utf8proc_ssize_t r = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), buffer,
                                               kDecompositionCapacity,
                                               static_cast<utf8proc_option_t>(options), nullptr);
  if (r > kDecompositionCapacity) throw std::runtime_error("UTF decomp buffer overflow");
  if (r == UTF8PROC_ERROR_NOMEM) throw std::bad_alloc();
  if (r < 0) throw std::runtime_error("Unknown UTF decomp error");
  return r;
}

// Orders two code points by their decompositions, so that canonically equivalent ones (U+212B
// and U+00C5) compare equal; a pair with an invalid code point answers -1.
int compare_code_points(char32_t a, char32_t b, bool fold) {
  // Plain ASCII has no decomposition, so the values decide. With fold set, A and a must reach the
  // folding below.
  if (a < 128 && b < 128 && !fold) return a == b ? 0 : (a > b ? 1 : -1);
  // find and rfind pass on a code point from their caller that has not been checked; as the answer
  // is not 0, an invalid one never matches.
  if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(a)) ||
      !utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(b)))
    return -1;
  utf8proc_int32_t da[kDecompositionCapacity];
  utf8proc_int32_t db[kDecompositionCapacity];
  utf8proc_ssize_t la = decompose(a, da, fold);
  utf8proc_ssize_t lb = decompose(b, db, fold);
  // U+00C5 gives A and U+030A. Against plain A the lengths are 2 and 1, so one entry is compared,
  // found equal, and the longer side sorts later: 1. U+212B has the same two entries, so that pair
  // gives 0.
  utf8proc_ssize_t n = std::min({la, lb, kComparedEntries});
  for (utf8proc_ssize_t i = 0; i < n; ++i)
    if (da[i] != db[i]) return da[i] > db[i] ? 1 : -1;
  if (la == lb) return 0;
  return la > lb ? 1 : -1;
}

// The code-point path of compare over two byte ranges.
int compare_ranges(const char* a, const char* a_end, const char* b, const char* b_end, bool fold) {
  for (;;) {
    // The ends are tested before decoding, since utf8::next throws there. A text that is a prefix
    // of the other sorts first: ab against abc gives -1.
    if (a == a_end) return b == b_end ? 0 : -1;
    if (b == b_end) return 1;
    char32_t ca = utf8::next(a, a_end);
    char32_t cb = utf8::next(b, b_end);
    int r = compare_code_points(ca, cb, fold);
    if (r != 0) return r;
  }
}

long as_index(size_t i) { return i == std::string::npos ? -1 : static_cast<long>(i); }

}  // namespace

// ---- construction ----

u8string::u8string() noexcept : count_(-1), all_ascii_(false) {}

// A length of 0 means up to the terminating zero, so this form cannot express an empty piece of a
// longer buffer; the exact_length form does.
u8string::u8string(const char* s, size_t n) : count_(-1), all_ascii_(false) {
  if (s == nullptr) throw std::invalid_argument(kNullMessage);
  assign_validated(s, n == 0 ? std::strlen(s) : n);
}

// Takes n literally: 0 is the empty text, and only then may s be null.
u8string::u8string(exact_length_t, const char* s, size_t n) : count_(-1), all_ascii_(false) {
  if (s == nullptr && n != 0) throw std::invalid_argument(kNullMessage);
  assign_validated(s, n);
}

u8string::u8string(const std::string& s) : count_(-1), all_ascii_(false) {
  assign_validated(s.data(), s.size());
}

// The scan runs before the move, so a throw for invalid bytes leaves the argument as it was, and
// text that needs no composing is taken over without a separate copy.
u8string::u8string(std::string&& s) : count_(-1), all_ascii_(false) {
  Scan scan = scan_validating(s.data(), s.size());
  if (scan.all_ascii || scan.no_combining)
    bytes_ = std::move(s);
  else
    bytes_ = nfc(s.data(), s.size());
  all_ascii_ = scan.all_ascii;
}

u8string::u8string(const char32_t* cps, size_t n) : count_(-1), all_ascii_(false) {
  if (cps == nullptr) throw std::invalid_argument(kNullMessage);
  assign_code_points(cps, n == 0 ? std::char_traits<char32_t>::length(cps) : n);
}

u8string::u8string(exact_length_t, const char32_t* cps, size_t n) : count_(-1), all_ascii_(false) {
  if (cps == nullptr && n != 0) throw std::invalid_argument(kNullMessage);
  assign_code_points(cps, n);
}

u8string::u8string(const std::u32string& cps) : count_(-1), all_ascii_(false) {
  assign_code_points(cps.data(), cps.size());
}


// The count is loaded atomically, since length() on another thread may be storing it in other
// meanwhile.
u8string::u8string(const u8string& other)
    : bytes_(other.bytes_), count_(other.count_.load()), all_ascii_(other.all_ascii_) {}

u8string::u8string(u8string&& other) noexcept : u8string() { swap(other); }

u8string& u8string::operator=(const u8string& other) {
  u8string copy(other);
  swap(copy);
  return *this;
}

// The source ends up with the former text of this object, not with an empty one.
u8string& u8string::operator=(u8string&& other) noexcept {
  swap(other);
  return *this;
}

u8string::~u8string() = default;

void u8string::assign_validated(const char* s, size_t n) {
  if (n == 0) {
    all_ascii_ = true;
    return;
  }
  Scan scan = scan_validating(s, n);
  if (scan.all_ascii || scan.no_combining)
    bytes_.assign(s, n);
  else
    bytes_ = nfc(s, n);
  all_ascii_ = scan.all_ascii;
}

// Neither validates nor composes, so the range must already be proper UTF-8. count_ is left alone
// and has to be unknown or set by the caller.
void u8string::assign_range(const char* first, const char* last) {
  bytes_.assign(first, last);
  all_ascii_ = all_bytes_ascii(bytes_.data(), bytes_.size());
}

// utf8::append throws for values that are no code point, such as surrogates. The result is
// composed in any case, so U+212B is stored as U+00C5 here, while the byte constructors keep it in
// text without marks. all_ascii_ stays false even for ASCII.
void u8string::assign_code_points(const char32_t* cps, size_t n) {
  std::string encoded;
  encoded.reserve(n);
  auto out = std::back_inserter(encoded);
  for (size_t i = 0; i < n; ++i) out = utf8::append(static_cast<uint32_t>(cps[i]), out);
  bytes_ = nfc(encoded.data(), encoded.size());
}

// ---- counting and edits ----

size_t u8string::length() const {
  // count_ is written in a const method, hence the atomic access: threads that read at once may
  // both count, but they store the same number.
  int64_t known = count_.load();
  if (known >= 0) return static_cast<size_t>(known);
  size_t n = all_ascii_ ? bytes_.size() : count_code_points(bytes_);
  count_.exchange(static_cast<int64_t>(n));
  return n;
}

u8string& u8string::append(const u8string& other) {
  if (all_ascii_ && other.all_ascii_) {
    bytes_.append(other.bytes_);
    count_.exchange(static_cast<int64_t>(bytes_.size()));
    return *this;
  }
  // Has to come before the peek below, which would otherwise decode past an empty text.
  if (other.bytes_.empty()) return *this;
  const char* o = other.bytes_.data();
  // Read before bytes_ grows, as other may be this very object and its buffer may move.
  bool starts_with_mark = combining_class(utf8::unchecked::peek_next(o)) > 0;
  all_ascii_ = false;
  // The sum of both lengths could be wrong: e followed by U+0301 becomes the single code point
  // U+00E9.
  count_.exchange(-1);
  bytes_.append(other.bytes_);
  if (starts_with_mark) bytes_ = nfc(bytes_.data(), bytes_.size());
  return *this;
}

u8string operator+(const u8string& a, const u8string& b) {
  u8string r(a);
  r.append(b);
  return r;
}

void u8string::pop_back() {
  // length() also fills count_, so that the fetch_sub at the end subtracts from a real count and
  // not from -1.
  if (length() <= 1) {
    bytes_.clear();
    count_.exchange(0);
    all_ascii_ = true;
    return;
  }
  if (all_ascii_ || static_cast<unsigned char>(bytes_.back()) < 0x80) {
    bytes_.pop_back();
  } else {
    const char* begin = bytes_.data();
    const char* it = begin + bytes_.size();
    utf8::prior(it, begin);
    bytes_.erase(static_cast<size_t>(it - begin));
  }
  count_.fetch_sub(1);
}

u8string& u8string::erase(size_t pos, size_t n) {
  if (all_ascii_) {
    bytes_.erase(pos, n);
    count_.exchange(static_cast<int64_t>(bytes_.size()));
    return *this;
  }
  const char* begin = bytes_.data();
  const char* end = begin + bytes_.size();
  // In h, U+00E9, l, l, o, pos 2 and n 1 put from at byte 3, as U+00E9 takes two bytes, and to at
  // byte 4. A pos past the end throws utf8::not_enough_room here, but std::out_of_range on the
  // ASCII path.
  const char* from = walk(begin, end, pos);
  const char* to = walk_clamped(from, end, n);
  bytes_.erase(static_cast<size_t>(from - begin), static_cast<size_t>(to - from));
  count_.exchange(-1);
  return *this;
}

namespace {

// Byte offset of an iterator that must point at a code-point boundary inside s.
size_t offset_in(const std::string& s, const u8string::iterator& it) {
  const char* begin = s.data();
  const char* end = begin + s.size();
  const char* p = it.position();
  if (p < begin || p > end || (p < end && is_continuation(*p))) throw std::out_of_range(kBadPosition);
  return static_cast<size_t>(p - begin);
}

// Iterators carry the bounds of the text they were made for, so differing bounds reveal iterators
// of two strings, or of one string before and after an edit that changed its size.
void require_same_range(const u8string::iterator& a, const u8string::iterator& b) {
  if (a.range_begin() != b.range_begin() || a.range_end() != b.range_end())
    throw std::logic_error(kDifferentRanges);
}

}  // namespace

u8string::iterator u8string::erase(iterator first, iterator last) {
  require_same_range(first, last);
  size_t from = offset_in(bytes_, first);
  size_t to = offset_in(bytes_, last);
  if (to < from) throw std::out_of_range(kBadPosition);
  bytes_.erase(from, to - from);
  count_.exchange(all_ascii_ ? static_cast<int64_t>(bytes_.size()) : -1);
  return iterator(*this, from);
}

u8string& u8string::insert(size_t pos, const u8string& other) {
  if (all_ascii_ && other.all_ascii_) {
    bytes_.insert(pos, other.bytes_);
    count_.exchange(static_cast<int64_t>(bytes_.size()));
    return *this;
  }
  if (pos > length()) throw std::out_of_range("u8string insert");
  const char* begin = bytes_.data();
  const char* at = walk(begin, begin + bytes_.size(), pos);
  iterator where(at, begin, begin + bytes_.size());
  insert(where, other.begin(), other.end());
  return *this;
}

u8string::iterator u8string::insert(iterator pos, char32_t c) {
  size_t at = offset_in(bytes_, pos);
  if (c < 128 && all_ascii_) {
    bytes_.insert(at, 1, static_cast<char>(c));
    count_.exchange(static_cast<int64_t>(bytes_.size()));
    return iterator(*this, at);
  }
  u8string one(exact_length, &c, 1);
  return insert(pos, one.begin(), one.end());
}

u8string::iterator u8string::insert(iterator pos, iterator first, iterator last) {
  require_same_range(first, last);
  size_t at = offset_in(bytes_, pos);
  if (last.position() < first.position()) throw std::out_of_range(kBadPosition);
  // A copy first: the range may lie in this very string.
  std::string inserted(first.position(), last.position());
  bool starts_with_mark =
      !inserted.empty() && combining_class(utf8::unchecked::peek_next(inserted.data())) > 0;
  // Inserting U+0301 after a lone e has at 1 and previous 0: the three bytes become C3 A9, offset
  // 1 would fall inside that sequence, and the returned iterator stands at 0.
  size_t previous = at;
  if (at > 0) {
    const char* begin = bytes_.data();
    const char* p = begin + at;
    utf8::prior(p, begin);
    previous = static_cast<size_t>(p - begin);
  }
  bytes_.insert(at, inserted);
  all_ascii_ = false;
  count_.exchange(-1);
  if (!starts_with_mark) return iterator(*this, at);
  bytes_ = nfc(bytes_.data(), bytes_.size());
  // The promised position is the old byte offset of the preceding code point. Normalisation keeps
  // the NFC text before it as it was; should earlier text have changed length all the same, the
  // offset is kept inside the string and on a code-point boundary.
  size_t result = std::min(previous, bytes_.size());
  while (result > 0 && result < bytes_.size() && is_continuation(bytes_[result])) --result;
  return iterator(*this, result);
}

// ---- comparison and search ----

int u8string::compare(const u8string& other, unsigned options) const {
  return compare(0, npos, other, 0, npos, options);
}

int u8string::compare(size_t pos, size_t len, const u8string& other, unsigned options) const {
  return compare(pos, len, other, 0, npos, options);
}

int u8string::compare(size_t pos1, size_t len1, const u8string& other, size_t pos2, size_t len2,
                      unsigned options) const {
  bool fold = (options & case_insensitive) != 0;
  // For ASCII, byte order equals code-point order and positions agree, so std::string can do the
  // work; folding has to take the code-point path.
  if (!fold && all_ascii_ && other.all_ascii_) {
    int r = bytes_.compare(pos1, len1, other.bytes_, pos2, len2);
    return r == 0 ? 0 : (r > 0 ? 1 : -1);
  }
  const char* a_end = bytes_.data() + bytes_.size();
  // a_end is still the end of the whole text here, as pos1 counts from its start; the next line
  // narrows it to len1 code points from a.
  const char* a = walk(bytes_.data(), a_end, pos1);
  a_end = walk_clamped(a, a_end, len1);
  const char* b_end = other.bytes_.data() + other.bytes_.size();
  const char* b = walk(other.bytes_.data(), b_end, pos2);
  b_end = walk_clamped(b, b_end, len2);
  return compare_ranges(a, a_end, b, b_end, fold);
}

char32_t u8string::operator[](size_t i) const {
  if (all_ascii_) return i < bytes_.size() ? static_cast<unsigned char>(bytes_[i]) : kNoCodePoint;
  if (i >= length()) return kNoCodePoint;
  const char* end = bytes_.data() + bytes_.size();
  const char* it = walk(bytes_.data(), end, i);
  return utf8::peek_next(it, end);
}

u8string u8string::substr(size_t pos, size_t n) const {
  size_t len = length();
  u8string r;
  // A start past the end gives the empty text rather than an exception, and the test keeps len -
  // pos below from wrapping.
  if (pos >= len) {
    r.all_ascii_ = true;
    return r;
  }
  // With length 5, pos 3 and n npos this takes 2.
  size_t take = std::min(n, len - pos);
  if (all_ascii_) {
    r.bytes_ = bytes_.substr(pos, take);
    r.count_.exchange(static_cast<int64_t>(take));
    r.all_ascii_ = true;
    return r;
  }
  const char* end = bytes_.data() + bytes_.size();
  const char* from = walk(bytes_.data(), end, pos);
  const char* to = walk_clamped(from, end, take);
  u8string cut(from, to);
  cut.count_.exchange(static_cast<int64_t>(take));
  return cut;
}

long u8string::find(char32_t c, size_t pos, unsigned options) const {
  bool fold = (options & case_insensitive) != 0;
  if (!fold && all_ascii_) {
    // Without this the cast would drop the high bits: U+0141 would be searched for as 0x41, the
    // letter A.
    if (c >= 128) return -1;
    return as_index(bytes_.find(static_cast<char>(c), pos));
  }
  size_t len = length();
  // A pos past the end is clamped, so the loop does not run and the answer is -1; walk would throw
  // for the unclamped value.
  size_t index = std::min(pos, len);
  const char* end = bytes_.data() + bytes_.size();
  const char* it = walk(bytes_.data(), end, index);
  for (; it != end; ++index)
    if (compare_code_points(utf8::next(it, end), c, fold) == 0) return static_cast<long>(index);
  return -1;
}

long u8string::rfind(const u8string& s, size_t pos) const {
  if (all_ascii_ && s.all_ascii_) return as_index(bytes_.rfind(s.bytes_, pos));
  size_t len = length();
  size_t slen = s.length();
  if (slen == 0) return static_cast<long>(std::min(pos, len));
  // min(pos, length - 1) would underflow on an empty string.
  if (len == 0 || slen > len) return -1;
  // The last start at which s still fits: with length 6, an s of 2 and pos npos this is min(npos,
  // 5, 4) = 4.
  size_t index = std::min({pos, len - 1, len - slen});
  const char* begin = bytes_.data();
  const char* end = begin + bytes_.size();
  const char* s_end = s.bytes_.data() + s.bytes_.size();
  const char* it = walk(begin, end, index);
  for (;;) {
    const char* a = it;
    const char* b = s.bytes_.data();
    bool equal = true;
    while (b != s_end) {
      // Code points must be identical here; decompositions are not consulted, unlike in the search
      // for a single code point below.
      if (a == end || utf8::next(a, end) != utf8::next(b, s_end)) {
        equal = false;
        break;
      }
    }
    if (equal) return static_cast<long>(index);
    if (index == 0) return -1;
    utf8::prior(it, begin);
    --index;
  }
}

long u8string::rfind(char32_t c, size_t pos) const {
  if (all_ascii_) {
    if (c >= 128) return -1;
    return as_index(bytes_.rfind(static_cast<char>(c), pos));
  }
  size_t len = length();
  // min(pos, length - 1) would underflow on an empty string.
  if (len == 0) return -1;
  size_t index = std::min(pos, len - 1);
  const char* begin = bytes_.data();
  const char* end = begin + bytes_.size();
  const char* it = walk(begin, end, index);
  for (;;) {
    if (compare_code_points(utf8::peek_next(it, end), c, false) == 0) return static_cast<long>(index);
    if (index == 0) return -1;
    utf8::prior(it, begin);
    --index;
  }
}

// ---- whole-string operations ----

void u8string::swap(u8string& other) noexcept {
  if (this == &other) return;
  bytes_.swap(other.bytes_);
  // The two counts are exchanged in separate steps, so neither object may be in use by another
  // thread.
  int64_t mine = count_.load();
  int64_t theirs = other.count_.exchange(mine);
  count_.exchange(theirs);
  std::swap(all_ascii_, other.all_ascii_);
}

void u8string::clear() noexcept {
  bytes_.clear();
  count_.exchange(0);
  all_ascii_ = true;
}

std::string u8string::to_nfd() const {
  if (all_ascii_) return bytes_;
  return map_bytes(bytes_.data(), bytes_.size(),
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
}

// Texts for which compare without folding gives 0 must have the same key. Hence the same
// decompositions, cut at the same kComparedEntries: U+212B and U+00C5 both yield 41 CC 8A. Marks
// are not reordered across code points, so the key is no substitute for to_nfd.
std::string u8string::hash_key() const {
  if (all_ascii_) return bytes_;
  std::string key;
  key.reserve(bytes_.size());
  const char* it = bytes_.data();
  const char* end = it + bytes_.size();
  utf8proc_int32_t buffer[kDecompositionCapacity];
  auto out = std::back_inserter(key);
  while (it != end) {
    char32_t cp = utf8::next(it, end);
    if (cp < 128) {
      key.push_back(static_cast<char>(cp));
      continue;
    }
    utf8proc_ssize_t n = std::min(decompose(cp, buffer, false), kComparedEntries);
    for (utf8proc_ssize_t i = 0; i < n; ++i) out = utf8::append(static_cast<uint32_t>(buffer[i]), out);
  }
  return key;
}

// The iterator holds raw pointers into bytes_, so an edit that moves or resizes the buffer makes
// it unusable.
u8string::iterator u8string::begin() const {
  const char* b = bytes_.data();
  return iterator(b, b, b + bytes_.size());
}

u8string::iterator u8string::end() const {
  const char* b = bytes_.data();
  return iterator(b + bytes_.size(), b, b + bytes_.size());
}

std::ostream& operator<<(std::ostream& os, const u8string& s) { return os << s.str(); }

// ---- iterator ----

u8string::iterator::iterator(const u8string& s, size_t byte_offset) {
  const std::string& bytes = s.str();
  if (byte_offset > bytes.size() || (byte_offset < bytes.size() && is_continuation(bytes[byte_offset])))
    throw std::out_of_range(kBadPosition);
  first_ = bytes.data();
  last_ = first_ + bytes.size();
  pos_ = first_ + byte_offset;
}

char32_t u8string::iterator::operator*() const { return utf8::peek_next(pos_, last_); }

u8string::iterator& u8string::iterator::operator++() {
  // utf8::next throws at the end before index_ changes, so a step past the end leaves the iterator
  // as it was.
  utf8::next(pos_, last_);
  ++index_;
  return *this;
}

u8string::iterator u8string::iterator::operator++(int) {
  iterator before = *this;
  ++*this;
  return before;
}

u8string::iterator& u8string::iterator::operator--() {
  utf8::prior(pos_, first_);
  --index_;
  return *this;
}

u8string::iterator u8string::iterator::operator--(int) {
  iterator before = *this;
  --*this;
  return before;
}

bool u8string::iterator::operator==(const iterator& other) const {
  require_same_range(*this, other);
  return pos_ == other.pos_;
}

}  // namespace korvane

size_t std::hash<korvane::u8string>::operator()(const korvane::u8string& s) const {
  // Hashing the stored bytes instead would separate texts for which compare gives 0, and a lookup
  // in an unordered container could then miss its entry.
  return std::hash<std::string>()(s.hash_key());
}
