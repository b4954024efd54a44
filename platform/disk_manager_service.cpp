/*
 * Answers every connection request with null, whatever the name.
 */
#include "platform/disk_manager_service.h"

namespace platform::diskmanager {

std::shared_ptr<Connection> connect(const std::string&) { return nullptr; }

}  // namespace platform::diskmanager
