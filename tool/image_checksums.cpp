/*
 * Turns the results of image checksum comparisons into log lines and errors. The master checksum
 * is compared and judged in one call, whereas table results arrive already gathered in a
 * UDIFTableChecks: one function logs them all without judging, and another turns a failed one into
 * the error that ends the step. Only a mismatch counts as failure; a checksum that is absent or of
 * an unknown kind is logged and passes.
 */
#include "tool/image_checksums.h"

#include <algorithm>
#include <vector>

#include "tool/tool_error.h"

namespace {

using KV::UDIFCheck;
using KV::UDIFCheckOutcome;

}  // namespace

bool check_master_checksum(LogContext* context, const KV::DiskImageUDIF& image, LogScope& scope, KV::ErrorSlot error) {
  const UDIFCheck master = image.checkMasterChecksum();
  switch (master.outcome) {
    case UDIFCheckOutcome::matched:
      LogContext::print(context, 3, "master checksum %08X matches", master.actual);
      return true;
    case UDIFCheckOutcome::mismatched:
      set_error(error, ToolError::invalid_disk_image, "Invalid disk image: master checksum %08X, expected %08X.",
                master.actual, master.stored.value);
      scope.fail("master checksum %08X, expected %08X", master.actual, master.stored.value);
      return false;
    case UDIFCheckOutcome::none: {
      const auto& tables = image.tables();
      // Looks at the tables only to word the message: an image without a master checksum may still
      // carry one per table, and the log tells the two cases apart.
      const bool anyTable = std::any_of(tables.begin(), tables.end(), [](const KV::UDIFBlockTable& t) {
        return t.checksum.type != KV::kUDIFChecksumNone;
      });
      LogContext::print(context, 2, "%s", anyTable ? "image carries no master checksum" : "image carries no checksum");
      return true;
    }
    // Takes in every outcome not named above, so a master checksum that could not be compared
    // never blocks the image.
    default:
      LogContext::print(context, 2, "master checksum of unknown kind %u (%u bits) not checked", master.stored.type,
                        master.stored.bits);
      return true;
  }
}

// The level follows the weight of the result: 1 for a mismatch, 2 where a table could not be
// verified, 3 for a match or for a table that was read in part or not reached.
void log_table_checks(LogContext* context, const KV::UDIFTableChecks& checks) {
  const std::vector<UDIFCheck> results = checks.results();
  for (size_t i = 0; i < results.size(); ++i) {
    const UDIFCheck& r = results[i];
    const unsigned t = static_cast<unsigned>(i);
    switch (r.outcome) {
      case UDIFCheckOutcome::matched:
        LogContext::print(context, 3, "table %u checksum %08X matches", t, r.actual);
        break;
      case UDIFCheckOutcome::mismatched:
        LogContext::print(context, 1, "table %u checksum %08X, expected %08X", t, r.actual, r.stored.value);
        break;
      case UDIFCheckOutcome::none:
        LogContext::print(context, 2, "table %u carries no checksum", t);
        break;
      case UDIFCheckOutcome::unknownKind:
        LogContext::print(context, 2, "table %u checksum of unknown kind %u (%u bits) not checked", t, r.stored.type,
                          r.stored.bits);
        break;
      case UDIFCheckOutcome::partlyRead:
        LogContext::print(context, 3, "table %u not checked: the partition holds only part of it", t);
        break;
      case UDIFCheckOutcome::notDecoded:
        LogContext::print(context, 2, "table %u not checked: another table or chunk holds some of its sectors", t);
        break;
      case UDIFCheckOutcome::notReached:
        LogContext::print(context, 3, "table %u not checked: the copy ended before it", t);
        break;
      // Logs nothing, yet the table still takes up its index, so the numbers on the other lines
      // remain positions in the results.
      case UDIFCheckOutcome::outside:
        break;
    }
  }
}

// Meant for checks that hold a failure. Without one the index falls back to 0 and table 0 is
// reported as failed, and an empty result list would be indexed out of bounds, so callers must
// test failure() first.
bool fail_table_checksum(const KV::UDIFTableChecks& checks, LogScope& scope, KV::ErrorSlot error) {
  const size_t failed = checks.failure().value_or(0);
  // Copied rather than bound by reference, so the values stay valid for both messages even if
  // results() returns a temporary list.
  const UDIFCheck r = checks.results()[failed];
  const unsigned t = static_cast<unsigned>(failed);
  set_error(error, ToolError::invalid_disk_image, "Invalid disk image: table %u checksum %08X, expected %08X.", t,
            r.actual, r.stored.value);
  scope.fail("table %u checksum %08X, expected %08X", t, r.actual, r.stored.value);
  return false;
}
