// korvane::filesystem::v1: paths, file-system operations with their error, and recursive
// directory iteration.
#pragma once

#include "foundation/path.h"
