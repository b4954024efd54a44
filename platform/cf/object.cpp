/*
 * Counts references per object and live objects per process, the two tallies being independent
 * atomics.
 */
#include "platform/cf/object.h"

#include <climits>

namespace platform::cf {
namespace {

std::atomic<long> live_objects{0};

}  // namespace

Object::Object() { live_objects.fetch_add(1, std::memory_order_relaxed); }

// Half of LONG_MAX leaves room both ways; the clear flag keeps the destructor from subtracting an
// object never added.
Object::Object(constant_t) : references_(LONG_MAX / 2), counted_(false) {}

Object::~Object() {
  if (counted_) live_objects.fetch_sub(1, std::memory_order_relaxed);
}

void add_reference(const Object* object) {
  // Relaxed is enough: the caller's existing reference already keeps the object alive.
  if (object != nullptr) object->references_.fetch_add(1, std::memory_order_relaxed);
}

void release(const Object* object) {
  if (object == nullptr) return;
  // acq_rel: every write made through other references happens before the delete.
  if (object->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

long live_object_count() { return live_objects.load(std::memory_order_relaxed); }

}  // namespace platform::cf
