/*
 * Gives the security value a non-null pointer from either constructor: without a form to hold, it
 * shares one null instance. The wrapper of the platform object pairs one retain with one release.
 */
#include "fs/security_information.h"

#include "platform/cf/file_security.h"

namespace KV::FS {

namespace detail {

PlatformSecurityInformation::~PlatformSecurityInformation() = default;

const std::shared_ptr<PlatformSecurityInformation>& null_security_information() {
  // Built on the first call, so it is ready even for static initialisers in other files; C++ makes
  // this initialisation thread-safe.
  static const std::shared_ptr<PlatformSecurityInformation> instance = std::make_shared<NullSecurityInformation>();
  return instance;
}

}  // namespace detail

CFSecurityInformation::CFSecurityInformation(platform::cf::FileSecurity* object)
    : object_(platform::cf::retain(object)) {}

CFSecurityInformation::~CFSecurityInformation() { platform::cf::release(object_); }

SecurityInformation::SecurityInformation() : information_(detail::null_security_information()) {}

SecurityInformation::SecurityInformation(std::shared_ptr<detail::PlatformSecurityInformation> information)
    : information_(information ? std::move(information) : detail::null_security_information()) {}

}  // namespace KV::FS
