#pragma once
// From the notifications of one batch to the short list of changes that the
// index, the sticky notes and the pages understand: the two halves of a
// rename joined, a save through a temporary file reduced to one change of
// the memo, what cancels out dropped, hidden and leftover paths left out,
// and a removal and an addition of the same file name made one move.
#include <string>
#include <utility>
#include <vector>

#include "index/changes.h"
#include "platform/watch.h"

namespace vellox::watcher {

using platform::WatchAction;
using RawChange = std::pair<std::string, WatchAction>;

// Reads nothing from the disk and never fails. Paths are compared exactly
// (Linux tells "A.md" from "a.md"); the file names of a paired move with
// ASCII letters' case ignored. vanished, when given, gets the paths that
// appeared and went again within the batch (no change of the list names
// them): the app may have told the index of such a path itself already.
std::vector<index::StorageChange> build_changes(const std::vector<RawChange>& records,
                                                std::vector<std::string>* vanished = nullptr);

}  // namespace vellox::watcher
