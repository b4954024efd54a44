#include "foundation/filesystem_error.h"

namespace korvane {
namespace filesystem {
inline namespace v1 {

// Defined here so that the class has one home for its virtual table.
filesystem_error::~filesystem_error() = default;

}  // namespace v1
}  // namespace filesystem
}  // namespace korvane
