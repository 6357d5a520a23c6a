/*
 * Keeps the commands by exact name, each marked as writing or not by the manifest.
 */
#include "dispatch/command_table.h"

#include <stdexcept>

#include "host/command_manifest.h"

namespace vellox {

void CommandTable::add(CommandEntry entry) {
  if (entry.name.empty()) throw std::logic_error("a command needs a name");
  const std::string name = entry.name;
  const host::ManifestCommand* listed = host::find_manifest_command(name);
  // Replaces whatever the entry held; a command the manifest does not list counts as not writing.
  entry.writes = listed && listed->writes;
  auto [it, inserted] = entries_.try_emplace(name, std::move(entry));
  if (!inserted) throw std::logic_error("command registered twice: " + name);
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  // The map's order, sorted by name, not the order of registration.
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

}  // namespace vellox
