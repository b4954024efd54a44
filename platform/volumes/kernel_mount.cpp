/*
 * Each operation fills a new libmount context, runs it once and accepts the outcome only if both
 * the return code and the context's status report success. Otherwise the same context, still
 * alive, is asked for the errno and the message, and it is freed on return.
 */
#include "platform/volumes/kernel_mount.h"

#include <libmount/libmount.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform::volumes {
namespace {

struct ContextDeleter {
  void operator()(libmnt_context* c) const { mnt_free_context(c); }
};
using Context = std::unique_ptr<libmnt_context, ContextDeleter>;

// The errno of the failed call and libmount's own text for it.
bool failed(libmnt_context* context, int rc, const std::string& what, volume_error& error) {
  // The system call's errno comes first, then a negative return code (-EINVAL gives EINVAL), then
  // EIO, so a failure never carries code 0.
  int code = mnt_context_syscall_called(context) ? mnt_context_get_syscall_errno(context) : 0;
  if (code == 0) code = rc < 0 ? -rc : EIO;
  // Starts empty so that, if libmount supplies no text, the errno's description is used instead.
  char text[1024] = "";
  mnt_context_get_excode(context, rc, text, sizeof text);
  return fail(error, code, what + ": " + (text[0] != '\0' ? text : std::strerror(code)));
}

}  // namespace

bool kernel_mount(const std::string& device, const std::string& type, const std::string& mount_point,
                  const std::string& options, volume_error& error) {
  Context context(mnt_new_context());
  if (!context) return fail(error, ENOMEM, "out of memory");
  // Everything is given: nothing is taken from /etc/fstab.
  mnt_context_set_optsmode(context.get(), MNT_OMODE_NOTAB);
  mnt_context_set_source(context.get(), device.c_str());
  mnt_context_set_target(context.get(), mount_point.c_str());
  mnt_context_set_fstype(context.get(), type.c_str());
  mnt_context_set_options(context.get(), options.c_str());
  int rc = mnt_context_mount(context.get());
  // A zero return code alone is not enough: with any status but 1 the mount counts as failed.
  if (rc == 0 && mnt_context_get_status(context.get()) == 1) return true;
  return failed(context.get(), rc, "cannot mount " + device + " on " + mount_point, error);
}

bool kernel_unmount(const std::string& mount_point, volume_error& error, bool force) {
  Context context(mnt_new_context());
  if (!context) return fail(error, ENOMEM, "out of memory");
  // As for mounting, the fstab is left out, so the mount point given is the only input.
  mnt_context_set_optsmode(context.get(), MNT_OMODE_NOTAB);
  mnt_context_set_target(context.get(), mount_point.c_str());
  if (force) mnt_context_enable_force(context.get(), 1);
  int rc = mnt_context_umount(context.get());
  if (rc == 0 && mnt_context_get_status(context.get()) == 1) return true;
  return failed(context.get(), rc, "cannot unmount " + mount_point, error);
}

}  // namespace platform::volumes
