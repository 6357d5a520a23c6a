#include "watcher/own_writes.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/changes.h"

namespace vellox::watcher {

namespace fs = std::filesystem;

namespace {

std::string normal_text(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

thread_local OwnWriteScope* t_scope = nullptr;

}  // namespace

// Every open scope, oldest first, and the choice of the one a report goes to.
struct OwnWriteScopes {
  std::mutex mutex;
  std::vector<OwnWriteScope*> open;
  std::atomic<int> count{0};

  static OwnWriteScopes& get() {
    // Never destroyed: a writing job must not find it gone should the
    // process end around it by another way than the app's own end.
    static OwnWriteScopes* const scopes = new OwnWriteScopes();
    return *scopes;
  }

  // Calls fn with the scope of this thread and then the others, newest
  // first, until fn answers true. Under the lock.
  template <class F>
  void each_candidate(F fn) {
    std::lock_guard lock(mutex);
    if (t_scope && fn(*t_scope)) return;
    for (auto it = open.rbegin(); it != open.rend(); ++it)
      if (*it != t_scope && fn(**it)) return;
  }

  static bool listening() { return get().count.load(std::memory_order_relaxed) > 0; }

  static void changed(const fs::path& path) {
    get().each_candidate([&](OwnWriteScope& scope) {
      auto key = scope.below_root(path);
      if (!key) return false;
      scope.note(*key);
      return true;
    });
  }
};

namespace {

fs::path real_path_or_none(const fs::path& root) {
  if (root.empty()) return {};
  auto real = platform::canonical(root);
  return real ? *real : fs::path();
}

}  // namespace

OwnWriteScope::OwnWriteScope(fs::path root, SelfWriteRegistry& registry)
    : OwnWriteScope(root, real_path_or_none(root), registry) {}

OwnWriteScope::OwnWriteScope(fs::path root, const fs::path& real_root, SelfWriteRegistry& registry)
    : guard_(registry.begin()) {
  if (!root.empty()) {
    root_ = normal_text(root);
    // The file layer may name the storage by its real path (a path read back
    // from an open folder) where the configuration names it through a link.
    if (!real_root.empty() && normal_text(real_root) != root_) real_root_ = normal_text(real_root);
  }
  auto& scopes = OwnWriteScopes::get();
  std::lock_guard lock(scopes.mutex);
  scopes.open.push_back(this);
  scopes.count.fetch_add(1);
  outer_ = t_scope;
  t_scope = this;
}

OwnWriteScope::~OwnWriteScope() {
  {
    auto& scopes = OwnWriteScopes::get();
    std::lock_guard lock(scopes.mutex);
    std::erase(scopes.open, this);
    scopes.count.fetch_sub(1);
    if (t_scope == this) t_scope = outer_;
  }
  guard_.end();
}

std::optional<std::string> OwnWriteScope::below_root(const fs::path& path) const {
  if (root_.empty()) return std::nullopt;
  const std::string text = normal_text(path);
  for (const std::string* root : {&root_, &real_root_}) {
    if (root->empty()) continue;
    if (text == *root) return std::string();
    if (text.size() > root->size() && text.starts_with(*root) && text[root->size()] == '/')
      return text.substr(root->size() + 1);
  }
  return std::nullopt;
}

void OwnWriteScope::note(const std::string& key) {
  if (registered_.insert(key).second) guard_.register_path(key);
}

void OwnWriteScope::record_left(std::string_view path, std::optional<platform::FileIdentity> identity) {
  guard_.record_left(path, identity);
}

void record_own_write_left(std::string_view path, std::optional<platform::FileIdentity> identity) {
  OwnWriteScopes::get().each_candidate([&](OwnWriteScope& scope) {
    scope.record_left(path, identity);
    return true;
  });
}

void listen_for_own_writes() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::set_change_listener(platform::ChangeListener{&OwnWriteScopes::listening, &OwnWriteScopes::changed});
  });
}

}  // namespace vellox::watcher
