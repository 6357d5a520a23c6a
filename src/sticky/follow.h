#pragma once
// The sticky notes follow their memos through the changes of the storage:
// a memo renamed or moved takes its note along, a memo deleted closes its
// note, a memo changed (or replaced by a file moved over its name) reloads
// its note. This part changes the list under
// the store's lock (and saves it); closing and reloading the windows is the
// caller's, after the lock is released.
#include <filesystem>
#include <string>
#include <vector>

#include "index/changes.h"
#include "sticky/store.h"

namespace vellox::sticky {

struct ClosedSticky {
  std::string id;
  std::string memo;
  bool operator==(const ClosedSticky&) const = default;
};

struct StickyFollowUp {
  std::vector<std::string> reload;   // ids whose window reloads its memo, in order, once each
  std::vector<ClosedSticky> closed;  // notes taken out of the list, in order
  bool operator==(const StickyFollowUp&) const = default;
};

// Applies a batch to the notes of the storage at root; nothing when the
// store holds no storage or another one. With rescan every note whose memo
// is gone closes and every other one reloads. A list that changed is saved;
// a failed save is one line on standard error and the list in memory keeps
// the changes. Memo paths compare exactly (Linux tells "A.md" from "a.md").
StickyFollowUp follow_storage_changes(StickyStore& store, platform::Under under, const std::filesystem::path& root,
                                      const index::ChangeBatch& batch);

}  // namespace vellox::sticky
