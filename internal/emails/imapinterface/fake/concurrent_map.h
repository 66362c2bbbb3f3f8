// A map guarded by its own reader/writer lock. Readers iterate over a
// snapshot copy, so no lock is held while a result is built from it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace imapinterface {

template <typename K, typename V>
class ConcurrentMap {
 public:
  ConcurrentMap() = default;
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  std::optional<V> Load(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

  void Store(const K& key, V value) {
    std::unique_lock lock(mu_);
    m_.insert_or_assign(key, std::move(value));
  }

  // Stores only when the key is absent; false when it was already there.
  bool StoreIfAbsent(const K& key, V value) {
    std::unique_lock lock(mu_);
    return m_.try_emplace(key, std::move(value)).second;
  }

  std::optional<V> LoadAndDelete(const K& key) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    m_.erase(it);
    return v;
  }

  // Replaces the value under key with fn(old value), under the write lock, so
  // that two read-modify-write callers never lose each other's change. False
  // when the key is absent.
  template <typename Fn>
  bool Update(const K& key, Fn&& fn) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return false;
    it->second = fn(std::as_const(it->second));
    return true;
  }

  // Every entry, in ascending key order.
  std::vector<std::pair<K, V>> Snapshot() const {
    std::shared_lock lock(mu_);
    return {m_.begin(), m_.end()};
  }

  size_t Size() const {
    std::shared_lock lock(mu_);
    return m_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<K, V> m_;
};

}  // namespace imapinterface
