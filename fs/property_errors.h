// The error records of the item and property layer. The shared records are made once on first
// request and never changed: details (the item's path, per-property errors) go on copies.
#pragma once

#include <memory>

#include "foundation/error.h"
#include "foundation/filesystem.h"

namespace KV::FS::detail {

// "Property is not implemented.", domain "KV::FS", code -2: the property has no form here.
const std::shared_ptr<Error>& not_implemented_error();
// "Property value was empty, or conversion resulted in an empty value.", domain "KV::FS", code -3.
const std::shared_ptr<Error>& empty_value_error();
// "Unknown error.", domain "KV::FS", code -999999.
const std::shared_ptr<Error>& unknown_error();

// A new "Could not access Item information." record, domain "KV::SYSTEM", code err.
std::shared_ptr<Error> access_error(int err);

// The path sub-error: domain "KV::FS", message the path, code -999998, no user info.
Error make_path_error(const korvane::filesystem::v1::path& path);

// The path that records show for the bytes of a path as the file system gave them; a name that is
// not UTF-8 shows its other bytes as "?".
korvane::filesystem::v1::path record_path(const std::string& bytes);

// Stores error in the slot when the caller gave one, replacing what it held.
inline void report(ErrorSlot slot, std::shared_ptr<Error> error) {
  if (slot != nullptr) *slot = std::move(error);
}

// A new copy of error with the path sub-error of path under "kv.error.suberr".
std::shared_ptr<Error> copy_with_path(const Error& error, const korvane::filesystem::v1::path& path);

}  // namespace KV::FS::detail
