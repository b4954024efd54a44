// Paths held as plain strings, taken apart and put together in the POSIX or the Windows
// separator style, without touching the file system (absolute() alone asks it).
//
// Every function comes for korvane::u8string and for std::string and behaves alike for both;
// separators, prefixes and drive letters are ASCII, so the two never disagree about where a
// component begins. Nothing here collapses repeated separators or resolves "." and "..": a path
// keeps the separators it was given.
#pragma once

#include <string>
#include <vector>

#include "foundation/path_style.h"
#include "foundation/u8string.h"

namespace korvane {

// Appends to `out` the pieces of [first, last) between the characters found in `delimiters`.
// A delimiter at the very start or the very end adds nothing; with skip_empty 0 each delimiter
// that directly follows another adds an empty piece, with skip_empty 1 none. What `out` held
// before stays.
void split_any_of(std::string::const_iterator first, std::string::const_iterator last,
                  const std::string& delimiters, std::vector<std::string>& out, int skip_empty);
void split_any_of(u8string::iterator first, u8string::iterator last, const u8string& delimiters,
                  std::vector<u8string>& out, int skip_empty);

namespace path_string {

// "\" for windows, "/" otherwise; turns native into posix in the caller's variable.
// Instantiated for std::string and u8string.
template <typename String = std::string>
const String& separator(path_style& style);
extern template const std::string& separator<std::string>(path_style& style);
extern template const u8string& separator<u8string>(path_style& style);

// Appends `component` with exactly one separator between when neither side brings one; an empty
// component changes nothing, an empty path becomes the component, and separators that both sides
// bring are both kept ("a/" + "/b" is "a//b").
void append(std::string& path, const std::string& component, path_style style = path_style::native);
void append(u8string& path, const u8string& component, path_style style = path_style::native);

// The components appended in turn to an empty path, native style.
u8string join(const u8string& a, const u8string& b);
u8string join(const u8string& a, const u8string& b, const u8string& c);
u8string join(const u8string& a, const u8string& b, const u8string& c, const u8string& d);

// The components: empty ones are dropped; a posix root becomes the piece "/" in front; a windows
// root prefix stays on the first piece, and a drive ("D:", "\\?\D:") gets "\" after it.
std::vector<std::string> split(const std::string& path, path_style style);
std::vector<u8string> split(const u8string& path, path_style style);

// The last piece of split(); empty when there is none ("/" for the posix root).
std::string last_component(const std::string& path, path_style style);
u8string last_component(const u8string& path, path_style style);

// The text after the last "." of the last component; empty when it has no ".".
std::string extension(const std::string& path, path_style style);
u8string extension(const u8string& path, path_style style);

// The last component, without "." and extension when with_extension is false and the
// extension is not empty.
std::string filename(const std::string& path, bool with_extension, path_style style);

// Cuts the last component (and one trailing separator) off in place; a root or an empty path
// stays as it is, a single relative component becomes empty, a bare drive keeps its "\".
void remove_last_component(std::string& path, path_style style);
void remove_last_component(u8string& path, path_style style);

// posix: exactly "/"; windows: exactly "D:\" or "\\?\D:\".
bool is_root(const std::string& path, path_style style);
bool is_root(const u8string& path, path_style style);

// The first of "\\?\", "\\.\" and "\\" that the path starts with, or empty.
std::string root_prefix(const std::string& path);
u8string root_prefix(const u8string& path);

// The path starts with "\\?\" or "\\.\" followed by an ASCII letter and ":".
bool is_prefixed_drive(const std::string& path);
bool is_prefixed_drive(const u8string& path);

// The path resolved by realpath(3); for a path that does not exist (yet), its nearest existing
// ancestor resolved with the missing components appended again (a relative path without any
// existing ancestor is taken from the current directory). Any other failure gives the path
// unchanged.
std::string absolute(const std::string& path);

}  // namespace path_string
}  // namespace korvane
