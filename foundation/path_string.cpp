/*
 * Takes path text apart and puts it together through plain byte searches. The path functions hand
 * either string type to the same helpers and turn the outcome back into the caller's type, which
 * keeps the two types in agreement. Splitting is the base: last component, extension and file name
 * all come from its pieces, while cutting the last component off works on the text directly. The
 * absolute form alone asks the system, climbing through parents until one resolves and appending
 * the missing names on the way back.
 */
#include "foundation/path_string.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string_view>

namespace korvane {
namespace {

// Both string types are handled through their bytes: every character these helpers look for is
// ASCII, and in UTF-8 an ASCII byte is always a whole code point.
std::string_view bytes(const std::string& s) { return s; }
std::string_view bytes(const u8string& s) { return s.str(); }

// Has no general body: use with a String type other than the two specialised below fails to build.
template <typename String>
String make(std::string_view text);
template <>
std::string make<std::string>(std::string_view text) {
  return std::string(text);
}
template <>
u8string make<u8string>(std::string_view text) {
  // Text cut out of (or joined from pieces of) a valid string at ASCII boundaries is valid.
  return u8string(text.data(), text.data() + text.size());
}

constexpr std::string_view long_path_prefix = "\\\\?\\";
constexpr std::string_view device_prefix = "\\\\.\\";
constexpr std::string_view share_prefix = "\\\\";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Leaves two styles to tell apart. Code that compares a style with posix must come through here
// first, or native would match neither.
path_style resolved(path_style style) {
  return style == path_style::native ? path_style::posix : style;
}

char separator_char(path_style style) { return resolved(style) == path_style::windows ? '\\' : '/'; }

// A letter and ":" (what follows does not matter).
bool starts_with_drive(std::string_view s) { return s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':'; }

std::string_view prefix_of(std::string_view path) {
  // The order matters: the share prefix is also the start of the two longer ones, so tested first
  // it would hide them.
  for (std::string_view prefix : {long_path_prefix, device_prefix, share_prefix})
    if (path.substr(0, prefix.size()) == prefix) return prefix;
  return {};
}

bool prefixed_drive(std::string_view path) {
  bool prefixed = path.substr(0, 4) == long_path_prefix || path.substr(0, 4) == device_prefix;
  // The size test comes before the indexing: four prefix bytes, then the letter at 4 and the colon
  // at 5.
  return prefixed && path.size() >= 6 && is_ascii_letter(path[4]) && path[5] == ':';
}

bool root(std::string_view path, path_style style) {
  if (resolved(style) != path_style::windows) return path == "/";
  if (path.size() == 3) return starts_with_drive(path) && path[2] == '\\';
  // Seven bytes are the four of the long-path prefix plus "D:\". The device prefix is not accepted
  // here, although prefixed_drive takes both.
  if (path.size() == 7)
    return path.substr(0, 4) == long_path_prefix && starts_with_drive(path.substr(4)) && path[6] == '\\';
  return false;
}

// The walk of split_any_of, over any bidirectional range of characters; emit(begin, end) is
// called for every piece.
template <typename Iterator, typename IsDelimiter, typename Emit>
void walk_pieces(Iterator first, Iterator last, IsDelimiter is_delimiter, Emit emit, int skip_empty) {
  // Where the piece being collected begins: the range's start, or just after the latest delimiter.
  Iterator piece = first;
  bool after_delimiter = false;
  for (Iterator it = first; it != last; ++it) {
    if (!is_delimiter(*it)) {
      after_delimiter = false;
      continue;
    }
    // With skip_empty 0, "a//b" gives "a" at the first slash, an empty piece at the second and "b"
    // after the loop. In "/a" the slash finds piece == it but no delimiter before it, so nothing
    // is emitted.
    if (piece != it)
      emit(piece, it);
    else if (after_delimiter && skip_empty == 0)
      emit(it, it);
    after_delimiter = true;
    piece = std::next(it);
  }
  // The last piece has no delimiter after it to trigger its emit. After a closing delimiter piece
  // equals last, and nothing is added.
  if (piece != last) emit(piece, last);
}

std::vector<std::string_view> split_at(std::string_view text, char delimiter) {
  std::vector<std::string_view> pieces;
  // Skipping empty pieces means b always points at a real character, so &*b is valid. The views
  // refer to text's bytes and must not outlive them.
  walk_pieces(
      text.begin(), text.end(), [delimiter](char c) { return c == delimiter; },
      [&](auto b, auto e) { pieces.emplace_back(&*b, static_cast<size_t>(e - b)); }, 1);
  return pieces;
}

std::vector<std::string> split_bytes(std::string_view path, path_style style) {
  std::vector<std::string> pieces;
  if (path.empty()) return pieces;
  if (resolved(style) != path_style::windows) {
    // The split below drops the empty text before a leading "/", so the root has to be added by
    // hand: "/a//b/" gives "/", "a", "b".
    if (path[0] == '/') pieces.emplace_back("/");
    for (std::string_view piece : split_at(path, '/')) pieces.emplace_back(piece);
    return pieces;
  }
  // The prefix is set aside because its own backslashes would be split on, then put back on the
  // first piece: "\\host\x" gives "\\host" and "x".
  std::string_view prefix = prefix_of(path);
  for (std::string_view piece : split_at(path.substr(prefix.size()), '\\')) pieces.emplace_back(piece);
  if (!prefix.empty()) {
    if (pieces.empty())
      pieces.emplace_back(prefix);
    else
      pieces.front().insert(0, prefix);
  }
  // The split took the backslash after the drive, so "D:\a" has "D:" in front here and ends as
  // "D:\" and "a".
  if (!pieces.empty() && (starts_with_drive(pieces.front()) || prefixed_drive(path))) pieces.front() += '\\';
  return pieces;
}

std::string last_component_bytes(std::string_view path, path_style style) {
  std::vector<std::string> pieces = split_bytes(path, style);
  return pieces.empty() ? std::string() : std::move(pieces.back());
}

std::string extension_bytes(std::string_view path, path_style style) {
  std::string name = last_component_bytes(path, style);
  size_t dot = name.rfind('.');
  // A name that ends in its only dot gives an empty text, just like a name without one.
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string without_last_component(std::string_view path, path_style style) {
  style = resolved(style);
  if (path.empty() || root(path, style)) return std::string(path);
  const char sep = separator_char(style);
  // Only one trailing separator goes, so that "a/b/" is cut like "a/b" and gives "a".
  if (path.back() == sep) path.remove_suffix(1);
  // For "/a" the separator found is the root itself, at 0, and has to be kept; for "a/b" it is at
  // 1 and is dropped with what follows.
  size_t last = path.rfind(sep);
  std::string result;
  if (last == std::string_view::npos)
    result.clear();
  else if (style == path_style::posix && last == 0)
    result = "/";
  else
    result = std::string(path.substr(0, last));
  // A drive without its separator would name the drive's current folder, not its root. Longer
  // results under a prefixed drive keep the plain form ("\\?\D:\a"), as under a plain drive.
  if (style == path_style::windows &&
      ((result.size() == 2 && starts_with_drive(result)) || (result.size() == 6 && prefixed_drive(result))))
    result += '\\';
  return result;
}

template <typename String>
void append_impl(String& path, const String& component, path_style style) {
  if (component.empty()) return;
  if (path.empty()) {
    path = component;
    return;
  }
  // separator() rewrites the style it is given, which here is this function's own copy. The
  // reference stays valid because it names a static string.
  const String& sep = path_string::separator<String>(style);
  const char c = bytes(sep)[0];
  // back() and front() need non-empty text, which the two early returns above ensure.
  if (bytes(path).back() != c && bytes(component).front() != c) path.append(sep);
  path.append(component);
}

template <typename String>
std::vector<String> split_impl(const String& path, path_style style) {
  std::vector<String> out;
  for (const std::string& piece : split_bytes(bytes(path), style)) out.push_back(make<String>(piece));
  return out;
}

}  // namespace

void split_any_of(std::string::const_iterator first, std::string::const_iterator last,
                  const std::string& delimiters, std::vector<std::string>& out, int skip_empty) {
  walk_pieces(
      first, last, [&](char c) { return delimiters.find(c) != std::string::npos; },
      [&](auto b, auto e) { out.emplace_back(b, e); }, skip_empty);
}

void split_any_of(u8string::iterator first, u8string::iterator last, const u8string& delimiters,
                  std::vector<u8string>& out, int skip_empty) {
  // Decoded once, so that each character is compared as a whole code point and a delimiter outside
  // ASCII works too.
  std::u32string wanted(delimiters.begin(), delimiters.end());
  walk_pieces(
      first, last, [&](char32_t c) { return wanted.find(c) != std::u32string::npos; },
      [&](auto b, auto e) { out.emplace_back(b.position(), e.position()); }, skip_empty);
}

namespace path_string {

template <typename String>
const String& separator(path_style& style) {
  style = resolved(style);
  if (style == path_style::windows) {
    // Built on the first call for each String type and kept until the program ends, so callers may
    // hold the reference.
    static const String windows_separator("\\");
    return windows_separator;
  }
  static const String posix_separator("/");
  return posix_separator;
}
template const std::string& separator<std::string>(path_style& style);
template const u8string& separator<u8string>(path_style& style);

void append(std::string& path, const std::string& component, path_style style) {
  append_impl(path, component, style);
}
void append(u8string& path, const u8string& component, path_style style) { append_impl(path, component, style); }

u8string join(const u8string& a, const u8string& b) { return join(a, b, u8string(), u8string()); }
u8string join(const u8string& a, const u8string& b, const u8string& c) { return join(a, b, c, u8string()); }
u8string join(const u8string& a, const u8string& b, const u8string& c, const u8string& d) {
  u8string result;
  // Empty components add no separator, which lets the shorter overloads fill up with empty
  // strings: "", "a", "", "b" gives "a/b".
  for (const u8string* component : {&a, &b, &c, &d}) append(result, *component, path_style::native);
  return result;
}

std::vector<std::string> split(const std::string& path, path_style style) { return split_impl(path, style); }
std::vector<u8string> split(const u8string& path, path_style style) { return split_impl(path, style); }

std::string last_component(const std::string& path, path_style style) { return last_component_bytes(path, style); }
u8string last_component(const u8string& path, path_style style) {
  return make<u8string>(last_component_bytes(bytes(path), style));
}

std::string extension(const std::string& path, path_style style) { return extension_bytes(path, style); }
u8string extension(const u8string& path, path_style style) {
  return make<u8string>(extension_bytes(bytes(path), style));
}

std::string filename(const std::string& path, bool with_extension, path_style style) {
  std::string name = last_component_bytes(path, style);
  // A non-empty extension proves that the name has a dot, so rfind finds one; erase would throw on
  // npos. "x.tar.gz" becomes "x.tar", and "x." keeps its dot.
  if (!with_extension && !extension_bytes(path, style).empty()) name.erase(name.rfind('.'));
  return name;
}

// The helper reads path through a view and returns a new string, so path is overwritten only after
// the reading is done.
void remove_last_component(std::string& path, path_style style) { path = without_last_component(path, style); }
void remove_last_component(u8string& path, path_style style) {
  path = make<u8string>(without_last_component(bytes(path), style));
}

bool is_root(const std::string& path, path_style style) { return root(path, style); }
bool is_root(const u8string& path, path_style style) { return root(bytes(path), style); }

std::string root_prefix(const std::string& path) { return std::string(prefix_of(path)); }
u8string root_prefix(const u8string& path) { return make<u8string>(prefix_of(bytes(path))); }

bool is_prefixed_drive(const std::string& path) { return prefixed_drive(path); }
bool is_prefixed_drive(const u8string& path) { return prefixed_drive(bytes(path)); }

std::string absolute(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved_path(realpath(path.c_str(), nullptr), &std::free);
  if (resolved_path) return resolved_path.get();
  // Only a missing path is worth retrying through its parent. "/" must stop here: removing its
  // last component leaves it unchanged, and the recursion would not end.
  if (errno != ENOENT || path == "/") return path;

  std::string parent = path;
  remove_last_component(parent, path_style::posix);
  if (!parent.empty()) {
    // Each parent is shorter than its child, so the walk up ends at an existing folder or at a
    // relative path with no parent left.
    std::string result = absolute(parent);
    // With only "/data" existing, "/data/x/y" climbs to "/data", then gets "x" and "y" back as the
    // calls return.
    append(result, last_component(path, path_style::posix), path_style::posix);
    return result;
  }
  // Reached by a single relative name that does not exist, or by an empty path, which gives the
  // current directory itself.
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return path;
  std::string result = cwd.get();
  append(result, path, path_style::posix);
  return result;
}

}  // namespace path_string
}  // namespace korvane
