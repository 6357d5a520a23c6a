// From the notifications of one batch to its change list, and the list's
// JSON form.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "events/events.h"
#include "watcher/changes.h"

namespace vellox::watcher {
namespace {

using index::StorageChange;
constexpr auto Added = WatchAction::Added;
constexpr auto Removed = WatchAction::Removed;
constexpr auto Modified = WatchAction::Modified;
constexpr auto Old = WatchAction::RenamedOld;
constexpr auto New = WatchAction::RenamedNew;

// "created x", "removed x", "modified x", "renamed a > b", "moved a > b"
// (a rename made of a removal and an addition of one name).
std::vector<std::string> describe(const std::vector<StorageChange>& changes) {
  // One line is written per change, in the same order, so comparing two of these lists checks the
  // order of the changes as well as their kinds and paths.
  std::vector<std::string> out;
  for (const auto& c : changes) {
    switch (c.kind) {
      case StorageChange::Kind::Created: out.push_back("created " + c.path); break;
      case StorageChange::Kind::Removed: out.push_back("removed " + c.path); break;
      case StorageChange::Kind::Modified: out.push_back("modified " + c.path); break;
      case StorageChange::Kind::Renamed:
        // Both forms have the same kind; only paired_by_name tells a rename the system reported
        // from one put together out of a removal and an addition.
        out.push_back((c.paired_by_name ? "moved " : "renamed ") + c.from + " > " + c.to);
        break;
    }
  }
  return out;
}

// A path is judged by whether it was there before the batch and whether it is there after it.
// Removed then added means there both times, hence modified; added then removed means neither,
// hence nothing. In the save with a backup copy, x.md leaves as x.md.bak and x.md.tmp takes its
// place, so x.md is modified and the two helper names leave no change.
TEST(BuildChanges, FoldsEachBatchIntoItsChanges) {
  struct Case {
    const char* what;
    std::vector<RawChange> records;
    // The expected changes as describe() writes them; their order counts.
    std::vector<std::string> changes;
  };
  // Renames are not joined into one: a to b to c stays two changes, and a modification before a
  // rename is kept. When one side of a rename is hidden, only the other side remains, as a removal
  // or a creation. A removal and an addition pair by file name only if each is the sole one of
  // that name. ASCII case is ignored there, so c/X.md counts as a second removal of x.md and
  // prevents the pairing.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"added then removed", {{"x.md", Added}, {"x.md", Removed}}, {}},
      {"removed then added", {{"x.md", Removed}, {"x.md", Added}}, {"modified x.md"}},
      // Linux tells the two names apart: another file came, with the same
      // name but for its letter case, which makes it a move by name.
      {"removed then added in another case", {{"x.md", Removed}, {"X.md", Added}}, {"moved x.md > X.md"}},
      {"modified then removed", {{"x.md", Modified}, {"x.md", Removed}}, {"removed x.md"}},
      {"added then modified", {{"x.md", Added}, {"x.md", Modified}}, {"created x.md"}},
      {"removed then modified", {{"x.md", Removed}, {"x.md", Modified}}, {"removed x.md"}},
      {"modified twice", {{"x.md", Modified}, {"x.md", Modified}}, {"modified x.md"}},
      {"a save with a backup copy",
       {{"x.md.tmp", Added}, {"x.md.tmp", Modified}, {"x.md", Old}, {"x.md.bak", New}, {"x.md.tmp", Old},
        {"x.md", New}, {"x.md.bak", Removed}},
       {"modified x.md"}},
      {"a save through a temporary file renamed over the memo",
       {{"x.md.tmp", Added}, {"x.md.tmp", Modified}, {"x.md.tmp", Old}, {"x.md", New}},
       {"created x.md"}},
      {"a save exchanging a second name with the memo",
       {{"x.md.tmp", Added}, {".r1.tmp", Added}, {".r1.tmp", Old}, {"x.md", New}, {"x.md", Old}, {".r1.tmp", New},
        {"x.md.tmp", Removed}, {".r1.tmp", Removed}},
       {"modified x.md"}},
      {"two memos exchanged", {{"a.md", Old}, {"b.md", New}, {"b.md", Old}, {"a.md", New}},
       {"modified a.md", "modified b.md"}},
      {"a memo made, then exchanged with a new text",
       {{"x.md", Added}, {".r1.tmp", Old}, {"x.md", New}, {"x.md", Old}, {".r1.tmp", New}}, {"created x.md"}},
      {"added then renamed", {{"a.md", Added}, {"a.md", Old}, {"b.md", New}}, {"created b.md"}},
      {"renamed twice", {{"a.md", Old}, {"b.md", New}, {"b.md", Old}, {"c.md", New}},
       {"renamed a.md > b.md", "renamed b.md > c.md"}},
      {"modified then renamed", {{"a.md", Modified}, {"a.md", Old}, {"b.md", New}},
       {"modified a.md", "renamed a.md > b.md"}},
      {"a lone first half at the end", {{"a.md", Old}}, {"removed a.md"}},
      {"a first half followed by something else", {{"a.md", Old}, {"b.md", Added}}, {"removed a.md", "created b.md"}},
      {"a lone second half", {{"b.md", New}}, {"created b.md"}},
      {"renamed into a hidden folder", {{"a.md", Old}, {".trash/b/a.md", New}}, {"removed a.md"}},
      {"renamed out of a hidden folder", {{".trash/b/a.md", Old}, {"a.md", New}}, {"created a.md"}},
      {"renamed between hidden places", {{".trash/a", Old}, {".assets/a", New}}, {}},
      {"a removal and an addition of one name are a move", {{"a/x.md", Removed}, {"b/x.md", Added}},
       {"moved a/x.md > b/x.md"}},
      {"the move sits where the removal was", {{"b/x.md", Added}, {"z.md", Modified}, {"a/x.md", Removed}},
       {"modified z.md", "moved a/x.md > b/x.md"}},
      {"two removals of the name pair nothing", {{"a/x.md", Removed}, {"c/X.md", Removed}, {"b/x.md", Added}},
       {"removed a/x.md", "removed c/X.md", "created b/x.md"}},
      {"two additions of the name pair nothing", {{"a/x.md", Removed}, {"b/x.md", Added}, {"c/x.md", Added}},
       {"removed a/x.md", "created b/x.md", "created c/x.md"}},
      {"other letters than ASCII must match exactly", {{"a/\xC3\x84.md", Removed}, {"b/\xC3\xA4.md", Added}},
       {"removed a/\xC3\x84.md", "created b/\xC3\xA4.md"}},
      {"hidden and desktop paths leave nothing",
       {{".trash/b/x.md", Added}, {".assets/i.png", Removed}, {"desktop.ini", Modified}, {"a/Thumbs.db", Added}},
       {}},
  };
  // The case's title is printed on failure, since the compared lists alone don't say which batch
  // they came from.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(build_changes(c.records)), c.changes) << c.what;
  }
}

TEST(BuildChanges, KeepsTheSpellingAndPlaceOfThePathsFirstAppearance) {
  // Three records give two changes: the removal and the later addition of dir/a.md fold into one
  // modification, which stands at the first record's place, before b.md, though the addition came
  // last.
  auto changes = build_changes({{"dir/a.md", Removed}, {"b.md", Modified}, {"dir/a.md", Added}});
  EXPECT_EQ(describe(changes), (std::vector<std::string>{"modified dir/a.md", "modified b.md"}));
}

TEST(BuildChanges, NamesThePathsThatAppearedAndWentAgain) {
  std::vector<std::string> vanished;
  // a.md came and was renamed away, so b.md counts as created and a.md as vanished. x.md came and
  // went, which leaves no change but still a vanished name. k.md was there before the batch and is
  // there after it, so it is modified and not vanished.
  auto changes = build_changes({{"a.md", Added},
                                {"a.md", Old},
                                {"b.md", New},
                                {"x.md", Added},
                                {"x.md", Removed},
                                {"k.md", Removed},
                                {"k.md", Added}},
                               &vanished);
  EXPECT_EQ(describe(changes), (std::vector<std::string>{"created b.md", "modified k.md"}));
  // The second argument is filled beside the changes, so a caller can learn of names that the
  // change list leaves out, such as x.md.
  EXPECT_EQ(vanished, (std::vector<std::string>{"a.md", "x.md"}));
}

TEST(ChangePayload, IsCompactWithItsMembersInOrder) {
  const index::ChangeBatch example{{StorageChange::modified("a.md"), StorageChange::renamed("b.md", "c/b.md")}, false};
  // The dumped text is compared, not the parsed JSON, so member order and the absence of spaces
  // are part of the check. A rename carries from and to where the other kinds carry path.
  EXPECT_EQ(events::storage_changed_payload(example).dump(),
            R"({"changes":[{"kind":"modified","path":"a.md"},{"kind":"renamed","from":"b.md","to":"c/b.md"}],"rescan":false})");
  // An empty list is still written as an array, so both members are there even when only a rescan
  // is asked for.
  EXPECT_EQ(events::storage_changed_payload({{}, true}).dump(), R"({"changes":[],"rescan":true})");
  index::ChangeBatch both{{StorageChange::created("n.md"), StorageChange::removed("d")}, true};
  // Added separately so that the flag can be set on the last element; the rename must then read
  // just like one without the flag.
  both.changes.push_back(StorageChange::renamed("x.md", "y.md"));
  both.changes.back().paired_by_name = true;  // not told to the pages
  EXPECT_EQ(events::storage_changed_payload(both).dump(),
            R"({"changes":[{"kind":"created","path":"n.md"},{"kind":"removed","path":"d"},)"
            R"({"kind":"renamed","from":"x.md","to":"y.md"}],"rescan":true})");
}

}  // namespace
}  // namespace vellox::watcher
