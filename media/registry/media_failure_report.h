// The report of a disk operation that failed: KVMediaNotificationOpFailure for the medium, with
// the operation's title, the status and its text, and advice for mounts and unmounts.
#pragma once

#include <cstdint>

// The operations that can fail, as the reporter numbers them.
namespace KVMediaOperation {
inline constexpr int32_t Eject = 1;
inline constexpr int32_t Unmount = 2;
inline constexpr int32_t ChangeRequest = 4;
inline constexpr int32_t Mount = 5;
inline constexpr int32_t Rename = 6;
}  // namespace KVMediaOperation

// Statuses the reporter reads: an errno value wrapped by the disk service is 0xC000 | errno;
// a mount that neither finished nor failed in time is reported with the status 60, which is this
// framework's own code for "Device not ready", not an errno value.
inline constexpr int32_t KVMediaWrappedErrno = 0xC000;
inline constexpr int32_t KVMediaStatusMountTimedOut = 60;

// Any thread. Reports that `kind` of operation on the medium named `bsdName` (null reads as no
// name) failed with `status`: the medium leaves the pending lists and the failure is posted,
// unless the name is not registered, or a failed mount finds the medium mounted by now.
void KVReportMediaOperationFailure(const char* bsdName, int32_t kind, int32_t status);

// Forgets the table of texts, which the next report builds again. For tests.
void KVMediaFailureReportResetForTesting();
