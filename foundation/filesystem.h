// korvane::filesystem::v1: paths, file-system operations with their error, and recursive
// directory iteration.
#pragma once

#include "foundation/directory_iterator.h"
#include "foundation/file_status.h"
#include "foundation/filesystem_error.h"
#include "foundation/filesystem_operations.h"
#include "foundation/path.h"
