/*
 * Loads a property list into a libplist tree, edits it in memory and serialises it back as XML.
 * Both loaders read the bytes under a size limit and pass them to with_contents, which checks
 * nesting, parses, and accepts only a dictionary at the top. The resulting object owns the whole
 * tree; arrays it hands out point into that tree, so changes made through them appear in the next
 * write. Both write paths serialise first, so a failure there leaves the target untouched.
 */
#include "platform/property_list_dictionary.h"

#include <plist/plist.h>

#include <cstdlib>

#include "platform/bounded_file.h"
#include "platform/property_list_nesting.h"

namespace platform {

size_t PropertyListArray::count() const { return plist_array_get_size(static_cast<plist_t>(node_)); }

void PropertyListArray::remove_all_objects() {
  // With three items the loop removes indexes 2, 1 and 0; n stays one above the index, so the
  // unsigned counter can stop at zero.
  plist_t array = static_cast<plist_t>(node_);
  // From the end, so that no item moves while the ones before it go.
  for (uint32_t n = plist_array_get_size(array); n > 0; --n) plist_array_remove_item(array, n - 1);
}

void PropertyListArray::add_string_dictionary(const std::vector<std::pair<std::string, std::string>>& entries) {
  plist_t dictionary = plist_new_dict();
  // The dictionary takes ownership of each string node, as the array does of the dictionary below,
  // so nothing is freed here. A repeated key keeps its last value.
  for (const auto& [key, value] : entries) plist_dict_set_item(dictionary, key.c_str(), plist_new_string(value.c_str()));
  plist_array_append_item(static_cast<plist_t>(node_), dictionary);
}

std::unique_ptr<MutableDictionary> MutableDictionary::with_contents_of_file(const std::string& path,
                                                                            size_t max_size) {
  std::string data;
  if (!read_bounded_file(path, max_size, data)) return nullptr;
  return with_contents(data);
}

std::unique_ptr<MutableDictionary> MutableDictionary::with_contents_of_descriptor(int fd, size_t max_size) {
  std::string data;
  if (!read_bounded(fd, max_size, data)) return nullptr;
  return with_contents(data);
}

std::unique_ptr<MutableDictionary> MutableDictionary::with_contents(const std::string& data) {
  if (!property_list_nesting_within(data, max_nesting)) return nullptr;
  plist_t root = nullptr;
  // The length is 32-bit, so max_size must stay below 4 GiB. A failed parse shows as root still
  // being null.
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (root == nullptr) return nullptr;
  if (plist_get_node_type(root) != PLIST_DICT) {
    // No MutableDictionary owns the tree yet, so it must be freed by hand.
    plist_free(root);
    return nullptr;
  }
  return std::unique_ptr<MutableDictionary>(new MutableDictionary(root));
}

MutableDictionary::~MutableDictionary() { plist_free(static_cast<plist_t>(root_)); }

std::optional<PropertyListArray> MutableDictionary::array_for_key(const std::string& key) {
  plist_t item = plist_dict_get_item(static_cast<plist_t>(root_), key.c_str());
  if (item == nullptr || plist_get_node_type(item) != PLIST_ARRAY) return std::nullopt;
  return PropertyListArray(item);
}

std::optional<std::string> MutableDictionary::string_for_key(const std::string& key) const {
  plist_t item = plist_dict_get_item(static_cast<plist_t>(root_), key.c_str());
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  // libplist allocates this copy, and the caller must free it.
  plist_get_string_val(item, &text);
  if (text == nullptr) return std::nullopt;
  std::string value = text;
  std::free(text);
  return value;
}

std::optional<std::string> MutableDictionary::xml() const {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(root_), &xml, &length);
  if (xml == nullptr) return std::nullopt;
  std::string contents(xml, length);
  plist_to_xml_free(xml);
  return contents;
}

bool MutableDictionary::write_to_file(const std::string& path, bool atomically) const {
  const std::optional<std::string> contents = xml();
  if (!contents) return false;
  return atomically ? write_file_atomically(path, *contents) : write_whole_file(path, *contents);
}

bool MutableDictionary::replace_file_at(int folder, const std::string& name) const {
  const std::optional<std::string> contents = xml();
  // The qualification is needed: unqualified, the name would find this two-argument member instead
  // of the free function.
  return contents && platform::replace_file_at(folder, name, *contents);
}

}  // namespace platform
