/*
 * Tests which window may call which command. label_matches compares a window's label with a
 * pattern, and a PermissionTable holds the patterns granted for each key. Its check weighs key,
 * label and page origin and answers Allowed, Refused or Unknown. Most tests use the table from
 * default_permissions; the last builds its own from empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "host/command_manifest.h"
#include "host/permissions.h"

namespace vellox::host {
namespace {

TEST(PermissionsTest, LabelPatterns) {
  // The whole label must match, case included, and "*" stands for any run of characters, even
  // none. In "abbc" against "a*b*c" the first "*" is empty and the second takes the other "b".
  // "sticky" fails "sticky-*" because the dash is missing.
  const struct {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "mainx", false},
      {"main", "mai", false},
      {"main", "Main", false},
      {"main", "", false},
      {"sticky-*", "sticky-1", true},
      {"sticky-*", "sticky-a1b2-c3", true},
      {"sticky-*", "sticky-", true},
      {"sticky-*", "sticky", false},
      {"sticky-*", "xsticky-1", false},
      {"*", "", true},
      {"*", "anything", true},
      {"a*b*c", "a-b-c", true},
      {"a*b*c", "abbc", true},
      {"a*b*c", "a-c", false},
      {"*-x", "sticky-x", true},
      {"**", "ab", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " / " << c.label;
}

TEST(PermissionsTest, EightyFiveApplicationCommandsAllForMain) {
  // A set, so a name listed twice would count once. It holds views, so the manifest's text must
  // outlive the loop.
  std::set<std::string_view> names;
  for (const auto& command : command_manifest()) names.insert(command.name);
  EXPECT_EQ(names.size(), 85u);
  const PermissionTable table = default_permissions();
  // Adding a command to the manifest therefore means granting it to "main" and raising the count.
  for (std::string_view name : names) EXPECT_EQ(table.check(name, "main", true), Access::Allowed) << name;
}

TEST(PermissionsTest, StickyWindowsGetTheirNineOnly) {
  const PermissionTable table = default_permissions();
  std::set<std::string> allowed;
  // Goes through the table's own keys and not a fixed list, so one grant too many for sticky
  // windows fails the test as well.
  for (const auto& key : table.keys())
    if (table.check(key, "sticky-abc", true) == Access::Allowed) allowed.insert(key);
  EXPECT_EQ(allowed, (std::set<std::string>{"sticky_content", "set_sticky_color", "set_sticky_always_on_top",
                                            "close_sticky", "open_sticky_memo", "open_web_url", "event:listen",
                                            "event:unlisten", "window:start_dragging"}));
}

TEST(PermissionsTest, DecisionsByWindow) {
  const PermissionTable table = default_permissions();
  // The cases fix the order of the checks: origin, then label, then key. "no_such_command" is
  // Unknown from "sticky-x", but Refused from "mainx" or from a foreign page, so such callers
  // cannot learn which names exist.
  const struct {
    const char* key;
    const char* label;
    bool own_origin;
    Access access;
  } cases[] = {
      {"pin_sticky", "sticky-x", true, Access::Refused},
      {"save_memo_content", "sticky-x", true, Access::Refused},
      {"sticky_content", "sticky-x", true, Access::Allowed},
      {"sticky_content", "main", true, Access::Allowed},
      {"window:start_dragging", "sticky-x", true, Access::Allowed},
      {"window:start_dragging", "main", true, Access::Refused},
      {"dialog:open", "main", true, Access::Allowed},
      {"dialog:open", "sticky-x", true, Access::Refused},
      {"window:print", "main", true, Access::Allowed},
      {"window:print", "sticky-x", true, Access::Refused},
      {"event:listen", "main", true, Access::Allowed},
      {"event:unlisten", "sticky-x", true, Access::Allowed},
      // Unknown names from a known window: the command does not exist.
      {"load_tre", "main", true, Access::Unknown},
      {"Load_tree", "main", true, Access::Unknown},
      {"load_tree ", "main", true, Access::Unknown},
      {"no_such_command", "sticky-x", true, Access::Unknown},
      // Labels of no window are refused everything, known or not.
      {"app_version", "mainx", true, Access::Refused},
      {"app_version", "sticky", true, Access::Refused},
      {"sticky_content", "sticky", true, Access::Refused},
      {"no_such_command", "mainx", true, Access::Refused},
      {"app_version", "", true, Access::Refused},
      // A page from anywhere else is refused everything.
      {"app_version", "main", false, Access::Refused},
      {"no_such_command", "main", false, Access::Refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(table.check(c.key, c.label, c.own_origin), c.access)
        << c.key << " / " << c.label << " / " << c.own_origin;
}

TEST(PermissionsTest, GrantShapes) {
  const PermissionTable table = default_permissions();
  // The 85 commands of the manifest and five keys with a colon, such as "dialog:open".
  EXPECT_EQ(table.size(), 85u + 5u);
  // Keys granted to both kinds of window carry one grant per pattern.
  ASSERT_NE(table.grants("open_web_url"), nullptr);
  // One grant for "main" and one for the sticky windows. The pointer is checked first because a
  // key that is not in the table gives null.
  EXPECT_EQ(table.grants("open_web_url")->size(), 2u);
  ASSERT_NE(table.grants("app_version"), nullptr);
  EXPECT_EQ(table.grants("app_version")->size(), 1u);
  EXPECT_EQ(table.grants("nope"), nullptr);
  EXPECT_FALSE(table.contains("nope"));
}

TEST(PermissionsTest, RefusalText) {
  EXPECT_EQ(acl_refused_text("pin_sticky"), "Command pin_sticky not allowed by ACL");
}

TEST(PermissionsTest, EmptyTableKnowsNoWindow) {
  PermissionTable table;
  // With no grants there is no pattern for "main" to match, so it counts as no window and is
  // Refused, not Unknown.
  EXPECT_EQ(table.check("x", "main", true), Access::Refused);
  table.grant("x", {"main"});
  EXPECT_EQ(table.check("x", "main", true), Access::Allowed);
  // The grant for "x" has made "main" a known window, so a missing key is now Unknown.
  EXPECT_EQ(table.check("y", "main", true), Access::Unknown);
}

}  // namespace
}  // namespace vellox::host
