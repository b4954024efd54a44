// The observers of a notification center and their delivery, shared by the default and the
// distributed center. Kept under the scheduler's lock, so that a reset of the runtime empties it.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/detail/scheduler.h"
#include "platform/runtime/notification_center.h"

namespace platform::runtime::detail {

// Note is the notification type; Filter what an observer asks of a notification's object.
template <class Note, class Filter>
class ObserverList final : public Resettable {
 public:
  using Handler = std::function<void(const Note&)>;
  using Matches = bool (*)(const Filter& filter, const Note& note);

  explicit ObserverList(Matches matches) : matches_(matches) {
    std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
    Scheduler::instance().add_resettable(this);
  }
  ~ObserverList() override {
    std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
    Scheduler::instance().remove_resettable(this);
  }

  ObserverId add(std::string name, Filter filter, Handler handler, const void* owner) {
    auto entry = std::make_shared<Entry>(Entry{0, std::move(name), std::move(filter), std::move(handler), owner});
    std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
    entry->id = next_id_++;
    entries_.push_back(entry);
    return entry->id;
  }

  bool remove(ObserverId id) {
    return remove_if([&](const Entry& entry) { return entry.id == id; }) > 0;
  }

  size_t remove_owner(const void* owner) {
    if (owner == nullptr) return 0;
    return remove_if([&](const Entry& entry) { return entry.owner == owner; });
  }

  // On the main thread: calls the matching observers in registration order.
  void deliver(const Note& note) {
    std::vector<std::shared_ptr<Entry>> matching;
    {
      std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
      for (const auto& entry : entries_)
        if ((entry->name.empty() || entry->name == note.name) && matches_(entry->filter, note))
          matching.push_back(entry);
    }
    for (const auto& entry : matching) {
      {
        // An observer removed by one called before it hears nothing more.
        std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
        if (entry->removed) continue;
      }
      entry->handler(note);
    }
  }

  void drop_pending(std::vector<Closure>& dropped) override {
    for (auto& entry : entries_) {
      entry->removed = true;
      dropped.push_back([entry = std::move(entry)] {});
    }
    entries_.clear();
  }

 private:
  struct Entry {
    ObserverId id;
    std::string name;
    Filter filter;
    Handler handler;  // never changed once added, so a delivery calls it without the lock
    const void* owner;
    bool removed = false;
  };

  template <class Match>
  size_t remove_if(Match match) {
    std::vector<std::shared_ptr<Entry>> removed;  // handlers go after the lock
    std::lock_guard<std::mutex> lock(Scheduler::instance().mutex());
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (match(**it)) {
        (*it)->removed = true;
        removed.push_back(std::move(*it));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return removed.size();
  }

  const Matches matches_;
  std::vector<std::shared_ptr<Entry>> entries_;
  ObserverId next_id_ = 1;
};

}  // namespace platform::runtime::detail
