// A memo's information, correcting its created date, and showing it in the
// file manager, through the commands on a real storage.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index/search_index.h"
#include "memo/format.h"
#include "memo/version.h"
#include "platform/fs.h"
#include "support/storage_fixture.h"
#include "text/unicode.h"
#include "watcher/self_writes.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;

using Reply = testing::CommandReply;

// Every test here goes through the fixture's command call, with the storage set up by the
// answering_at_once option.
class MemoInfo : public testing::StorageTest {
 protected:
  MemoInfo() : testing::StorageTest(testing::StorageOptions().answering_at_once()) {}

  // Dereferences the looked-up state directly, so it is usable only while the app holds a
  // SearchIndex. Callers lock the index's own mutex before touching its fields.
  index::SearchIndex& search_index() const { return *context->app.try_state<index::SearchIndex>(); }
};

// A whole number of seconds (2023-11-14 22:13:20 UTC), so a file system that keeps coarser times
// than milliseconds still gives back the same value.
constexpr platform::FileTimeMs kT = 1'700'000'000'000;

// The text depends on the machine's time zone, so expected values are computed here instead of
// being written out as literals. The time must be one that yields a stamp, since the result is
// dereferenced unchecked.
std::string local(platform::FileTimeMs t) { return memo::make_local_stamp(t)->text(); }

// Builds a UTF-16 file image: the byte order mark FF FE, then each code unit with its low byte
// first. "한" (U+D55C) becomes 5C D5.
std::string utf16le(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  // The braces build a string of exactly two chars, so a zero high byte is kept: "\r" gives 0D 00.
  // Appending it as a C string would stop at the zero.
  for (char16_t u : text::utf8_to_utf16(utf8)) out += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  return out;
}

// ---- memo_info

TEST_F(MemoInfo, InfoReportsTheDatesAndThePlaceOnDisk) {
  const auto storage = connected_storage();
  // "a b\m.md" is a memo at the top of its own: "\" is part of its name.
  put("a b/m.md", testing::memo_bytes({"본문"}, "2023-01-02 03:04"));
  put("a b\\m.md", testing::memo_bytes({"다른 본문"}, "2023-01-02 03:04"));
  // Has no created line, so its created date can't come from the text.
  put("plain.md", "stamp-less\r\n");
  // The times are set after all the writes, because writing a file would move its modified time
  // again.
  ASSERT_TRUE(platform::set_modified_time(storage.folder, root / "a b/m.md", kT).ok());
  ASSERT_TRUE(platform::set_modified_time(storage.folder, root / "a b\\m.md", kT).ok());
  ASSERT_TRUE(platform::set_modified_time(storage.folder, root / "plain.md", kT).ok());

  for (const char* path : {"a b/m.md", "a b\\m.md"}) {
    Reply r = call("memo_info", Json{{"path", path}});
    ASSERT_TRUE(r.ok) << path << r.value.dump();
    // Comparing whole dumps also fails on an extra field, which checking the three fields one by
    // one would miss.
    EXPECT_EQ(r.value.dump(), Json({{"created", "2023-01-02 03:04"},
                                    {"modified", local(kT)},
                                    {"location", (root / path).native()}})
                                  .dump())
        << path;
  }

  // Without a created line: the file's creation time, where the file system
  // keeps one.
  Reply r = call("memo_info", Json{{"path", "plain.md"}});
  ASSERT_TRUE(r.ok);
  // Whether a creation time exists depends on the file system the test runs on, so the expectation
  // is read from the same file: a local stamp if there is one, otherwise null.
  auto times = platform::file_times(storage.folder, root / "plain.md");
  ASSERT_TRUE(times.ok());
  EXPECT_EQ(r.value["created"], times->created ? Json(local(*times->created)) : Json(nullptr));
}

TEST_F(MemoInfo, InfoAndShowRefuseWhatIsNotAPlainMemoFile) {
  put(".trash/m.md", "x\r\n");
  put("a/.hidden.md", "x\r\n");
  put("real.md", "x\r\n");
  // A folder with a memo's extension, and below it a link to a readable memo: both have acceptable
  // names, so only the kind of entry on disk can refuse them.
  fs::create_directories(root / "folder.md");
  fs::create_symlink(root / "real.md", root / "link.md");
  struct Case {
    std::string path;
    const char* code;
    std::string detail;
  };
  // A path refused for its form gets a sentence in the detail, while a missing or unsuitable entry
  // gets the bare path. "real.txt" is never created, yet its answer is INVALID_INPUT and not
  // NOT_FOUND: the extension decides before existence does.
  const std::vector<Case> cases = {
      {".trash/m.md", "INVALID_INPUT", "경로 형식이 잘못되었습니다: .trash/m.md"},
      {"a/.hidden.md", "INVALID_INPUT", "경로 형식이 잘못되었습니다: a/.hidden.md"},
      {"folder.md", "NOT_FOUND", "folder.md"},
      {"link.md", "NOT_FOUND", "link.md"},
      {"none.md", "NOT_FOUND", "none.md"},
      {"real.txt", "INVALID_INPUT", "메모 파일이 아닙니다: real.txt"},
      {"../real.md", "INVALID_INPUT", "경로 형식이 잘못되었습니다: ../real.md"},
  };
  for (const char* command : {"memo_info", "show_memo_in_explorer"}) {
    for (const auto& c : cases) {
      Reply r = call(command, Json{{"path", c.path}});
      ASSERT_FALSE(r.ok) << command << " " << c.path;
      EXPECT_EQ(r.value["code"], c.code) << command << " " << c.path;
      EXPECT_EQ(r.value["detail"], c.detail) << command << " " << c.path;
    }
  }
  // None of the refused requests may have reached the host, whichever code it was refused with.
  EXPECT_TRUE(host->shown_items().empty());
}

// ---- show_memo_in_explorer

TEST_F(MemoInfo, ShowAsksTheFileManagerForTheFile) {
  put("a b/c d.md", "x\r\n");
  Reply r = call("show_memo_in_explorer", Json{{"path", "a b/c d.md"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, nullptr);
  // Exactly one request, holding the absolute native path with its spaces unescaped.
  EXPECT_EQ(host->shown_items(), std::vector<std::string>{(root / "a b" / "c d.md").native()});

  // From here the host's desktop call fails, and its text must come through as the detail of an IO
  // error.
  host->set_desktop_failure("no file manager");
  r = call("show_memo_in_explorer", Json{{"path", "a b/c d.md"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"code":"IO","detail":"no file manager","message":"파일 작업 중 오류가 발생했습니다"})");
}

// ---- set_memo_created

TEST_F(MemoInfo, SetCreatedRewritesOnlyTheCreatedLine) {
  // An image with the same name as the memo's broken link "gone/p.png". The byte comparison below
  // shows that setting the date leaves that link as it is, even with a candidate at hand.
  put(".assets/p.png", "png");
  const std::vector<std::string> body = {"# 제목", "![](gone/p.png)"};
  struct Case {
    std::string created;
    bool ok;
    std::string stamp_or_detail;
  };
  // February 29 is accepted for 2024 and refused for 2023, so the calendar is checked and not just
  // the digits. Surrounding blanks are dropped before the stamp is stored, but missing leading
  // zeros and hour 24 are refused.
  const std::vector<Case> cases = {
      {"2024-02-29", true, "2024-02-29"},
      {"2024-02-29 23:59", true, "2024-02-29 23:59"},
      {"  2001-10-09 08:07 \t", true, "2001-10-09 08:07"},
      {"2024-02-30", false, "생성일 형식이 잘못되었습니다: 2024-02-30"},
      {"2023-02-29", false, "생성일 형식이 잘못되었습니다: 2023-02-29"},
      {"2024-2-3", false, "생성일 형식이 잘못되었습니다: 2024-2-3"},
      {"2024-01-01 24:00", false, "생성일 형식이 잘못되었습니다: 2024-01-01 24:00"},
      {"", false, "생성일 형식이 잘못되었습니다: "},
  };
  // Written once, outside the loop: each accepted case replaces the stamp the previous one left,
  // and the refused ones must all leave "2001-10-09 08:07" in place.
  put("m.md", testing::memo_bytes(body, "2020-01-01"));
  for (const auto& c : cases) {
    const std::string before = bytes_of("m.md");
    Reply r = call("set_memo_created", Json{{"path", "m.md"}, {"created", c.created}});
    ASSERT_EQ(r.ok, c.ok) << c.created << r.value.dump();
    if (c.ok) {
      EXPECT_EQ(bytes_of("m.md"), testing::memo_bytes(body, c.stamp_or_detail));
      EXPECT_EQ(r.value["info"]["created"], c.stamp_or_detail);
      EXPECT_EQ(r.value["info"]["location"], (root / "m.md").native());
      EXPECT_EQ(r.value["convertedToUtf8"], false);
      // The page takes the new version up from the answer.
      EXPECT_EQ(r.value["versions"], (Json{{"m.md", memo::memo_version(bytes_of("m.md"))}}));
    } else {
      EXPECT_EQ(r.value["code"], "INVALID_INPUT");
      EXPECT_EQ(r.value["detail"], c.stamp_or_detail);
      EXPECT_EQ(bytes_of("m.md"), before);
    }
  }
}

TEST_F(MemoInfo, SetCreatedConvertsAUtf16MemoOnce) {
  const auto storage = connected_storage();
  // The memo has neither UTF-8 text nor a created line, so a single call must both convert it and
  // add the line.
  put("u.md", utf16le("한글\r\n"));
  Reply r = call("set_memo_created", Json{{"path", "u.md"}, {"created", "2022-03-04"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["convertedToUtf8"], true);
  EXPECT_EQ(bytes_of("u.md"), testing::memo_bytes({"한글"}, "2022-03-04"));
  EXPECT_EQ(r.value["versions"], (Json{{"u.md", memo::memo_version(bytes_of("u.md"))}}));

  // Nothing is written the second time: no version to take up, the page
  // keeps the one it has.
  ASSERT_TRUE(platform::set_modified_time(storage.folder, root / "u.md", kT).ok());
  r = call("set_memo_created", Json{{"path", "u.md"}, {"created", "2022-03-04"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), Json({{"info", {{"created", "2022-03-04"}, {"modified", local(kT)},
                                            {"location", (root / "u.md").native()}}},
                                  {"convertedToUtf8", false},
                                  {"versions", Json::object()}})
                                .dump());
  // Any write would have moved the modified time away from kT, so this shows that the file was
  // left alone, which equal bytes could not.
  EXPECT_EQ(platform::stat_path(storage.folder, root / "u.md")->modified, kT);
}

TEST_F(MemoInfo, SetCreatedHandsItsChangeToTheIndex) {
  put("a/m.md", "x\r\n");
  {
    // An index of this storage that is still loading queues what it hears.
    std::lock_guard lock(search_index().mutex);
    // Sets up the loading index by hand, with the root and place of the connected storage so that
    // the change counts as its own. The lock ends with this block, before the command runs and
    // needs the index.
    search_index().current.emplace();
    search_index().current->root = root;
    search_index().current->place = connected_storage().folder->place();
    search_index().current->state = index::Loading{};
  }
  Reply r = call("set_memo_created", Json{{"path", "a/m.md"}, {"created", "2024-01-01"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value["versions"], (Json{{"a/m.md", memo::memo_version(bytes_of("a/m.md"))}}));
  bool guard_seen = false;
  // An entry counts only if its end is set, meaning the command has closed its guard on the path
  // by the time it answers.
  for (const auto& e : watcher::self_write_registry().entries()) guard_seen |= e.key == "a/m.md" && e.end.has_value();
  EXPECT_TRUE(guard_seen);

  std::lock_guard lock(search_index().mutex);
  // std::get throws if the state is no longer Loading, so the test also fails if the command
  // replaced the state instead of queuing into it.
  const auto& pending = std::get<index::Loading>(search_index().current->state).pending;
  // One command gives one batch with one Modified change for the memo's path, not a rescan of the
  // whole storage.
  ASSERT_EQ(pending.size(), 1u);
  const index::ChangeBatch& batch = pending.front();
  EXPECT_FALSE(batch.rescan);
  ASSERT_EQ(batch.changes.size(), 1u);
  EXPECT_EQ(batch.changes[0].kind, index::StorageChange::Kind::Modified);
  EXPECT_EQ(batch.changes[0].path, "a/m.md");
}

}  // namespace
}  // namespace vellox
