// Recursive copy: one item, with everything below it when it is a folder, onto a destination
// path, and then the source's dates onto the copy. The copying is done by the platform's copy
// (platform/sys/copy_file.h); this layer chooses what it copies, answers its reports, copies the
// dates, keeps the property cache right and turns failures into error records.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/error.h"
#include "foundation/filesystem.h"
#include "foundation/u8string.h"
#include "fs/item.h"
#include "fs/property_collections.h"

namespace platform::sys {
struct copyfile_state;
struct copy_place;
}

namespace KV::FS {

// The option word of a copy. The tool passes 0x3F.
using CopyOptions = uint32_t;

struct CopyOption {
  static constexpr CopyOptions data = 0x01;        // contents
  static constexpr CopyOptions dates = 0x02;       // the source's four dates onto the copy afterwards
  static constexpr CopyOptions status = 0x04;      // owner, group, mode, access and modification times
  static constexpr CopyOptions attributes = 0x08;  // extended attributes and access-control lists
  // A failure on an entry that is no folder, file or link (a device, pipe or socket) is passed
  // over instead of ending the copy.
  static constexpr CopyOptions pass_over_special_files = 0x10;
  static constexpr CopyOptions recursive = 0x20;   // folders with their contents
  // With dates, a source that is a link has its dates copied between the items with links
  // resolved (the link's target onto the copy's target).
  static constexpr CopyOptions dates_through_links = 0x40;
};

// Copies source onto destination (the path to create; it need not exist). Links are copied as
// links, never followed. 0 on success; otherwise the errno of the entry that ended the copy, 28
// when the destination is full. On failure the slot receives a "KV::SYSTEM" record with that code,
// both items' paths under "kv.fs.copy_source" and "kv.fs.copy_dest", and the path of the source
// entry that failed as its sub-error. What was copied before a failure stays. Empty handles
// throw std::invalid_argument.
int Copy(const Item& source, const Item& destination, CopyOptions options, ErrorSlot slot);

// Copy between entries of open folders (platform/sys/copy_file.h), for a destination that must
// stay where its folder's descriptor leads: nothing on the way is resolved by its path. The
// copy's owner, mode and access and modification times come with the copy itself (the only dates
// that this platform can set); the records name the places' paths.
int CopyAt(const platform::sys::copy_place& source, const platform::sys::copy_place& destination, CopyOptions options,
           ErrorSlot slot);

// The status callback of the platform's copy; context is the address of the copy's options.
// Once the run is canceled (platform/cancellation.h): quit. After a failure on a file entry, with
// pass_over_special_files: continue when the entry is no folder, file or link (read through the
// property cache), quit otherwise. Any other failure: quit.
int copy_status_callback(int what, int stage, platform::sys::copyfile_state* state, const char* source,
                         const char* destination, void* context);

// Copies the four dates of from onto to, read fresh. Only dates that differ are written, so that
// times the copy already carries to the nanosecond are not cut to microseconds. Dates that cannot
// be read or written are left as they are, and nothing is reported.
void copy_dates(const Item& from, const Item& to);

// A "KV::SYSTEM" record with code and message (already localized) and the two paths under
// "kv.fs.copy_source" and "kv.fs.copy_dest".
std::shared_ptr<Error> make_copy_error(int64_t code, const korvane::u8string& message,
                                       const korvane::filesystem::v1::path& source,
                                       const korvane::filesystem::v1::path& destination);

namespace detail {

// {creation_date, content_access_date, content_modification_date, metadata_modification_date}.
const property_set& date_properties();

// The platform copy's flags that an option word selects; links are never followed.
uint32_t copyfile_flags_of(CopyOptions options);

}  // namespace detail

}  // namespace KV::FS
