// The texts of the file-resource-type value of the platform's value layer: the kind of object a
// URL names, as a string.
#pragma once

namespace platform::cf {

inline constexpr const char* file_resource_type_named_pipe = "named-pipe";
inline constexpr const char* file_resource_type_character_special = "character-special";
inline constexpr const char* file_resource_type_directory = "directory";
inline constexpr const char* file_resource_type_block_special = "block-special";
inline constexpr const char* file_resource_type_regular = "regular";
inline constexpr const char* file_resource_type_symbolic_link = "symbolic-link";
inline constexpr const char* file_resource_type_socket = "socket";
inline constexpr const char* file_resource_type_unknown = "unknown";

}  // namespace platform::cf
