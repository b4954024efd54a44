// Error values of the platform's value layer: a domain, a code and a description.
#pragma once

#include "platform/cf/object.h"
#include "platform/cf/string.h"

namespace platform::cf {

class Error final : public Object {
 public:
  // A new error; it keeps its own references to `domain` (not null) and `description` (may be
  // null: a generic text naming the domain and code is described instead).
  static Error* create(String* domain, long code, String* description);

  Kind kind() const override { return Kind::error; }

  // Borrowed: valid while the error lives.
  String* domain() const { return domain_.get(); }
  long code() const { return code_; }
  // A new reference to the description; the caller releases it.
  String* copy_description() const;

 private:
  Error(String* domain, long code, String* description);
  ~Error() override = default;

  Ref<String> domain_;
  long code_;
  Ref<String> description_;
};

}  // namespace platform::cf
