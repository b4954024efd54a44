/*
 * Builds the error records that the property code reports. The fixed ones are created once and
 * handed out as shared pointers, while access_error and copy_with_path make a new record for each
 * call, so details of one item never end up in a shared record.
 */
#include "fs/property_errors.h"

#include <exception>
#include <string>

namespace KV::FS::detail {
namespace {

std::shared_ptr<Error> make_shared_record(const std::string& domain, const char* message, int64_t code) {
  return std::make_shared<Error>(domain, localize(message), code);
}

}  // namespace

const std::shared_ptr<Error>& not_implemented_error() {
  static const std::shared_ptr<Error> record =
      make_shared_record(error_domain_fs, "Property is not implemented.", -2);
  return record;
}

const std::shared_ptr<Error>& empty_value_error() {
  static const std::shared_ptr<Error> record =
      make_shared_record(error_domain_fs, "Property value was empty, or conversion resulted in an empty value.", -3);
  return record;
}

const std::shared_ptr<Error>& unknown_error() {
  static const std::shared_ptr<Error> record = make_shared_record(error_domain_fs, "Unknown error.", -999999);
  return record;
}

std::shared_ptr<Error> access_error(int err) {
  return make_shared_record(error_domain_system, "Could not access Item information.", err);
}

korvane::filesystem::v1::path record_path(const std::string& bytes) {
  try {
    return korvane::filesystem::v1::path::from_file_system(bytes);
  } catch (const std::exception&) {
    std::string shown;
    for (unsigned char c : bytes) shown += c < 0x80 ? static_cast<char>(c) : '?';
    return korvane::filesystem::v1::path(shown);
  }
}

Error make_path_error(const korvane::filesystem::v1::path& path) {
  return Error(error_domain_fs, path.string(), -999998);
}

std::shared_ptr<Error> copy_with_path(const Error& error, const korvane::filesystem::v1::path& path) {
  // The path is added to the copy because error may be one of the shared records.
  auto copy = std::make_shared<Error>(error);
  copy->add_user_info(make_path_error(path), error_key_suberr);
  return copy;
}

}  // namespace KV::FS::detail
