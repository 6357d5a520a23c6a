/*
 * Makes each listed command that the table holds take a storage write pass before its work; a
 * refused pass is answered as the error.
 */
#include "commands/write_gate.h"

#include "storage/write_gate.h"

namespace vellox {

void guard_storage_writes(CommandTable& table) {
  for (std::string_view name : kStorageWritingCommands) {
    if (!table.contains(name)) continue;
    table.wrap(name, [](const std::function<Answer()>& work) {
      auto pass = storage::enter_storage_write();
      if (!pass) return Answer{false, app_error_to_json(pass.error())};
      return work();
    });
  }
}

}  // namespace vellox
