#pragma once
// The own-write scope: held around a piece of work that writes into the
// storage (each command the manifest marks as writing, which the dispatcher
// runs inside one; the watch's own taking back of returned trash bundles).
// While it is open, every path below the storage root that the platform's
// mutating file functions report (platform/changes.h) is registered in the
// own-write registry under the scope's guard, storage-relative: the work
// names none of its paths itself.
//
// The scope serves the thread that opened it; a change reported by a thread
// without a scope of its own (a helper the work handed a part to) goes to
// the newest open scope whose storage holds the path.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "watcher/self_writes.h"

namespace vellox::watcher {

class OwnWriteScope {
 public:
  // root: the storage the work writes into; empty when none is connected,
  // and then nothing is registered.
  explicit OwnWriteScope(std::filesystem::path root, SelfWriteRegistry& registry = self_write_registry());
  // The same where the root's real path is known already (the open root
  // folder's): nothing is looked up.
  OwnWriteScope(std::filesystem::path root, const std::filesystem::path& real_root,
                SelfWriteRegistry& registry = self_write_registry());
  ~OwnWriteScope();
  OwnWriteScope(const OwnWriteScope&) = delete;
  OwnWriteScope& operator=(const OwnWriteScope&) = delete;

  // See SelfWriteGuard::record_left; path is storage-relative.
  void record_left(std::string_view path, std::optional<platform::FileIdentity> identity);

 private:
  friend struct OwnWriteScopes;
  // The storage-relative form of a reported path below the root, if it is.
  std::optional<std::string> below_root(const std::filesystem::path& path) const;
  void note(const std::string& key);

  std::string root_;       // lexically normal, no trailing slash
  std::string real_root_;  // the same with links resolved, when that differs
  SelfWriteGuard guard_;
  std::set<std::string> registered_;
  OwnWriteScope* outer_ = nullptr;  // the scope this thread had open before
};

// What the write left at path, recorded in the scope open on this thread
// (else the newest open one); nothing without one.
void record_own_write_left(std::string_view path, std::optional<platform::FileIdentity> identity);

// Points the platform's change reports at the open scopes. Once per process;
// later calls do nothing.
void listen_for_own_writes();

}  // namespace vellox::watcher
