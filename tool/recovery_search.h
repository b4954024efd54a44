// The search for the recovery system image "BaseSystem.dmg": in mounted volumes first, then on
// media named as recovery volumes, then on small unmounted HFS+ partitions; the last two are
// mounted read-only for the look when they are not mounted. What the search mounts and does not
// keep it unmounts again before it returns; what was mounted before stays as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/error.h"
#include "media/medium/media.h"
#include "platform/unique_descriptor.h"
#include "tool/step_log.h"

// Partitions above this size are never probed for an HFS+ volume in the last pass.
inline constexpr uint64_t kRecoveryProbeLimit = 1ull << 30;

// Finds the image, inside the step "find_recovery". True with its path in `image_path` and, when
// the search mounted the volume that holds it, that mount point in `mounted_volume` (may be
// null), which the caller unmounts with unmount_if_needed, and the image file, open, in
// `image_file` (may be null): the copy reads the very file that the search checked. False with
// error 6 in `error`. Mount failures on the way leave their error 3 in `error` even when a later
// pass succeeds. A cancel of the run (tool/cancel_flag.h) ends the search with false. A volume
// that the search mounted for a look in vain, or just before a cancel, is unmounted before it
// returns; one that stays mounted is named on standard output ("Can't unmount ...").
bool find_recovery(LogContext* context, std::string& image_path, KV::ErrorSlot error, std::string* mounted_volume,
                   platform::UniqueDescriptor* image_file = nullptr);

// Whether some entry of the volume's root at `mount_point` holds a "BaseSystem.dmg" that opens as
// a UDIF image; true with that file's path in `image_path` and the file, open, in `image_file`
// (may be null). Each candidate is reached from the volume's root (platform/sys/confined_path.h)
// and opened only when it is a regular file; anything else is a file that cannot be opened. The
// entries are the root's names as bytes (UTF-8 or not); a candidate whose path would need
// escaping to be printed (foundation/escaped_text.h) is passed over unread.
// The volume is one that the run mounted: the look waits for it as long as it takes (a server of
// the run's own that hangs is ended by a cancel).
bool is_recovery_hd(const std::string& mount_point, std::string& image_path,
                    platform::UniqueDescriptor* image_file = nullptr);

// is_recovery_hd for a volume that the run did not mount, whose server may never answer: the
// look is made by a child process (platform/sys/bounded_look.h), which the run waits for three
// seconds at most, or until a cancel. Nothing when the volume did not answer in time.
std::optional<bool> is_recovery_hd_within_bound(const std::string& mount_point, std::string& image_path,
                                                platform::UniqueDescriptor* image_file = nullptr);

// Whether the partition at `raw_path` (a block device) begins an HFS+ volume, not HFSX: the
// signature at byte 1024, which the last pass reads before it mounts a partition.
bool has_hfsplus_signature(const std::string& raw_path);

// Whether the medium's volume is named "Recovery" or "Recovery HD" exactly.
bool is_recovery_media(const std::shared_ptr<KVMedia>& media);
