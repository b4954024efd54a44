// The disk-manager service: a separate, privileged process that reads what an ordinary process
// may not (a drive's SMART state), reached over a connection to a named service. This system
// ships no such process and Linux has no service directory to reach one through, so connecting
// answers "no service" (null) and callers read what they can themselves. Tests connect to a
// service of their own through the media controller's environment.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform::diskmanager {

// The service's name.
inline constexpr const char* service_name = "com.korvanelabs.dmservice";

// One connection to the service.
class Connection {
 public:
  // Receives the service's answer: a record of bytes.
  using Reply = std::function<void(const std::string& record)>;
  // Told that the request could not be delivered or the service failed.
  using ErrorHandler = std::function<void()>;

  virtual ~Connection() = default;

  // Any thread. Asks for the SMART status of the drive with that kernel name. Later, on any
  // thread, `reply` or `error` is called once, or neither when the service never answers.
  virtual void SMARTStatusForDevice(const std::string& bsdName, Reply reply, ErrorHandler error) = 0;
  // Called once when the connection breaks for good; it is not used again.
  virtual void setInvalidationHandler(std::function<void()> handler) = 0;
};

// Makes a connection to the service named `name`; null when there is none.
using Connector = std::function<std::shared_ptr<Connection>(const std::string& name)>;

// This machine's connector: there is no such service here, so always null.
std::shared_ptr<Connection> connect(const std::string& name);

}  // namespace platform::diskmanager
