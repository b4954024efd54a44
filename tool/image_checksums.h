// The recovery image's own checksums in the clone step: the master checksum as soon as the image
// is open, and the block tables' checksums along the copy (KV::UDIFTableChecks); what the step
// log and the error say of them.
#pragma once

#include "foundation/error.h"
#include "storage/disk_image_udif.h"
#include "storage/udif_table_checks.h"
#include "tool/step_log.h"

// Checks the image's master checksum and logs what it found (an image without checksums, or
// with a kind this tool does not compute, is copied unchecked). False after storing error 800
// when the checksum does not match the tables' checksums.
bool check_master_checksum(LogContext* context, const KV::DiskImageUDIF& image, LogScope& scope, KV::ErrorSlot error);

// Logs, for every table that the copy read from, whether its checksum matched and why it was
// not checked.
void log_table_checks(LogContext* context, const KV::UDIFTableChecks& checks);

// Stores error 800 for the table that failed its check; false.
bool fail_table_checksum(const KV::UDIFTableChecks& checks, LogScope& scope, KV::ErrorSlot error);
