// The event table: names, targets and payloads, and sending from any thread.
#include <thread>

#include <gtest/gtest.h>

#include "events/events.h"
#include "host/headless_host.h"

namespace vellox {
namespace {

using events::EventTarget;
using index::StorageChange;

// Checks three things: which strings count as event names, what JSON the payload builders give,
// and what a headless host records when the senders run. The name and payload tests call plain
// functions and need no host. The EventSending tests share a fixture whose host has two windows,
// and they compare the events that host has recorded. Most payloads are compared as dumped text,
// so key order and array order count as much as the values. The last test sends from a worker
// thread, then drives the host on the test's own thread until both events have arrived.
TEST(EventNames, EveryNameOfTheTableIsAnEventNameAndMalformedOnesAreNot) {
  for (auto name : {events::kStorageChanged, events::kTrashReturned, events::kStickiesClosed, events::kStickyReload,
                    events::kOpenMemo, events::kBackupProgress, events::kStorageMoveProgress,
                    events::kCloseRequested, events::kHideRequested, events::kSessionEnding})
    EXPECT_TRUE(events::is_event_name(name)) << name;

  // Each entry breaks the form in its own way: nothing after the scheme, no scheme, a single
  // slash, capitals, a doubled, leading or trailing hyphen, a space, an underscore, a second
  // slash-separated part.
  for (auto name : {"vellox://", "storage-changed", "vellox:/storage-changed", "VELLOX://storage-changed",
                    "vellox://Storage-Changed", "vellox://storage--changed", "vellox://-storage",
                    "vellox://storage-", "vellox://storage changed", "vellox://storage_changed",
                    "vellox://storage/changed"})
    EXPECT_FALSE(events::is_event_name(name)) << name;
}

TEST(EventPayloads, StorageChangedListsEachKindOfChangeInOrder) {
  index::ChangeBatch batch;
  batch.changes = {
      StorageChange::created("a/새 메모.md"),
      StorageChange::removed("b.md"),
      StorageChange::modified("c.md"),
      StorageChange::renamed("d.md", "e/d.md"),
  };
  batch.rescan = false;
  // A rename carries from and to where the other kinds carry path.
  EXPECT_EQ(events::storage_changed_payload(batch).dump(),
            R"({"changes":[{"kind":"created","path":"a/새 메모.md"},{"kind":"removed","path":"b.md"},)"
            R"({"kind":"modified","path":"c.md"},{"kind":"renamed","from":"d.md","to":"e/d.md"}],"rescan":false})");

  // With no changes the array is still written, as [], so a reader finds the same two keys in both
  // forms.
  index::ChangeBatch rescan;
  rescan.rescan = true;
  EXPECT_EQ(events::storage_changed_payload(rescan).dump(), R"({"changes":[],"rescan":true})");
}

TEST(EventPayloads, PathsThatAreNotUtf8StillGiveAnEvent) {
  index::ChangeBatch batch;
  // The byte ff cannot occur in UTF-8. The builder puts U+FFFD in its place, which is EF BF BD in
  // UTF-8, so the path stays printable though it no longer spells the name on disk.
  batch.changes = {StorageChange::created("bad\xff.md")};
  EXPECT_EQ(events::storage_changed_payload(batch)["changes"][0]["path"], "bad\xEF\xBF\xBD.md");
}

TEST(EventPayloads, TrashReturnedAndStorageMoveProgress) {
  EXPECT_EQ(events::trash_returned_payload({{"memo", "a.md"}, {"folder", "f"}}, 3).dump(),
            R"({"items":[{"type":"memo","path":"a.md"},{"type":"folder","path":"f"}],"images":3})");
  EXPECT_EQ(events::trash_returned_payload({}, 0).dump(), R"({"items":[],"images":0})");

  // A missing backup name is written as null; the key is not dropped.
  EXPECT_EQ(events::storage_move_progress_payload(events::MoveStage::Copy, 4, 10, std::nullopt).dump(),
            R"({"stage":"copy","done":4,"total":10,"backupName":null})");
  EXPECT_EQ(events::storage_move_progress_payload(events::MoveStage::Backup, 0, 1, "x.zip").dump(),
            R"({"stage":"backup","done":0,"total":1,"backupName":"x.zip"})");
  const std::vector<std::pair<events::MoveStage, std::string>> stages = {
      {events::MoveStage::Backup, "backup"}, {events::MoveStage::Copy, "copy"},
      {events::MoveStage::Verify, "verify"}, {events::MoveStage::Switch, "switch"},
      {events::MoveStage::Done, "done"}};
  for (const auto& [stage, text] : stages) EXPECT_EQ(events::move_stage_text(stage), text);
}

TEST(EventPayloads, StickiesClosedNoticeNamesTheOneMemoOrCountsSeveral) {
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> text;
  };
  // The folder part is cut off, then one lower-case ".md": "a/b/회의.md.md" gives "회의.md", while
  // "plan.MD" keeps its ending. Three paths give a count instead of names, and no paths give no
  // text at all.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"notes/plan.md"}, "'plan' 메모가 삭제되어 스티커를 닫았습니다"},
      {{"notes/plan.MD"}, "'plan.MD' 메모가 삭제되어 스티커를 닫았습니다"},
      {{"top.md"}, "'top' 메모가 삭제되어 스티커를 닫았습니다"},
      {{"a/b/회의.md.md"}, "'회의.md' 메모가 삭제되어 스티커를 닫았습니다"},
      {{"a.md", "b.md", "c.md"}, "메모 3개가 삭제되어 스티커 3개를 닫았습니다"},
  };
  for (const auto& c : cases) EXPECT_EQ(events::stickies_closed_text(c.paths), c.text);
}

class EventSending : public ::testing::Test {
 protected:
  EventSending() {
    host->add_window("main");
    host->add_window("sticky-abc");
  }
  // The initializer runs before the constructor's body, so the host exists by the time the windows
  // are added.
  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
};

TEST_F(EventSending, EachSenderReachesItsTargetWithItsPayload) {
  ASSERT_TRUE(events::emit_hide_requested(*host, true));
  ASSERT_TRUE(events::emit_close_requested(*host));
  ASSERT_TRUE(events::emit_session_ending(*host));
  ASSERT_TRUE(events::emit_backup_progress(*host, 42));
  ASSERT_TRUE(events::emit_open_memo(*host, "notes/plan.md"));
  ASSERT_TRUE(events::emit_stickies_closed(*host, {"notes/plan.md"}));
  ASSERT_TRUE(events::emit_sticky_reload(*host, "sticky-abc"));
  ASSERT_TRUE(events::emit_stickies_closed(*host, {}));  // no note closed: nothing sent

  // Eight calls, seven records, in sending order: the empty sticky list reports success without
  // sending. Events with nothing to say carry a JSON null, and backup progress is a bare number.
  const std::vector<RecordedEvent> expected = {
      {"vellox://hide-requested", "*", Json::parse(R"({"notice":true})")},
      {"vellox://close-requested", "*", Json(nullptr)},
      {"vellox://session-ending", "*", Json(nullptr)},
      {"vellox://backup-progress", "*", Json(42)},
      {"vellox://open-memo", "main", Json::parse(R"({"path":"notes/plan.md"})")},
      {"vellox://stickies-closed", "main", Json("'plan' 메모가 삭제되어 스티커를 닫았습니다")},
      {"vellox://sticky-reload", "sticky-abc", Json(nullptr)},
  };
  EXPECT_EQ(host->events(), expected);
}

TEST_F(EventSending, RefusedNameOrUnwritablePayloadSendsNothing) {
  auto bad_name = events::emit_event(*host, "vellox://Bad Name", EventTarget::all(), Json(nullptr));
  ASSERT_FALSE(bad_name);
  EXPECT_NE(bad_name.error().find("invalid event name"), std::string::npos);

  Json payload = Json::object();
  payload["path"] = std::string("\xff\xfe");  // not UTF-8: cannot be written as JSON
  // Name and target are good here, so the payload alone causes the refusal. Unlike the
  // storage-changed builder, emit_event does not replace bad bytes.
  EXPECT_FALSE(events::emit_event(*host, events::kOpenMemo, EventTarget::window("main"), payload));
  EXPECT_TRUE(host->events().empty());
}

TEST_F(EventSending, SentFromAnotherThreadTheyReachThePagesOnTheMainThread) {
  std::vector<std::thread::id> seen_on;
  host->set_event_listener([&](const RecordedEvent&) { seen_on.push_back(std::this_thread::get_id()); });
  std::thread worker([&] {
    index::ChangeBatch batch;
    batch.rescan = true;
    // A failed ASSERT in here leaves only the lambda; the test goes on to the join.
    ASSERT_TRUE(events::emit_storage_changed(*host, batch));
    ASSERT_TRUE(events::emit_storage_move_progress(*host, events::MoveStage::Done, 1, 1, std::nullopt));
  });
  // The host is not being driven yet, so a sender that waited for the main thread would never let
  // this join return.
  worker.join();
  ASSERT_TRUE(host->run_until([&] { return host->events().size() == 2; }));
  EXPECT_EQ(host->events()[0].name, "vellox://storage-changed");
  EXPECT_EQ(host->events()[1].name, "vellox://storage-move-progress");
  for (auto id : seen_on) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace vellox
