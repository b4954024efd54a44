#include "platform/sys/file_data.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/cancellation.h"

namespace platform::sys {
namespace {

constexpr size_t kChunk = 1 << 20;
// The unit of st_blocks.
constexpr off_t kBlockUnit = 512;

bool fail(std::error_code& ec, int err) {
  ec.assign(err, std::system_category());
  return false;
}

// Copies [offset, end) with read and write; `reached` is where the copy ended: end, or the
// source's end when that comes first.
bool copy_by_reading(int from, int to, off_t offset, off_t end, off_t& reached, std::error_code& ec) {
  std::vector<char> buffer(static_cast<size_t>(std::min<off_t>(end - offset, kChunk)));
  while (offset < end) {
    if (cancellation::pending()) return fail(ec, ECANCELED);
    size_t want = static_cast<size_t>(std::min<off_t>(end - offset, static_cast<off_t>(buffer.size())));
    ssize_t got = pread(from, buffer.data(), want, offset);
    if (got < 0) {
      if (cancellation::retry_after_interrupt(errno)) continue;
      return fail(ec, errno);
    }
    if (got == 0) break;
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
  reached = offset;
  return true;
}

// Copies [offset, end) in the kernel; falls back on reading when the two files cannot be
// joined that way (other file systems, kernels without the call). Both ways stop with ECANCELED
// between two pieces once the run is canceled. `reached` as for copy_by_reading.
bool copy_region(int from, int to, off_t offset, off_t end, off_t& reached, std::error_code& ec) {
  while (offset < end) {
    if (cancellation::pending()) return fail(ec, ECANCELED);
    off_t in = offset;
    off_t out = offset;
    ssize_t copied = copy_file_range(from, &in, to, &out, static_cast<size_t>(end - offset), 0);
    if (copied < 0) {
      int err = errno;
      if (cancellation::retry_after_interrupt(err)) continue;
      if (err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF)
        return copy_by_reading(from, to, offset, end, reached, ec);
      return fail(ec, err);
    }
    if (copied == 0) break;
    offset += copied;
  }
  reached = offset;
  return true;
}

// Fewer blocks than the length needs: holes (or data that the file system keeps packed) may be
// there, and only a walk through its data regions tells.
bool may_have_holes(const struct stat& status) { return status.st_blocks < status.st_size / kBlockUnit; }

}  // namespace

bool copy_file_data(int from, int to, const struct stat& source, std::error_code& ec) {
  const off_t size = source.st_size;
  off_t written = 0;  // the end of the copy's last piece
  if (!may_have_holes(source)) {
    if (!copy_region(from, to, 0, size, written, ec)) return false;
    ec.clear();
    return true;
  }
  for (off_t position = 0; position < size;) {
    off_t data = lseek(from, position, SEEK_DATA);
    off_t hole;
    if (data >= 0) {
      if (data >= size) break;
      hole = lseek(from, data, SEEK_HOLE);
      if (hole < 0) return fail(ec, errno);
    } else if (errno == ENXIO) {
      break;  // nothing but holes from here on
    } else if (errno == EINVAL || errno == EOPNOTSUPP) {
      // A file system that cannot tell holes from data: everything counts as data.
      data = position;
      hole = size;
    } else {
      return fail(ec, errno);
    }
    hole = std::min(hole, size);
    if (hole <= data) break;  // the file shrank under us
    if (!copy_region(from, to, data, hole, written, ec)) return false;
    if (written < hole) break;
    position = hole;
  }
  // A source that ends in a hole leaves the copy short of its length: the copy ends where the
  // source ends now, within the length it had.
  off_t end = lseek(from, 0, SEEK_END);
  if (end < 0) return fail(ec, errno);
  end = std::min(end, size);
  if (written < end && ftruncate(to, end) != 0) return fail(ec, errno);
  ec.clear();
  return true;
}

}  // namespace platform::sys
