// The error record of every layer: KV::Error, the optional out-parameter
// KV::ErrorSlot, the process-wide domains and user-info keys, errno conversion, the file opening
// that reports through a slot, the printers of caught exceptions and the localisation hook.
//
// An operation that can fail takes a KV::ErrorSlot; when the slot is not null and the operation
// fails, it stores a new error there (releasing the one held before) and shows the failure in its
// result. Operations never read what a slot holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/any.hpp>

#include "foundation/u8string.h"

namespace platform::cf {
class Error;
}

namespace KV {

// Created with std::make_shared and passed as std::shared_ptr<KV::Error>; copies by value are held
// as user-info values of other errors. No virtual operations.
struct Error {
  Error(std::string domain, korvane::u8string message, int64_t code);
  // The domain, code and description of a platform error (borrowed); a null error gives empty
  // domain and message and code 0.
  explicit Error(const platform::cf::Error* error);
  // Copies all four fields; each user-info value is cloned.
  Error(const Error& other) = default;
  Error& operator=(const Error& other) = default;
  ~Error();

  // Inserts the pair unless the key is present already, in which case the first value stays.
  // Argument order as everywhere in the system: value first, key second.
  void add_user_info(const boost::any& value, const std::string& key);

  std::string domain;
  korvane::u8string message;
  int64_t code;
  std::unordered_map<std::string, boost::any> user_info;  // maximum load factor 1.0, the map's default
};

// Null: the caller does not want details.
using ErrorSlot = std::shared_ptr<Error>*;

// Error domains, created at start-up before any initialiser of a file that includes this header.
inline const std::string error_domain_system = "KV::SYSTEM";  // errno values
inline const std::string error_domain_fs = "KV::FS";  // the item layer (subsystem 5)
inline const std::string error_domain_disk_imager = "KV::DiskImager";  // drive partitioning
inline const std::string error_domain_osx_quillmore = "KV::OSXQuillmore";  // the tool's steps

// User-info keys.
inline const std::string error_key_suberr = "kv.error.suberr";  // a nested KV::Error
inline const std::string error_key_unset_pids = "kv.fs.item.unset_pids";  // property id -> KV::Error
inline const std::string error_key_copy_source = "kv.fs.copy_source";  // source path of a failed copy
inline const std::string error_key_copy_dest = "kv.fs.copy_dest";  // destination path of a failed copy

// Translations of user-facing messages. Nothing in the system fills it, so every message stands
// in English; it is written only during start-up. Maximum load factor 1.0, the map's default.
// Never destroyed: threads that run until the process ends (the media framework's) read it.
inline std::unordered_map<korvane::u8string, korvane::u8string>& localization_table =
    *new std::unordered_map<korvane::u8string, korvane::u8string>;

// Domain "KV::SYSTEM", code err, the system's text for err; errno is left as it was.
std::shared_ptr<Error> error_from_errno(int err);

// fopen of the path's bytes (the descriptor close-on-exec); on failure stores
// error_from_errno(errno) in the slot when one is given and returns null.
FILE* fopen(const korvane::u8string& path, const char* mode, ErrorSlot slot);

// "Exception @ <line>: <what>" on standard output (foundation/stdout_writer.h), <what> escaped.
void print_exception(const std::exception& e, int line);
// "Unknown exception @ <line>" on standard output.
void print_unknown_exception(int line);

// The translation of message from localization_table, or the message itself. A message that is
// not valid UTF-8 raises utf8::invalid_utf8.
korvane::u8string localize(const char* message);

}  // namespace KV
