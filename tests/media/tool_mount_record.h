// A record of a mount as the tool's volume operations keep it (platform/volumes/mount_record.h),
// written as they write it: the record first, then, for a mount whose FUSE server they started,
// that server's process id in the file beside it where the server writes it. The registry tells
// the tool's own servers from other programs' by these records.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "platform/volumes/mount_record.h"
#include "tests/support/temp_dir.h"

inline void recordToolMount(const std::string& recordDir, const std::string& mountPoint, std::optional<pid_t> server,
                            platform::volumes::boot_id_source boot = platform::volumes::kernel_boot_id) {
  const platform::volumes::mount_record record(recordDir, mountPoint, std::move(boot));
  platform::volumes::volume_error error;
  ASSERT_TRUE(record.save(false, error)) << error.message;
  if (server) qmtest::write_file(record.server_pid_file(), std::to_string(*server) + "\n");
}
