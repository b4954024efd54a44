// Custom icons as the file manager keeps them: the custom-icon flag in an item's file-manager
// information, and a volume's icon, the file ".VolumeIcon.icns" at its root together with the
// flag on the root folder.
//
// Changing a volume's icon leaves either its old icon and flag or the new ones, never the flag
// without an icon: the new icon is copied beside the old one under a name of its own, the flag is
// set, and only then does the copy take the old icon's place, in one rename. A volume that is
// full therefore keeps its old icon.
#pragma once

#include <optional>
#include <string>

namespace KV {

inline constexpr const char* KVVolumeIconFileName = ".VolumeIcon.icns";

// Whether the item at path (not following a final link) has the custom-icon flag; false for an
// empty path and for an item without file-manager information.
bool item_has_custom_icon(const std::string& path);

// Makes the icon file at `icon_file` the icon of the volume whose root is `volume`, or, without
// an icon file, takes the volume's icon away (the icon file and the flag). When running as the
// superuser, the new icon file gets the owner and group of the root folder, mode 0644 and no
// access-control list. True when the volume has its new icon (or none); false, with the volume's
// icon as it was, when `volume` is empty, its file-manager information cannot be read, or the
// copy, the flag or the replacement fails.
bool set_custom_icon_with_icns_resource(const std::optional<std::string>& icon_file, const std::string& volume);

}  // namespace KV
