// Shared pieces of the HFS+ editor's tests: an image file opened for editing, file digests and
// reads of volume structures straight from the bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/digest.h"
#include "storage/hfs_volume.h"
#include "tests/support/hfs_synthetic.h"
#include "tests/support/raw_disk_image_files.h"
#include "tests/support/temp_dir.h"

namespace qmtest {

// An image file (or device) opened read-write with its volume handle; both closed at the end.
// hfs_open leaves an image file unwritable: the handle of an image file is given the geometry of
// a disk of 512-byte blocks of the file's length, unless `geometry` asks for hfs_open's own.
class OpenVolume {
 public:
  enum class Geometry { disk_of_the_file, as_opened };
  explicit OpenVolume(const std::string& path, int flags = O_RDWR, Geometry geometry = Geometry::disk_of_the_file) {
    fd_ = open(path.c_str(), flags | O_CLOEXEC);
    if (fd_ >= 0) result_ = hfs_open(fd_, &volume_, nullptr);
    if (result_ == 0 && geometry == Geometry::disk_of_the_file) edit_image_file_as_disk(volume_);
  }
  ~OpenVolume() {
    hfs_close(volume_);
    if (fd_ >= 0) close(fd_);
  }
  OpenVolume(const OpenVolume&) = delete;
  OpenVolume& operator=(const OpenVolume&) = delete;

  int result() const { return result_; }
  HFSVolume* get() const { return volume_; }
  HFSVolume* operator->() const { return volume_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int result_ = -1;
  HFSVolume* volume_ = nullptr;
};

// A digest of the file's length and its data regions; holes of sparse files are skipped, so
// that large sparse images hash quickly.
inline std::string file_digest(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  platform::crypto::Sha256 digest;
  const off_t size = lseek(fd, 0, SEEK_END);
  digest.update(&size, sizeof size);
  std::vector<char> buffer(1 << 20);
  for (off_t data = lseek(fd, 0, SEEK_DATA); data >= 0 && data < size;
       data = lseek(fd, data, SEEK_DATA)) {
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    digest.update(&data, sizeof data);
    while (data < hole) {
      const ssize_t n = pread(fd, buffer.data(), std::min<off_t>(hole - data, buffer.size()), data);
      if (n <= 0) break;
      digest.update(buffer.data(), static_cast<size_t>(n));
      data += n;
    }
  }
  close(fd);
  auto d = digest.finish();
  return std::string(d.begin(), d.end());
}

// An opened volume's catalog, closed with it.
class OpenCatalog {
 public:
  explicit OpenCatalog(const std::string& path, int flags = O_RDWR) : volume_(path, flags) {
    if (volume_.get()) result_ = hfs_catalogOpen(volume_.get(), &catalog_);
  }
  ~OpenCatalog() { hfs_catalogClose(catalog_); }
  OpenCatalog(const OpenCatalog&) = delete;
  OpenCatalog& operator=(const OpenCatalog&) = delete;

  int result() const { return result_; }
  HFSCatalog* get() const { return catalog_; }
  // Walks the tree from its root; -1 when the root cannot be read.
  int walk(const WalkCallback& callback) {
    uint8_t* root = hfs_catalogRoot(catalog_);
    return root ? hfs_walkCatalog(catalog_, WalkNode{root, catalog_->rootNode}, callback) : -1;
  }

 private:
  OpenVolume volume_;
  int result_ = -1;
  HFSCatalog* catalog_ = nullptr;
};

// Writes a synthetic volume as the image `name` in `dir`, `fileSize` bytes long (at least the
// volume); its path.
inline std::string write_synthetic(const TempDir& dir, const SyntheticHfsOptions& options,
                                   uint64_t fileSize = 0, const std::string& name = "volume.img") {
  std::string path = dir.file(name);
  make_synthetic_hfs(options).write(path, fileSize);
  return path;
}

// An HFS wrapper whose embedded HFS+ volume begins at allocation block 10 of 4096-byte blocks,
// after 24 sectors of the wrapper.
inline std::string wrapped_volume(bool withEmbedded) {
  const uint64_t embedded = 10 * 4096 + 24 * 512;
  SyntheticHfs inner = make_synthetic_hfs({});
  std::string bytes(embedded + inner.size, '\0');
  put_be16(bytes, 1024, 0x4244);
  put_be32(bytes, 1024 + 20, 4096);
  put_be16(bytes, 1024 + 28, 24);
  if (withEmbedded) {
    put_be16(bytes, 1024 + 124, 0x482B);
    put_be16(bytes, 1024 + 126, 10);
  }
  std::string innerBytes = inner.image();
  bytes.replace(embedded, innerBytes.size(), innerBytes);
  return bytes;
}

// Opens the image at `path` and resizes its volume to `size`: the first non-zero result.
inline int resize_image(const std::string& path, uint64_t size) {
  OpenVolume volume(path);
  return volume.result() ? volume.result() : hfs_resize(volume.get(), size);
}

// The allocation bitmap of the volume whose header is `header`, read through its extents.
inline std::string read_bitmap(const std::string& path, const std::string& header,
                               uint64_t volumeOffset = 0) {
  const uint32_t B = be32(header, 40);
  std::string bitmap;
  for (int i = 0; i < 8; ++i) {
    uint32_t start = be32(header, 128 + 8 * i), count = be32(header, 132 + 8 * i);
    if (count == 0) break;
    bitmap += read_range(path, volumeOffset + uint64_t{start} * B, uint64_t{count} * B);
  }
  return bitmap;
}

// The image offset of record `record` in catalog node `node` of a synthetic volume.
inline uint64_t record_at(const std::string& image, const SyntheticHfs& v, uint32_t node, int record) {
  return v.node_offset(node) + record_offset(image, v.node_offset(node), v.nodeSize, record);
}

inline bool bit_set(const std::string& bitmap, uint64_t block) {
  return (static_cast<uint8_t>(bitmap.at(block / 8)) >> (7 - block % 8)) & 1;
}

inline uint64_t used_blocks(const std::string& bitmap, uint64_t total) {
  uint64_t used = 0;
  for (uint64_t k = 0; k < total; ++k) used += bit_set(bitmap, k);
  return used;
}

// Captures the editor's log lines for the length of a test.
class CapturedLog {
 public:
  CapturedLog() : previous_(hfs_log) {
    lines().clear();
    hfs_log = &capture;
  }
  ~CapturedLog() { hfs_log = previous_; }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
  }

 private:
  static void capture(const char* format, ...) __attribute__((format(printf, 1, 2))) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lines().push_back(text);
  }
  HFSLogFunction previous_;
};

}  // namespace qmtest
