// The process-wide lock of the disk list.
#pragma once

#include <mutex>

namespace KV {

// Guards the disk-list entry points of the media framework; the tool also holds it around its
// own unmount requests. Lock order: this lock before the disk manager's list lock, the media
// registry's lock and any medium's lock.
inline std::mutex disk_manager_lock;

}  // namespace KV
