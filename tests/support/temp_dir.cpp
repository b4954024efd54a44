/*
 * Gives a test a scratch folder of its own and small helpers that read, write, measure and empty
 * files by path. The constructor creates the folder and the destructor deletes it, so paths built
 * by file() are good only while the object lives. Writing, reading and clearing report trouble
 * through GoogleTest assertions, while the range and size helpers answer a failure with an empty
 * or zero result.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace qmtest {

TempDir::TempDir(Place place) {
  const char* base = std::getenv("TMPDIR");
  std::string folder = base && *base ? base : "/tmp";
  if (place == Place::memory && access("/dev/shm", W_OK | X_OK) == 0) folder = "/dev/shm";
  if (place == Place::system_disk) folder = "/var/tmp";
  std::string templ = folder + "/quillmore-test-XXXXXX";
  // mkdtemp replaces the six X in place, so templ holds the real name only after this call.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so that removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Both is_directory and permissions follow links, so without the symlink test a link to an
    // outside folder would change that folder's mode. The increment descends into a folder only
    // after this body has opened it up.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // close() has flushed by now, so a write that fails late, as on a full disk, is noticed too.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string read_range(const std::string& path, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  if (fd >= 0) close(fd);
  // Reading 4 bytes at offset 8 of a 10-byte file gives n = 2, so two bytes remain.
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

uint64_t file_size(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // Seeking to the end measures block devices as well as files.
  off_t size = lseek(fd, 0, SEEK_END);
  close(fd);
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

void clear_folder(const std::string& path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
    ASSERT_FALSE(ec) << "cannot remove " << entry.path() << ": " << ec.message();
  }
  ASSERT_FALSE(ec) << "cannot list " << path << ": " << ec.message();
}

}  // namespace qmtest
