#include "platform/sys/extended_attributes.h"

#include <sys/xattr.h>

namespace platform::sys {

ssize_t list_attribute_names(const char* path, char* buffer, size_t size) { return llistxattr(path, buffer, size); }

ssize_t attribute_value_size(const char* path, const char* name) { return lgetxattr(path, name, nullptr, 0); }

}  // namespace platform::sys
