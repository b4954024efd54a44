// The file manager's extensions of the media framework: folder statistics, volume questions, free
// names, folder comparison, custom icons and the maker's volume markers; this header brings them
// all.
#pragma once

#include "media/custom_icon.h"
#include "media/folder_comparison.h"
#include "media/folder_statistics.h"
#include "media/unique_path.h"
#include "media/volume_markers.h"
#include "media/volume_queries.h"
