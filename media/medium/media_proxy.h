// KVMediaProxy: an object that stands in for a medium, for clients that keep a handle whose
// medium they may swap (a chosen destination that comes back as a new object). It compares,
// hashes and describes itself as the medium it holds, and hands every other request on to it.
// Nothing in this program makes one; it is offered to clients.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "media/medium/media.h"

class KVMediaProxy {
 public:
  explicit KVMediaProxy(std::shared_ptr<KVMedia> proxiedObject = nullptr);
  KVMediaProxy(const KVMediaProxy&) = delete;
  KVMediaProxy& operator=(const KVMediaProxy&) = delete;

  // The medium it stands for; any thread may read or swap it.
  std::shared_ptr<KVMedia> proxiedObject() const;
  void setProxiedObject(std::shared_ptr<KVMedia> proxiedObject);

  // The medium's hash; 0 while it holds none.
  size_t hash() const;
  // Whether `other` equals the medium held (the medium's own equality: by BSD name); false while
  // it holds none.
  bool isEqual(const KVMedia* other) const;
  // Whether the medium that `other` holds equals the one held here.
  bool isEqual(const KVMediaProxy* other) const;
  // The medium's description; "(null)" while it holds none.
  std::string description() const;

  // Every other request goes to the medium held (null while there is none).
  std::shared_ptr<KVMedia> operator->() const { return proxiedObject(); }

  // The medium's key-value store; nothing, and nothing stored, while it holds none.
  std::optional<KVMediaStoreValue> valueForKey(std::string_view key) const;
  void setValueForKey(std::optional<KVMediaStoreValue> value, std::string_view key);

 private:
  mutable std::mutex lock_;
  std::shared_ptr<KVMedia> _proxiedObject;
};
