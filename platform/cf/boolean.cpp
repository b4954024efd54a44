#include "platform/cf/boolean.h"

namespace platform::cf {

// Never destroyed: values handed out may still be released during exit.
const Boolean* boolean_true() {
  static const Boolean* const instance = new Boolean(true);
  return instance;
}

const Boolean* boolean_false() {
  static const Boolean* const instance = new Boolean(false);
  return instance;
}

}  // namespace platform::cf
