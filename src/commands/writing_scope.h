#pragma once
// The scope the dispatcher runs every writing command in (the commands the
// manifest marks "writes"): the storage write gate (storage/write_gate.h)
// for the command's whole run, so that it is refused while a restore
// replaces the storage or a relocation copies it, and the own-write scope
// (watcher/own_writes.h) on the connected storage, so that whatever the
// command changes there is the app's own to the watch.
#include "dispatch/writing_scope.h"

namespace vellox {

class StorageWritingScope final : public WritingScope {
 public:
  Answer run(const CommandEntry& command, const std::function<Answer()>& work) const override;
};

}  // namespace vellox
