#pragma once
// The shared-state objects of the application, one per type, registered at
// start-up and borrowed by commands for the length of a call (an
// asynchronous command for the life of its task).
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace vellox {

class StateRegistry {
 public:
  // Registers obj as the state of type T. The first registration of a type
  // stays; a second one is refused (false) so a handle already given out
  // never goes stale.
  template <class T>
  bool manage(std::shared_ptr<T> obj) {
    if (!obj) return false;
    std::unique_lock lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(obj))).second;
  }

  template <class T, class... Args>
  bool emplace(Args&&... args) {
    return manage<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }

  // The state of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  size_t size() const {
    std::shared_lock lock(mutex_);
    return objects_.size();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace vellox
