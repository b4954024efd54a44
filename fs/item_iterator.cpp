/*
 * Turns the foundation library's directory walk into a sequence of items. The constructor opens
 * the walk and makes the first advance; operator++ then pulls entries until one becomes an item,
 * the walk runs out or the handler ends it. Both send failures through report_error, which lets go
 * of the walk when the handler declines to go on.
 */
#include "fs/item_iterator.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "fs/property_errors.h"

namespace KV::FS {

namespace fs = korvane::filesystem::v1;

namespace detail {

const FS::Item& end_item() {
  static const FS::Item none;
  return none;
}

int directory_options_of(unsigned options) {
  struct bit {
    unsigned item;
    int directory;
  };
  static constexpr bit bits[] = {
      {ItemIteratorOptions::no_recursion, fs::directory_options::no_recursion},
      {ItemIteratorOptions::skip_hidden, fs::directory_options::skip_hidden},
      {ItemIteratorOptions::cross_mount_points, fs::directory_options::cross_mount_points},
      {ItemIteratorOptions::post_order, fs::directory_options::post_order},
      {ItemIteratorOptions::skip_packages, fs::directory_options::skip_packages},
      {ItemIteratorOptions::keep_apple_double, fs::directory_options::keep_apple_double},
  };
  int result = 0;
  for (const bit& b : bits)
    if (options & b.item) result |= b.directory;
  return result;
}

}  // namespace detail

ItemIterator::ItemIterator() : current_(detail::end_item()) {}

ItemIterator::ItemIterator(const Item& item, unsigned options, ErrorHandler handler)
    : handler_(std::move(handler)), current_(detail::end_item()) {
  if (!item) throw std::invalid_argument("FS::ItemIterator item is invalid.");
  fs::path start = canonical_item(item)->path();
  std::error_code ec;
  state_ = fs::ifilesystem::make_iterator_state(start, detail::directory_options_of(options), ec);
  if (ec) {
    state_.reset();
    report_error(ec.value(), korvane::u8string(ec.message()), item->path());
  }
  // Without a walk, this first advance leaves the iterator at the end.
  ++*this;
}

ItemIterator& ItemIterator::operator++() {
  for (;;) {
    if (!state_) {
      current_ = detail::end_item();
      return *this;
    }
    std::error_code ec;
    int type = 0;
    fs::path entry = state_->increment(type, ec);
    // The walk may be let go while its last entry is still in hand; that entry is returned below,
    // and the next advance finds no state and ends.
    if (state_->at_end()) state_.reset();
    if (!entry.empty()) {
      try {
        current_ = make_item(entry, false);
        return *this;
      } catch (const std::exception& e) {
        if (report_error(EINVAL, korvane::u8string(e.what()), entry)) {
          current_ = detail::end_item();
          return *this;
        }
        // The handler passed over this entry, so try the next one.
        continue;
      }
    }
    if (ec && report_error(ec.value(), korvane::u8string(ec.message()), fs::path())) {
      current_ = detail::end_item();
      return *this;
    }
  }
}

bool operator==(const ItemIterator& a, const ItemIterator& b) {
  // Items are compared first: on the last entry state_ can already be empty while current_ is not,
  // and testing state_ alone would end a loop one entry early.
  if (!a.current_ || !b.current_) return !a.current_ && !b.current_;
  return a.state_ == b.state_;
}

bool ItemIterator::report_error(int64_t code, const korvane::u8string& message, const fs::path& path) {
  if (!handler_) return false;
  auto error = std::make_shared<Error>(error_domain_system, message, code);
  if (!path.empty()) error->add_user_info(detail::make_path_error(path), error_key_suberr);
  // The result is the reverse of the handler's: its true (go on) becomes false (do not stop).
  if (handler_(path, error)) return false;
  state_.reset();
  return true;
}

std::vector<Item> list_children(const Item& folder, unsigned options) {
  std::vector<Item> children;
  ItemIterator end;
  for (ItemIterator it(folder, options | ItemIteratorOptions::no_recursion); it != end; ++it)
    children.push_back(*it);
  return children;
}

}  // namespace KV::FS
