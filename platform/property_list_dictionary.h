// A property-list file's top-level dictionary, read whole, changed in memory and written back:
// what the platform's mutable dictionary offers for files (read from contents of a file, write
// to a file atomically), as far as the tool uses it. Reads XML and binary property lists, writes
// XML ones.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// An array inside a dictionary; valid while the dictionary lives and the key keeps it.
class PropertyListArray {
 public:
  size_t count() const;
  void remove_all_objects();
  // Appends a dictionary whose values are the strings of `entries`, keys in the given order.
  void add_string_dictionary(const std::vector<std::pair<std::string, std::string>>& entries);

 private:
  friend class MutableDictionary;
  explicit PropertyListArray(void* node) : node_(node) {}
  void* node_;
};

class MutableDictionary {
 public:
  // Larger files are not read: no list that the tool changes comes near it.
  static constexpr size_t max_file_size = 8 << 20;
  // Deeper nesting is refused before parsing (the parser and writer recurse per level).
  static constexpr size_t max_nesting = 128;

  // The file's top-level dictionary; null when the file cannot be read, is larger than
  // max_size, nests deeper than max_nesting, is no property list, or holds something
  // other than a dictionary at its top.
  static std::unique_ptr<MutableDictionary> with_contents_of_file(const std::string& path,
                                                                  size_t max_size = max_file_size);
  // The same for an open file, read from where it stands.
  static std::unique_ptr<MutableDictionary> with_contents_of_descriptor(int fd, size_t max_size = max_file_size);
  ~MutableDictionary();
  MutableDictionary(const MutableDictionary&) = delete;
  MutableDictionary& operator=(const MutableDictionary&) = delete;

  // The array under `key`; nothing when the key is missing or holds anything else.
  std::optional<PropertyListArray> array_for_key(const std::string& key);
  // The string under `key`; nothing when the key is missing or holds anything else.
  std::optional<std::string> string_for_key(const std::string& key) const;

  // Writes the dictionary as an XML property list; true when all of it reached the file. With
  // `atomically`, it goes to a new file beside `path` first, which then replaces `path` in one
  // step, so that readers see the old content or the new, never a part; the new file is removed
  // on failure. Without, `path` is rewritten in place.
  bool write_to_file(const std::string& path, bool atomically) const;
  // Replaces the file `name` in the open folder `folder` with the dictionary as an XML property
  // list, in one step and without waiting for the device (replace_file_at, platform/bounded_file.h):
  // the caller syncs the volume.
  bool replace_file_at(int folder, const std::string& name) const;

 private:
  explicit MutableDictionary(void* root) : root_(root) {}
  static std::unique_ptr<MutableDictionary> with_contents(const std::string& data);
  std::optional<std::string> xml() const;
  void* root_;
};

}  // namespace platform
