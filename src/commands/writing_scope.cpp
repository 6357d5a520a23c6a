#include "commands/writing_scope.h"

#include <optional>

#include "commands/storage_arg.h"
#include "platform/fs.h"
#include "storage/config.h"
#include "storage/write_gate.h"
#include "watcher/own_writes.h"

namespace vellox {

Answer StorageWritingScope::run(const CommandEntry& command, const std::function<Answer()>& work) const {
  auto pass = storage::enter_storage_write();
  if (!pass) return Answer{false, app_error_to_json(pass.error())};
  // Without a configuration file nothing is connected, and it is not read:
  // reading would write the default one before the command has even looked
  // at its arguments.
  const auto app_data = storage::app_data_dir();
  const bool configured = app_data && platform::exists(platform::outside, *app_data / "config.json");
  // A command that connects a storage does not look the connected one up:
  // its folder may lie on a share that does not answer, and such a command
  // is the way to another storage. What it writes into the configured
  // folder (the same storage opened again) is still its own, by the path.
  if (!command.takes_storage) {
    std::filesystem::path root;
    if (configured) root = storage::load_config(*app_data).config.current_storage.value_or(std::filesystem::path());
    watcher::OwnWriteScope own(root, root);
    return work();
  }
  // Looked up once: the own-write scope follows this storage, and the
  // handler receives the same (arg::storage()).
  std::optional<AppResult<storage::ConnectedStorage>> connected;
  if (configured) connected.emplace(look_up_storage());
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
