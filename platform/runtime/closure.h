// A unit of work for run loops and queues: a callable that takes nothing and returns nothing.
// Unlike std::function it needs no copy, so work may own what it captures (a unique_ptr, a
// promise) and hand it over when it runs.
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace platform::runtime {

class Closure {
 public:
  Closure() = default;
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Closure> && std::invocable<std::remove_cvref_t<F>&>)
  Closure(F&& f) : callable_(std::make_unique<Holder<std::remove_cvref_t<F>>>(std::forward<F>(f))) {}

  Closure(Closure&&) noexcept = default;
  Closure& operator=(Closure&&) noexcept = default;
  Closure(const Closure&) = delete;
  Closure& operator=(const Closure&) = delete;

  // Whether it holds a callable.
  explicit operator bool() const { return callable_ != nullptr; }
  // Calls it; it must hold a callable. It may be called again.
  void operator()() { callable_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Holder final : Base {
    template <class G>
    explicit Holder(G&& g) : f(std::forward<G>(g)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> callable_;
};

}  // namespace platform::runtime
