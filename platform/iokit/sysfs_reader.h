// Reads the kernel's device tree (sysfs) below one root folder: "/sys" on the live machine, a
// saved or hand-made copy in tests. Every path a caller passes is relative to that root, and
// links are followed by this reader itself, so that a link in a copied tree ("../../devices/...")
// stays inside the copy, and ".." never climbs above the root. Reads are bounded: an attribute is
// a short text, and a folder listing that is kept holds at most a fixed count of names, far more
// than the kernel puts into one folder; a walk over a folder keeps nothing.
//
// A read that finds nothing tells "not there" from "could not read": the kernel removes a device's
// folder with the device, and a file of a device that is going away answers ENODEV or ENXIO, so
// those failures (and ENOENT, ENOTDIR) mean that the thing is not there. Any other failure (out of
// descriptors or memory, an I/O error) says nothing about the device. The overloads that take an
// error_code set it for that second kind only, and never clear it: several reads can share one,
// which then tells the first failure. The others answer nothing for both.
#pragma once

#include <cstddef>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::iokit {

// The folder that stands for /sys on the live machine.
inline constexpr const char* system_sysfs_root = "/sys";

// Whether a failed call's errno means that what it looked for is not there.
bool means_absent(int error);

// The device and inode numbers of a file.
struct NodeIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  auto operator<=>(const NodeIdentity&) const = default;
};

class SysfsReader {
 public:
  // The folder that stands for /sys.
  explicit SysfsReader(std::string root = system_sysfs_root);

  const std::string& root() const { return root_; }

  // `path` with every link in it followed: a normalised path relative to the root, "" for the
  // root itself. Nothing when links lead in a loop. A last component that is a dangling link
  // resolves to the link's target; missing components are kept as written.
  std::optional<std::string> resolve(std::string_view path) const;
  std::optional<std::string> resolve(std::string_view path, std::error_code& ec) const;

  // The attribute's text with the line ends and blanks around it removed; nothing when the file
  // is missing, unreadable or longer than `max_size` bytes.
  std::optional<std::string> read_text(std::string_view path, size_t max_size = 4096) const;
  std::optional<std::string> read_text(std::string_view path, size_t max_size, std::error_code& ec) const;
  // The attribute's text exactly as the kernel wrote it, minus one trailing line end (fixed-width
  // fields keep their padding). Same failures as read_text.
  std::optional<std::string> read_raw(std::string_view path, size_t max_size = 4096) const;
  std::optional<std::string> read_raw(std::string_view path, size_t max_size, std::error_code& ec) const;
  // A decimal attribute as the kernel writes it (platform/decimal_number.h, then one line end);
  // nothing when it is missing or anything else.
  std::optional<uint64_t> read_number(std::string_view path) const;
  std::optional<uint64_t> read_number(std::string_view path, std::error_code& ec) const;

  // The last component of a link's target ("usb" for a subsystem link to "../../bus/usb");
  // nothing when `path` is no link.
  std::optional<std::string> link_name(std::string_view path) const;
  std::optional<std::string> link_name(std::string_view path, std::error_code& ec) const;

  // The names in a folder, sorted, without "." and ".."; empty when it cannot be listed, or when it
  // holds more than max_folder_entries names: some of them, chosen by directory order, would be
  // worse than none, so that counts as a listing that failed (EOVERFLOW).
  std::vector<std::string> list(std::string_view folder) const;
  std::vector<std::string> list(std::string_view folder, std::error_code& ec) const;
  // One name for each minor number of a device major: no folder of the kernel's holds as many.
  static constexpr size_t max_folder_entries = size_t{1} << 20;

  // Calls `visit` with each name in a folder, without "." and "..", in directory order, until it
  // answers false. Keeps no names, so a folder of any size costs no memory. False when the folder
  // cannot be listed, or reading it failed part way (what was visited then is not the whole).
  bool for_each_name(std::string_view folder, const std::function<bool(const std::string& name)>& visit) const;
  bool for_each_name(std::string_view folder, const std::function<bool(const std::string& name)>& visit,
                     std::error_code& ec) const;

  // What `path` leads to, as the file system identifies it; nothing when it is missing. The
  // kernel gives every new device folder a new inode number, so a device that went and came back
  // under the same name has another identity.
  std::optional<NodeIdentity> identity(std::string_view path) const;
  std::optional<NodeIdentity> identity(std::string_view path, std::error_code& ec) const;

  // Whether something (a file, a folder, a link) is at `path`.
  bool exists(std::string_view path) const;
  bool exists(std::string_view path, std::error_code& ec) const;
  bool is_folder(std::string_view path) const;
  bool is_folder(std::string_view path, std::error_code& ec) const;

 private:
  std::string host_path(std::string_view resolved) const;

  std::string root_;
};

// The parent of a root-relative path ("" for a top-level name) and its last component.
std::string parent_path(std::string_view path);
std::string last_component(std::string_view path);

}  // namespace platform::iokit
