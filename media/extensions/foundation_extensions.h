// media/extensions/: the foundation's extensions (this header) and the file manager's
// (file_manager_extensions.h), a library of their own (quillmore_extensions) below the media
// framework. Nothing here is about media: it may use fs/, platform/ and foundation/, never
// another part of media/.
//
// The media framework's small conveniences over the platform's basic types (strings, numbers,
// data, dates, bundles, tasks), one concept per header; this header brings them all.
#pragma once

#include "media/extensions/appcast_date.h"
#include "media/extensions/bundle_extensions.h"
#include "media/extensions/byte_count_format.h"
#include "media/extensions/calendar_extensions.h"
#include "media/extensions/character_set.h"
#include "media/extensions/data_extensions.h"
#include "media/extensions/exception_extensions.h"
#include "media/extensions/null_distinct.h"
#include "media/extensions/number_extensions.h"
#include "media/extensions/process_info_extensions.h"
#include "media/extensions/run_loop_extensions.h"
#include "media/extensions/string_extensions.h"
#include "media/extensions/task_extensions.h"
#include "media/extensions/time_interval_text.h"
#include "media/extensions/timer_tolerance.h"
#include "media/extensions/uppercase_string_formatter.h"
#include "media/extensions/url_extensions.h"
#include "media/extensions/weak_object_reference.h"
#include "platform/number_formatter.h"
