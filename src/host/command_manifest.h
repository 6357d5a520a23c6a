#pragma once
// The command manifest: every command the pages may call, with how it runs,
// whether it writes into the storage, the windows that may call it, the
// named arguments it reads (in order, with their types in the front end) and
// the type of its answer in the front end. Generated at build time from
// src/commands/manifest.json, the one place that names the commands: the
// permission table is made from it, the front end's command types are
// generated from the same file, and the tests hold the command table to it.
#include <string_view>
#include <vector>

namespace vellox::host {

struct ManifestArgument {
  std::string_view key;   // the camelCase key of the JSON argument object
  std::string_view type;  // its type in the front end
};

struct ManifestCommand {
  std::string_view name;
  std::string_view kind;                   // "sync", "async_whole" or "async_resolver"
  // Writes into the storage folder: the dispatcher runs it inside the
  // storage write gate and the own-write scope.
  bool writes = false;
  std::vector<std::string_view> windows;   // labels or patterns ("main", "sticky-*")
  std::vector<ManifestArgument> arguments;
  bool raw_body = false;                   // a raw byte body instead of named arguments
  std::string_view result;                 // the answer's type in the front end ("void": none)
};

// In the manifest's order.
const std::vector<ManifestCommand>& command_manifest();
// The entry of that name, or null.
const ManifestCommand* find_manifest_command(std::string_view name);

}  // namespace vellox::host
