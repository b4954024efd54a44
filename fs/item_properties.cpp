// Reading and writing the properties of an item, one at a time and as sets.
#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs/item.h"
#include "fs/properties.h"
#include "fs/property_errors.h"

namespace KV::FS::detail {
namespace {

// The file-flags word that attribute_flags writes whole holds these properties' bits: written
// in the same set, they would overwrite (or be overwritten by) that word.
const std::unordered_map<property_id, property_set>& flag_dependents() {
  static const std::unordered_map<property_id, property_set> table = {
      {property_id::attribute_flags,
       {property_id::is_immutable, property_id::is_system_immutable, property_id::is_hidden,
        property_id::is_excluded_from_backup}},
  };
  return table;
}

// Works on a copy, because a base such as the static record of set_failed_error is shared: details
// added to it directly would turn up in later, unrelated errors. Without property errors the copy
// goes back plain, with neither ids nor path.
std::shared_ptr<Error> summary_error(const std::shared_ptr<Error>& base, const property_errors& errors,
                                     const path_type& path) {
  auto summary = std::make_shared<Error>(*base);
  if (!errors.empty()) {
    summary->add_user_info(errors, error_key_unset_pids);
    summary->add_user_info(make_path_error(path), error_key_suberr);
  }
  return summary;
}

const std::shared_ptr<Error>& set_failed_error() {
  static const std::shared_ptr<Error> record =
      std::make_shared<Error>(error_domain_fs, localize("One or more property changes failed."), -2);
  return record;
}

}  // namespace

boost::any Item::get_property(property_id id, ErrorSlot slot) const {
  return lookup_property(id).posix_get(path_type(path()), slot);
}

property_values Item::get_properties(const property_set& ids, ErrorSlot slot) const {
  property_values values;
  values.reserve(ids.size());
  // Checked up front because the type tests answer false without an error for a missing item, and
  // those answers would pass for real values.
  if (!exists()) {
    report(slot, copy_with_path(*error_from_errno(ENOENT), path()));
    return values;
  }
  property_errors errors;
  for (property_id id : ids) {
    std::shared_ptr<Error> error;
    boost::any value = get_property(id, &error);
    if (!value.empty())
      values.emplace(id, std::move(value));
    else if (error)
      errors.emplace(id, *error);
  }
  // An empty value that came without an error is in neither map, so the sizes are compared
  // instead. With five ids, three values and one error, the summary lists one id although two are
  // unset.
  if (slot != nullptr && values.size() < ids.size()) *slot = summary_error(not_implemented_error(), errors, path());
  return values;
}

// The result and the slot must be read together: a property that cannot be written here (code -2)
// fills the slot and still returns true.
bool Item::set_property(const boost::any& value, property_id id, ErrorSlot slot) {
  if (value.empty()) {
    report(slot, copy_with_path(*empty_value_error(), path()));
    return false;
  }
  // Collected locally so that the code can be judged even when the caller passed no slot.
  std::shared_ptr<Error> error;
  lookup_property(id).posix_set(path_type(path()), value, &error);
  if (!error) return true;
  bool not_implemented = error->code == -2;
  report(slot, copy_with_path(*error, path()));
  return not_implemented;
}

bool Item::set_properties(const property_values& values, ErrorSlot slot) {
  if (!exists()) {
    report(slot, copy_with_path(*error_from_errno(ENOENT), path()));
    return false;
  }
  std::vector<property_id> order;
  property_set skipped;
  order.reserve(values.size());
  for (const auto& [id, value] : values) {
    order.push_back(id);
    auto dependents = flag_dependents().find(id);
    // With attribute_flags and is_hidden in one set, is_hidden is passed over without an error,
    // and its bit comes from the word.
    if (dependents != flag_dependents().end()) skipped.insert(dependents->second.begin(), dependents->second.end());
  }
  // Highest set order first; the stable sort leaves equal ones in the order the map gave them.
  std::stable_sort(order.begin(), order.end(), [](property_id a, property_id b) {
    return signed_set_order(traits_of(a)) > signed_set_order(traits_of(b));
  });
  // The whole set is checked before the first write, so that a refused set changes nothing.
  for (property_id id : order) {
    // Skipped ids are still in this list, so a read-only one among them would also refuse the set.
    if (lookup_property(id).traits().read_only)
      throw std::invalid_argument("Property is readonly: " + std::to_string(static_cast<int32_t>(id)));
  }
  property_errors errors;
  bool failed = false;
  // A failed write does not stop the later ones, so a false result can leave part of the set
  // written.
  for (property_id id : order) {
    if (skipped.count(id) != 0) continue;
    std::shared_ptr<Error> error;
    bool written = set_property(values.at(id), id, &error);
    if (error) errors.emplace(id, *error);
    if (!written && (!error || error->code != -2)) failed = true;
  }
  // Refusals with code -2 are listed here too: two good writes and one such refusal give true and
  // a filled slot.
  if (slot != nullptr && !errors.empty()) *slot = summary_error(set_failed_error(), errors, path());
  return !failed;
}

}  // namespace KV::FS::detail
