// The media framework's small conveniences over the platform's basic types (strings, numbers,
// data, dates, bundles, tasks), one concept per header; this header brings them all.
#pragma once

#include "media/appcast_date.h"
#include "media/bundle_extensions.h"
#include "media/byte_count_format.h"
#include "media/calendar_extensions.h"
#include "media/character_set.h"
#include "media/data_extensions.h"
#include "media/exception_extensions.h"
#include "media/null_distinct.h"
#include "media/number_extensions.h"
#include "media/process_info_extensions.h"
#include "media/run_loop_extensions.h"
#include "media/string_extensions.h"
#include "media/task_extensions.h"
#include "media/time_interval_text.h"
#include "media/timer_tolerance.h"
#include "media/uppercase_string_formatter.h"
#include "media/url_extensions.h"
#include "media/weak_object_reference.h"
#include "platform/number_formatter.h"
