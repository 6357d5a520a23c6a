#include "dispatch/command_table.h"

#include <stdexcept>

namespace vellox {

void CommandTable::add(CommandEntry entry) {
  if (entry.name.empty()) throw std::logic_error("a command needs a name");
  const std::string name = entry.name;
  auto [it, inserted] = entries_.try_emplace(name, std::move(entry));
  if (!inserted) throw std::logic_error("command registered twice: " + name);
}

void CommandTable::wrap(std::string_view name, std::function<Answer(const std::function<Answer()>& work)> around) {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw std::logic_error("no command to wrap: " + std::string(name));
  it->second.run = [inner = std::move(it->second.run), around = std::move(around)](const Invoke& invoke,
                                                                                   const AppHandle& app) {
    return around([&] { return inner(invoke, app); });
  };
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

}  // namespace vellox
