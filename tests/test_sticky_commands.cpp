// The sticky commands through the dispatcher, as the main page and a note's
// own window call them, with a connected storage and a headless host.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sticky/store.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using sticky::Sticky;
using testing::app_error;
using testing::memo_bytes;

// Each test starts with one connected storage holding two memos and a main window on a single
// monitor. Tests send commands through call, then compare the places that must agree: the reply,
// the list file on disk, and the windows and events the headless host recorded.
class StickyCommands : public testing::StorageTest {
 protected:
  StickyCommands() {
    HeadlessWindow main;
    main.monitor = Monitor{0, 0, 1920, 1080, 1.0};
    host->add_window("main", main);
    host->set_monitors(std::vector<Monitor>{Monitor{0, 0, 1920, 1080, 1.0}}, Monitor{0, 0, 1920, 1080, 1.0});
    put("a.md", memo_bytes({"# 첫 메모", "본문"}));
    put("폴더/b.md", memo_bytes({"둘째"}));
  }

  // The folder in the app data is named after the storage's id, so the id is read from the config
  // instead of being fixed here. at(0) throws when the config lists no storage, which ends the
  // test before a wrong path is read.
  fs::path stickies_file() const {
    auto id = config().recent_storages.at(0).id;
    return app_data() / "storages" / id / "stickies.json";
  }
  std::vector<Sticky> on_disk() const { return sticky::parse_stickies_file(testing::read_bytes(stickies_file())); }
  sticky::StickyStore& store() const { return *context->app.try_state<sticky::StickyStore>(); }
  fs::path autostart_entry() const { return dirs.config() / "autostart" / "vellox.desktop"; }

  // Pins a memo and answers the new note's window label.
  std::string pin(const std::string& path) {
    // The reply says only "pinned", so the new id has to be found through the list file. The path
    // must be spelled as the list stores it, or the loop below finds nothing.
    auto reply = call("pin_sticky", {{"path", path}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, "pinned");
    for (const Sticky& s : on_disk())
      if (s.memo == path) return "sticky-" + s.id;
    // ADD_FAILURE is used because the fatal ASSERT macros return without a value and do not
    // compile in a method that answers a string.
    ADD_FAILURE() << path << " has no note";
    return "";
  }
};

// The answer for a calling window whose label lacks the "sticky-" prefix. A label with the prefix
// but an unlisted id gets NOT_FOUND instead.
const Json kNotSticky = app_error("INVALID_INPUT", "알 수 없는 오류가 발생했습니다", "스티커 창이 아닙니다");

TEST_F(StickyCommands, PinningOpensANewNoteAndWritesItAtOnce) {
  const std::string label = pin("a.md");
  const auto list = on_disk();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id.size(), 12u);
  EXPECT_EQ(list[0].width, 280);
  ASSERT_TRUE(host->window_exists(label));
  const HeadlessWindow w = *host->window_state(label);
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.spec->decorations);
  // The right edge lies 24 inside the monitor's right edge, so x = 1920 - 24 - 280 = 1616, and the
  // top lies 24 below the monitor's top.
  EXPECT_EQ(w.position, (WindowPosition{1920 - 24 - 280, 24}));
  // Start at login follows the notes (mode "stickies" by default).
  EXPECT_TRUE(fs::exists(autostart_entry()));

  // The same memo again: its window comes forward, nothing is added.
  host->clear_records();
  auto again = call("pin_sticky", {{"path", "a.md"}});
  EXPECT_EQ(again.value, "existing");
  // The comparison covers the whole record in order, so it also shows that no second window was
  // created.
  EXPECT_EQ(host->window_calls(), (std::vector<RecordedWindowCall>{{"show", label}, {"unminimize", label}, {"focus", label}}));
  EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(StickyCommands, PinRefusesWhatIsNoMemoOfTheStorage) {
  pin("폴더/b.md");
  // A trailing slash is normalized away, so this names the memo pinned just above.
  EXPECT_EQ(call("pin_sticky", {{"path", "폴더/b.md/"}}).value, "existing");
  // "\" is part of a name: "폴더\b.md" is another memo, and there is none.
  EXPECT_EQ(call("pin_sticky", {{"path", "폴더\\b.md"}}).value,
            app_error("NOT_FOUND", "파일을 찾을 수 없습니다", "폴더\\b.md"));

  // These are refused for their form: leaving the storage, an absolute path, a wrong ending, no
  // name before the ending, or nothing at all. The detail repeats the path as it was given.
  for (const std::string path : {"../a.md", "/etc/a.md", "a.txt", ".md", "a.md/..", ""}) {
    auto reply = call("pin_sticky", {{"path", path}});
    EXPECT_FALSE(reply.ok) << path;
    EXPECT_EQ(reply.value, app_error("INVALID_INPUT", "알 수 없는 오류가 발생했습니다", "메모가 아닙니다: " + path)) << path;
  }
  // Linux tells names apart by letter case: another case is another file.
  mkdirs({"folder.md"});
  // These paths are well formed, so the answer changes to NOT_FOUND. "folder.md" does exist, but
  // as a folder, and that does not count as a memo.
  for (const std::string path : {"gone.md", "A.MD", "folder.md"}) {
    auto reply = call("pin_sticky", {{"path", path}});
    EXPECT_EQ(reply.value, app_error("NOT_FOUND", "파일을 찾을 수 없습니다", path)) << path;
  }
  EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(StickyCommands, TheEleventhPinIsRefusedButAPinnedMemoIsStillFound) {
  for (int i = 0; i < 10; ++i) {
    put("m" + std::to_string(i) + ".md", memo_bytes({"m"}));
    pin("m" + std::to_string(i) + ".md");
  }
  // Counted before the refused pin, so that the comparison after it shows that no window was
  // opened for it.
  const size_t windows = host->window_labels().size();
  EXPECT_EQ(call("pin_sticky", {{"path", "a.md"}}).value, "limit");
  EXPECT_EQ(host->window_labels().size(), windows);
  // The search for an existing note comes before the limit, so a full list still answers
  // "existing".
  EXPECT_EQ(call("pin_sticky", {{"path", "m3.md"}}).value, "existing");
  EXPECT_EQ(on_disk().size(), 10u);
}

TEST_F(StickyCommands, AWindowThatCannotBeMadeIsAnErrorButTheNoteStays) {
  host->set_window_failure("create", "no display");
  auto reply = call("pin_sticky", {{"path", "a.md"}});
  EXPECT_EQ(reply.value, app_error("IO", "파일 작업 중 오류가 발생했습니다", "no display"));
  // The note is written before its window is made, so a failed window leaves one entry behind
  // although the command answers with an error.
  EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(StickyCommands, WithoutAStorageNothingIsPinnedOrRestored) {
  // Only the current storage is cleared. a.md is still on disk, so the refusal comes from the
  // missing storage and not from a missing memo.
  ASSERT_TRUE(storage::update_app_config(app_data(), [](storage::AppConfig& c) {
    c.current_storage.reset();
    return true;
  }));
  for (const char* command : {"pin_sticky", "restore_stickies"}) {
    auto reply = call(command, {{"path", "a.md"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["code"], "STORAGE_MISSING") << command;
  }
}

TEST_F(StickyCommands, ANotesWindowReadsItsMemoColourAndTopSetting) {
  const std::string label = pin("a.md");
  // The command takes no arguments: the third parameter, the calling window's label, is what
  // selects the note.
  auto content = call("sticky_content", Json::object(), label);
  ASSERT_TRUE(content.ok) << content.value.dump();
  EXPECT_EQ(content.value,
            Json::parse(R"({"memo":"a.md","color":"yellow","alwaysOnTop":false,"lines":["# 첫 메모","본문"]})"));

  // The memo went (or cannot be read): the note still answers, without lines.
  fs::remove(root / "a.md");
  content = call("sticky_content", Json::object(), label);
  EXPECT_EQ(content.value, Json::parse(R"({"memo":"a.md","color":"yellow","alwaysOnTop":false,"lines":null})"));
}

TEST_F(StickyCommands, WindowCommandsServeOnlyTheCallingWindowsNote) {
  pin("a.md");
  // Each command gets valid arguments, so a failure in the loop can only come from the window that
  // calls.
  const std::vector<std::pair<std::string, Json>> commands = {
      {"sticky_content", Json::object()},          {"open_sticky_memo", Json::object()},
      {"set_sticky_color", {{"color", "pink"}}},   {"set_sticky_always_on_top", {{"on", true}}},
      {"close_sticky", Json::object()},
  };
  for (const auto& [command, args] : commands) {
    EXPECT_EQ(call(command, args, "main").value, kNotSticky) << command;
    // This label passes the prefix check, but "0000" cannot be the pinned note's id, which has
    // twelve characters.
    EXPECT_EQ(call(command, args, "sticky-0000").value,
              app_error("NOT_FOUND", "파일을 찾을 수 없습니다", "스티커 목록에 없음: 0000"))
        << command;
  }
  // The colour and close commands were among those refused, so a note that is still there and
  // still yellow shows that they changed nothing.
  EXPECT_EQ(on_disk().size(), 1u);
  EXPECT_EQ(on_disk()[0].color, sticky::StickyColor::Yellow);
}

TEST_F(StickyCommands, OpeningTheMemoShowsTheMainWindowAndAsksItToOpenTheMemo) {
  const std::string label = pin("폴더/b.md");
  // Main is put back hidden and minimized, so that showing, restoring and focusing it each have a
  // visible effect to check.
  HeadlessWindow hidden;
  hidden.visible = false;
  hidden.minimized = true;
  host->add_window("main", hidden);
  host->clear_records();
  auto reply = call("open_sticky_memo", Json::object(), label);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const HeadlessWindow main = *host->window_state("main");
  EXPECT_TRUE(main.visible && !main.minimized && main.focused);
  // Events reach the record when the host's queue runs, so it has to be drained before they are
  // compared.
  host->run_until_idle();
  EXPECT_EQ(host->events(), (std::vector<RecordedEvent>{{"vellox://open-memo", "main", Json{{"path", "폴더/b.md"}}}}));
}

TEST_F(StickyCommands, ColourAndTopSettingAreStoredAndShown) {
  const std::string label = pin("a.md");
  ASSERT_TRUE(call("set_sticky_color", {{"color", "pink"}}, label).ok);
  EXPECT_EQ(on_disk()[0].color, sticky::StickyColor::Pink);
  EXPECT_EQ(host->window_state(label)->background, (Rgb{255, 240, 245}));

  // A wrong letter case, an unknown name and a wrong type all fail while the arguments are read.
  // The reply is then a plain string, not the object with code, message and detail that commands
  // answer with.
  for (const Json& bad : {Json("Pink"), Json("red"), Json(3)}) {
    auto reply = call("set_sticky_color", {{"color", bad}}, label);
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.value.is_string()) << reply.value.dump();  // the argument error, before any change
    EXPECT_EQ(reply.value.get<std::string>().rfind("invalid args `color` for command `set_sticky_color`: ", 0), 0u);
  }
  EXPECT_EQ(on_disk()[0].color, sticky::StickyColor::Pink);

  ASSERT_TRUE(call("set_sticky_always_on_top", {{"on", true}}, label).ok);
  EXPECT_TRUE(on_disk()[0].always_on_top);
  EXPECT_TRUE(host->window_state(label)->always_on_top);
  EXPECT_FALSE(call("set_sticky_always_on_top", {{"on", "yes"}}, label).ok);

  // The window refuses: the note stays as it was.
  host->set_window_failure("always_on_top", "refused");
  EXPECT_EQ(call("set_sticky_always_on_top", {{"on", false}}, label).value,
            app_error("IO", "파일 작업 중 오류가 발생했습니다", "refused"));
  EXPECT_TRUE(on_disk()[0].always_on_top);
}

TEST_F(StickyCommands, ClosingRemovesTheNoteAndItsWindow) {
  const std::string label = pin("a.md");
  // The second note shows that closing touches only the caller's note, and that start at login
  // stays on while one note is left.
  const std::string other = pin("폴더/b.md");
  ASSERT_TRUE(call("close_sticky", Json::object(), label).ok);
  EXPECT_FALSE(host->window_exists(label));
  ASSERT_EQ(on_disk().size(), 1u);
  EXPECT_EQ(on_disk()[0].memo, "폴더/b.md");
  EXPECT_TRUE(fs::exists(autostart_entry()));
  // The last note takes start at login with it.
  ASSERT_TRUE(call("close_sticky", Json::object(), other).ok);
  EXPECT_TRUE(on_disk().empty());
  EXPECT_FALSE(fs::exists(autostart_entry()));
  // Its window is gone; a second close finds no note.
  EXPECT_EQ(call("close_sticky", Json::object(), label).value["code"], "NOT_FOUND");
}

TEST_F(StickyCommands, RestoringOpensTheStoragesNotesAndClosesOthers) {
  // As a former run left them: one note of a memo that went.
  Sticky a, gone, b;
  a.id = "aaa";
  a.memo = "a.md";
  a.x = 300;
  a.y = 200;
  a.color = sticky::StickyColor::Blue;
  gone.id = "ggg";
  gone.memo = "gone.md";
  b.id = "bbb";
  b.memo = "폴더/b.md";
  // The list is written straight to disk, past the store, so restore_stickies has to load it by
  // itself.
  ASSERT_TRUE(sticky::write_stickies_file(app_data(), config().recent_storages.at(0).id, {a, gone, b}).ok());
  host->add_window("sticky-bbb");     // open already
  host->add_window("sticky-old999");  // another storage's note

  auto reply = call("restore_stickies");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, nullptr);
  // The note without a memo is gone from the file as well, and the other two keep their order and
  // all their fields.
  EXPECT_EQ(on_disk(), (std::vector<Sticky>{a, b}));
  EXPECT_FALSE(host->window_exists("sticky-old999"));
  ASSERT_TRUE(host->window_exists("sticky-aaa"));
  EXPECT_EQ(host->window_state("sticky-aaa")->position, (WindowPosition{300, 200}));
  EXPECT_EQ(host->window_state("sticky-aaa")->background, (Rgb{237, 247, 255}));
  EXPECT_FALSE(host->window_exists("sticky-ggg"));
  EXPECT_FALSE(host->window_state("sticky-bbb")->spec);  // reloaded, not made again
  host->run_until_idle();
  // Only the window that was already open is told to reload. The new window for "aaa" gets no such
  // event.
  EXPECT_EQ(host->events(), (std::vector<RecordedEvent>{{"vellox://sticky-reload", "sticky-bbb", Json(nullptr)}}));
  EXPECT_TRUE(store().has_stickies());
}

}  // namespace
}  // namespace vellox
