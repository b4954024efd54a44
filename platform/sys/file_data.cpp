#include "platform/sys/file_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/cancellation.h"

namespace platform::sys {
namespace {

constexpr size_t kChunk = 1 << 20;

bool fail(std::error_code& ec, int err) {
  ec.assign(err, std::system_category());
  return false;
}

// Copies [offset, end) with read and write; a source that ends early ends the copy.
bool copy_by_reading(int from, int to, off_t offset, off_t end, std::error_code& ec) {
  std::vector<char> buffer(kChunk);
  while (offset < end) {
    if (cancellation::pending()) return fail(ec, ECANCELED);
    size_t want = static_cast<size_t>(std::min<off_t>(end - offset, static_cast<off_t>(buffer.size())));
    ssize_t got = pread(from, buffer.data(), want, offset);
    if (got < 0) {
      if (cancellation::retry_after_interrupt(errno)) continue;
      return fail(ec, errno);
    }
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = pwrite(to, buffer.data() + done, static_cast<size_t>(got - done), offset + done);
      if (put < 0) {
        if (cancellation::retry_after_interrupt(errno)) continue;
        return fail(ec, errno);
      }
      done += put;
    }
    offset += got;
  }
  return true;
}

// Copies [offset, end) in the kernel; falls back on reading when the two files cannot be
// joined that way (other file systems, kernels without the call). Both ways stop with ECANCELED
// between two pieces once the run is canceled.
bool copy_region(int from, int to, off_t offset, off_t end, std::error_code& ec) {
  while (offset < end) {
    if (cancellation::pending()) return fail(ec, ECANCELED);
    off_t in = offset;
    off_t out = offset;
    ssize_t copied = copy_file_range(from, &in, to, &out, static_cast<size_t>(end - offset), 0);
    if (copied < 0) {
      int err = errno;
      if (cancellation::retry_after_interrupt(err)) continue;
      if (err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF)
        return copy_by_reading(from, to, offset, end, ec);
      return fail(ec, err);
    }
    if (copied == 0) return true;
    offset += copied;
  }
  return true;
}

}  // namespace

bool copy_file_data(int from, int to, std::error_code& ec) {
  struct stat status {};
  if (fstat(from, &status) != 0) return fail(ec, errno);
  off_t position = 0;
  for (;;) {
    off_t data = lseek(from, position, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but holes from here on
      // A file system that cannot tell holes from data: everything counts as data.
      if (errno == EINVAL || errno == EOPNOTSUPP) {
        if (!copy_region(from, to, position, status.st_size, ec)) return false;
        break;
      }
      return fail(ec, errno);
    }
    off_t hole = lseek(from, data, SEEK_HOLE);
    if (hole < 0) return fail(ec, errno);
    if (hole <= data) break;  // the file shrank under us
    if (!copy_region(from, to, data, hole, ec)) return false;
    position = hole;
  }
  // The length as it is now: a file that grew or shrank while it was copied keeps its last size.
  if (fstat(from, &status) != 0) return fail(ec, errno);
  if (ftruncate(to, status.st_size) != 0) return fail(ec, errno);
  ec.clear();
  return true;
}

}  // namespace platform::sys
