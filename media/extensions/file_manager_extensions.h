// The file manager's extensions of the media framework: folder statistics, volume questions, free
// names, folder comparison, custom icons and the maker's volume markers; this header brings them
// all.
#pragma once

#include "media/extensions/custom_icon.h"
#include "media/extensions/folder_comparison.h"
#include "media/extensions/folder_statistics.h"
#include "media/extensions/unique_path.h"
#include "media/extensions/volume_markers.h"
#include "media/extensions/volume_queries.h"
