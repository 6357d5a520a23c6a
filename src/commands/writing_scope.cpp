#include "commands/writing_scope.h"

#include <optional>

#include "commands/storage_arg.h"
#include "platform/fs.h"
#include "storage/config.h"
#include "storage/write_gate.h"
#include "watcher/own_writes.h"

namespace vellox {

Answer StorageWritingScope::run(const CommandEntry&, const std::function<Answer()>& work) const {
  auto pass = storage::enter_storage_write();
  if (!pass) return Answer{false, app_error_to_json(pass.error())};
  // Looked up once: the own-write scope follows this storage, and the
  // handler receives the same (arg::storage()). Without a configuration
  // file nothing is connected, and it is not read: reading would write the
  // default one before the command has even looked at its arguments.
  std::optional<AppResult<storage::ConnectedStorage>> connected;
  if (auto app_data = storage::app_data_dir(); app_data && platform::exists(platform::outside, *app_data / "config.json"))
    connected.emplace(look_up_storage());
  std::optional<CallStorage> call_storage;
  if (connected) call_storage.emplace(*connected);
  // With none connected nothing is registered: a command that connects one
  // writes into a folder the watch does not follow yet.
  if (connected && *connected && (*connected)->folder) {
    watcher::OwnWriteScope own((*connected)->root, (*connected)->folder->real_path());
    return work();
  }
  watcher::OwnWriteScope own(connected && *connected ? (*connected)->root : std::filesystem::path());
  return work();
}

}  // namespace vellox
