/*
 * Creates error values that hold their own references to their texts, and composes a description
 * when none was given.
 */
#include "platform/cf/error.h"

#include <string>

namespace platform::cf {

Error::Error(String* domain, long code, String* description)
    : domain_(retain(domain)), code_(code), description_(retain(description)) {}

Error* Error::create(String* domain, long code, String* description) {
  if (domain == nullptr) return nullptr;
  return new Error(domain, code, description);
}

String* Error::copy_description() const {
  if (description_) return retain(description_.get());
  // A domain holding an unpaired surrogate shows as empty text; code 5 in domain "disk" gives
  // "Error 5 in domain disk."
  std::string domain_text = domain_->utf8_cstring().value_or("");
  std::string text = "Error " + std::to_string(code_) + " in domain " + domain_text + ".";
  return String::create_with_cstring(text.c_str());
}

}  // namespace platform::cf
