// The command manifest against what the program serves: every registered
// command is in the manifest with the same way of running and the same
// named arguments, every command of the manifest is registered, and the
// permission table grants each command to exactly the windows the manifest
// names.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.h"
#include "host/command_manifest.h"
#include "host/headless_host.h"
#include "host/permissions.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

using host::ManifestCommand;

// Spells a kind the way the manifest does, so that the two can be compared as text:
// ExecKind::AsyncWhole gives "async_whole". A value outside the enum gives "?", which equals none
// of the three words.
std::string kind_text(ExecKind kind) {
  switch (kind) {
    case ExecKind::Sync: return "sync";
    case ExecKind::AsyncWhole: return "async_whole";
    case ExecKind::AsyncResolver: return "async_resolver";
  }
  return "?";
}

// Searches the list from the front for the exact name and gives null when nothing matches. The
// pointer leads into the list command_manifest() hands out, so it is good only as long as that
// list lives.
const ManifestCommand* in_manifest(std::string_view name) {
  for (const auto& c : host::command_manifest())
    if (c.name == name) return &c;
  return nullptr;
}

class CommandManifestTest : public ::testing::Test {
 protected:
  CommandManifestTest() { ctx = build_app_context(host); }

  // Members are built in this order and destroyed in reverse, so the user folders are in place
  // before the host and the context exist and outlast both.
  testing::ScopedUserDirs dirs;
  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  std::unique_ptr<AppContext> ctx;
};

TEST_F(CommandManifestTest, EveryRegisteredCommandIsInTheManifestAsItRuns) {
  for (const std::string& name : ctx->commands->names()) {
    SCOPED_TRACE(name);
    const ManifestCommand* listed = in_manifest(name);
    // An assertion and not an expectation, because the lines below read through the pointer.
    ASSERT_NE(listed, nullptr) << "registered but not in src/commands/manifest.json";
    const CommandEntry* entry = ctx->commands->find(name);
    EXPECT_EQ(kind_text(entry->kind), listed->kind);
    std::vector<std::string> keys;
    // Keys are collected in manifest order and compared as lists, so the same keys in another
    // order fail too.
    for (const auto& argument : listed->arguments) keys.emplace_back(argument.key);
    EXPECT_EQ(entry->argument_keys, keys) << "the named arguments differ";
    EXPECT_EQ(entry->raw_body, listed->raw_body);
  }
}

TEST_F(CommandManifestTest, EveryCommandOfTheManifestHasAHandler) {
  for (const auto& command : host::command_manifest())
    EXPECT_TRUE(ctx->commands->contains(command.name)) << command.name << " has no handler";
}

TEST(CommandManifest, ThePermissionTableGrantsEachCommandToItsWindowsOnly) {
  const host::PermissionTable table = host::default_permissions();
  // These keys stand in the permission table without being commands; the last loop has to let them
  // through.
  const std::set<std::string> shell_services = {std::string(host::kEventListen), std::string(host::kEventUnlisten),
                                                std::string(host::kDialogOpen),
                                                std::string(host::kWindowStartDragging),
                                                std::string(host::kWindowPrint)};
  std::set<std::string> commands;
  for (const auto& command : host::command_manifest()) {
    SCOPED_TRACE(std::string(command.name));
    commands.emplace(command.name);
    const auto* grants = table.grants(command.name);
    ASSERT_NE(grants, nullptr) << "not in the permission table";
    std::vector<std::string> windows;
    // The windows of all grants are joined in order. Two grants that both name "main" give {main,
    // main} and differ from a manifest entry of {main}.
    for (const auto& grant : *grants) windows.insert(windows.end(), grant.windows.begin(), grant.windows.end());
    EXPECT_EQ(windows, std::vector<std::string>(command.windows.begin(), command.windows.end()));
  }
  for (const auto& key : table.keys())
    EXPECT_TRUE(commands.contains(key) || shell_services.contains(key)) << key << " is granted but no command";
}

TEST(CommandManifest, NamesAreUniqueAndEveryEntryIsWellFormed) {
  std::set<std::string_view> names;
  for (const auto& command : host::command_manifest()) {
    EXPECT_TRUE(names.insert(command.name).second) << command.name << " twice";
    EXPECT_FALSE(command.result.empty()) << command.name;
    // A command takes either a raw body or named arguments, never both.
    EXPECT_FALSE(command.raw_body && !command.arguments.empty()) << command.name;
    for (std::string_view window : command.windows)
      EXPECT_TRUE(window == "main" || window == "sticky-*") << command.name << ": " << window;
  }
  // Adding or removing a command means changing this number as well.
  EXPECT_EQ(names.size(), 85u);
}

}  // namespace
}  // namespace vellox
