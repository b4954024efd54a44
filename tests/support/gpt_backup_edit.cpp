/*
 * Rewrites one name in the backup GUID partition table of a disk, in place. The primary header is
 * read just to find the backup header, whose own fields then locate and size the entry array. The
 * array is loaded whole, edited in memory and written back, followed by a header with both CRCs
 * recomputed. The checks all come before the first write, so a rejected call leaves the disk
 * unchanged.
 */
#include "tests/support/gpt_backup_edit.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace qmtest {
namespace {

constexpr uint64_t kSector = 512;
constexpr size_t kNameOffset = 56;  // in an entry: 36 UTF-16LE units
constexpr size_t kNameUnits = 36;
// Real tables hold 128 entries of 128 bytes; anything far larger is not a table of ours.
constexpr uint64_t kMaxEntryBytes = 1u << 20;

uint64_t get_le(const std::string& b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

void put_le(std::string& b, size_t at, int width, uint64_t v) {
  for (int i = 0; i < width; ++i, v >>= 8) b[at + i] = static_cast<char>(v & 0xFF);
}

uint32_t crc_of(const std::string& bytes) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

class Disk {
 public:
  explicit Disk(const std::string& path) : path_(path), fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  ~Disk() { close(fd_); }
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  // A short read counts as a failure, so callers get exactly `length` bytes.
  std::string read(uint64_t offset, size_t length) const {
    std::string bytes(length, '\0');
    if (pread(fd_, bytes.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
      throw std::runtime_error("cannot read " + path_);
    return bytes;
  }
  void write(uint64_t offset, const std::string& bytes) const {
    if (pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
  }
  void sync() const {
    if (fsync(fd_) != 0) throw std::runtime_error("cannot flush " + path_ + ": " + std::strerror(errno));
  }

 private:
  std::string path_;
  int fd_;
};

}  // namespace

void rename_backup_gpt_entry(const std::string& disk_path, unsigned index, const std::string& name) {
  if (name.size() > kNameUnits) throw std::invalid_argument("a GPT name holds at most 36 characters");
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) throw std::invalid_argument("the name is not ASCII");
  Disk disk(disk_path);
  // The primary header says where the backup header is.
  const std::string primary = disk.read(kSector, kSector);
  if (primary.compare(0, 8, "EFI PART") != 0) throw std::runtime_error(disk_path + " has no GUID partition table");
  const uint64_t backup_lba = get_le(primary, 32, 8);
  std::string header = disk.read(backup_lba * kSector, kSector);
  const uint64_t header_size = get_le(header, 12, 4);
  const uint64_t entries_lba = get_le(header, 72, 8);
  const uint64_t count = get_le(header, 80, 4);
  const uint64_t entry_size = get_le(header, 84, 4);
  // Both factors are 32-bit fields held in 64 bits, so the product cannot wrap. A header of 92
  // bytes reaches just past the entry CRC at 88, and one sector is all that was read.
  if (header.compare(0, 8, "EFI PART") != 0 || header_size < 92 || header_size > kSector || entry_size < 128 ||
      count * entry_size > kMaxEntryBytes || index >= count)
    throw std::runtime_error(disk_path + " has no sound backup GUID partition table");

  std::string entries = disk.read(entries_lba * kSector, count * entry_size);
  // For index 2 and 128-byte entries this is 2 * 128 + 56 = 312.
  const size_t at = index * entry_size + kNameOffset;
  // Writing all 36 units clears what a longer old name would leave behind.
  for (size_t unit = 0; unit < kNameUnits; ++unit)
    put_le(entries, at + 2 * unit, 2, unit < name.size() ? static_cast<unsigned char>(name[unit]) : 0);
  // The order matters: the header CRC covers the entry CRC at 88, so that goes in first. The
  // header's own CRC field must be zero while its sum is taken.
  put_le(header, 88, 4, crc_of(entries));
  put_le(header, 16, 4, 0);
  put_le(header, 16, 4, crc_of(header.substr(0, header_size)));
  disk.write(entries_lba * kSector, entries);
  disk.write(backup_lba * kSector, header);
  disk.sync();
}

}  // namespace qmtest
