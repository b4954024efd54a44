// The tool's own bundle: the folder of resources beside its executable and the values of the
// Info.plist in it (name, version, build). The folder is found through /proc/self/exe, never
// through the environment or the working directory.
#pragma once

#include <optional>
#include <string>

namespace platform::bundle {

// The folder of the running executable, which stands for the program's bundle; empty when the
// executable's path cannot be read.
std::string bundle_path();

// "quillmore.resources" in the folder of the running executable; empty when the executable's
// path cannot be read.
std::string resource_dir();

// The path of the resource `name` with the extension `type` (none when empty) in the resource
// folder; empty when no such file exists.
std::string resource_path(const std::string& name, const std::string& type);

// The path of the stand-in program `name` ("diskutil"), which is built into the resource folder
// beside the tool; empty when the executable's path cannot be read. The program need not exist:
// running it then fails as the start of a missing program does.
std::string program_path(const std::string& name);

// The value of `key` in the resource folder's Info.plist when it is a string; nothing when the
// file, the key or a string value is missing.
std::optional<std::string> info_string(const std::string& key);

// Tests point the bundle at a folder of their own; an empty folder restores the real one.
// The tool never calls it.
void set_resource_dir_for_testing(const std::string& folder);

}  // namespace platform::bundle
