/*
 * Compares two values by content: null and identity are settled first, then the kinds must match,
 * and the kind picks the cast and the fields to compare. Errors recurse for their domains, and
 * numbers go through a helper that chooses integer or floating comparison.
 */
#include "platform/cf/equal.h"

#include "platform/cf/boolean.h"
#include "platform/cf/date.h"
#include "platform/cf/error.h"
#include "platform/cf/file_security.h"
#include "platform/cf/number.h"
#include "platform/cf/string.h"
#include "platform/cf/url.h"
#include "platform/cf/volume_identifier.h"

namespace platform::cf {
namespace {

bool numbers_equal(const Number& a, const Number& b) {
  // Two integers stay out of double, which would merge 9007199254740993 with 9007199254740992.
  if (!a.is_float() && !b.is_float()) {
    int64_t x = 0, y = 0;
    a.get_int64(&x);
    b.get_int64(&y);
    return x == y;
  }
  // One float is enough to compare both as doubles, so integer 1 equals 1.0.
  double x = 0, y = 0;
  a.get_double(&x);
  b.get_double(&y);
  return x == y;
}

}  // namespace

bool equal(const Object* a, const Object* b) {
  // Tested before identity, so two nulls are unequal.
  if (a == nullptr || b == nullptr) return false;
  // Also makes a date holding NaN equal to itself, which comparing the doubles would deny.
  if (a == b) return true;
  if (a->kind() != b->kind()) return false;
  switch (a->kind()) {
    case Kind::string:
      return static_cast<const String*>(a)->units() == static_cast<const String*>(b)->units();
    case Kind::error: {
      auto* x = static_cast<const Error*>(a);
      auto* y = static_cast<const Error*>(b);
      // Two distinct errors with null domains are unequal, since null equals nothing here.
      return x->code() == y->code() && equal(x->domain(), y->domain());
    }
    case Kind::boolean:
      return static_cast<const Boolean*>(a)->value() == static_cast<const Boolean*>(b)->value();
    case Kind::number:
      return numbers_equal(*static_cast<const Number*>(a), *static_cast<const Number*>(b));
    case Kind::date:
      return static_cast<const Date*>(a)->absolute_time() == static_cast<const Date*>(b)->absolute_time();
    case Kind::url: {
      auto* x = static_cast<const URL*>(a);
      auto* y = static_cast<const URL*>(b);
      return x->path_bytes() == y->path_bytes() && x->is_directory() == y->is_directory();
    }
    case Kind::file_security: {
      auto* x = static_cast<const FileSecurity*>(a);
      auto* y = static_cast<const FileSecurity*>(b);
      return x->owner() == y->owner() && x->group() == y->group() && x->mode() == y->mode();
    }
    case Kind::volume_identifier:
      return static_cast<const VolumeIdentifier*>(a)->bytes() == static_cast<const VolumeIdentifier*>(b)->bytes();
  }
  return false;
}

}  // namespace platform::cf
