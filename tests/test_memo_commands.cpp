// Reading, saving and creating memos through the commands as a page calls
// them, on a real storage: the bytes on disk, the created stamp, legacy
// encodings, refused input, repaired image links and new names that never
// replace a file.
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/memo.h"
#include "memo/format.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "support/fault_sweep.h"
#include "support/process.h"
#include "support/storage_fixture.h"
#include "text/unicode.h"
#include "watcher/self_writes.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;

using Reply = testing::CommandReply;
using testing::guarded;
using testing::memo_bytes;

// Adds a directory listing to the storage fixture. The tests change the storage through call, as a
// page would, and then judge the result by the files themselves.
class MemoCommands : public testing::StorageTest {
 protected:
  MemoCommands() : testing::StorageTest(testing::StorageOptions().answering_at_once()) {}

  // Lists one folder without going deeper. Directory order is unspecified, so the names are sorted
  // to be comparable with a literal list. Dot files are included, which is why .vellox-storage
  // appears in the expected lists for the root.
  std::vector<std::string> names_in(const std::string& rel) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root / rel)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The stamp a memo created at this moment would get. The clock can move on during a command, so a
// test takes it on both sides of the call.
std::string stamp_now() { return memo::make_local_stamp(platform::now_ms())->text(); }


// Encodes by hand so that the test input does not depend on the encoder of the code under test
// beyond the split into 16-bit units. The byte-order mark comes first, then two bytes a unit: 한 is
// U+D55C, written 5C D5 in little-endian and D5 5C in big-endian order.
std::string utf16(const std::string& utf8, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (char16_t u : text::utf8_to_utf16(utf8)) {
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

// ---- creating

TEST_F(MemoCommands, CreateWritesUtf8WithCrLfAndTheCreatedLineLast) {
  // Taken before and after the call, because the stamp may change in between; the file has to
  // match one of the two.
  const std::string before = stamp_now();
  Reply r = call("create_memo", Json{{"folder", ""}, {"lines", {"# 장보기", "우유 2개", ""}}});
  const std::string after = stamp_now();
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, "장보기.md");
  const std::vector<std::string> lines = {"# 장보기", "우유 2개", ""};
  const std::string on_disk = bytes_of("장보기.md");
  EXPECT_TRUE(on_disk == memo_bytes(lines, before) || on_disk == memo_bytes(lines, after)) << on_disk;
  EXPECT_TRUE(guarded("장보기.md"));
  // Nothing else was left beside it.
  EXPECT_EQ(names_in(""), (std::vector<std::string>{".vellox-storage", "장보기.md"}));
}

TEST_F(MemoCommands, CreatePicksTheNameAndAnswersThePathOfTheFileWritten) {
  fs::create_directories(root / "a" / "b");
  // One folder whose name contains a backslash, distinct from the folder b inside a made just
  // above.
  fs::create_directories(root / "a\\b");
  put("a/Plan.md", "x\r\n");
  put("a/Gone.md.tmp", "left over\r\n");
  struct Case {
    std::string folder;
    std::vector<std::string> lines;
    std::string expected;
  };
  // The rows run in order on one tree, and the second 회의 gets (2) only because an earlier row
  // wrote the first. The name comes from the text without its heading mark, blank lines give 제목
  // 없음, and a question mark turns into its full-width form. The answered path drops slashes at
  // either end of the folder, so "/a/b/" leads to a/b/x.md.
  const std::vector<Case> cases = {
      {"", {"", "  "}, "제목 없음.md"},
      {"/", {"메모"}, "메모.md"},
      {"a/", {"# 회의"}, "a/회의.md"},
      {"/a/b/", {"x"}, "a/b/x.md"},
      {"a\\b", {"y"}, "a\\b/y.md"},          // "\" is part of the folder's name
      {"a", {"회의"}, "a/회의 (2).md"},       // taken by the earlier case
      {"a", {"plan"}, "a/plan (2).md"},       // taken in another letter case
      {"a", {"Gone"}, "a/Gone (2).md"},       // a leftover still belongs to Gone.md
      {"a", {"# 질문?"}, "a/질문？.md"},
  };
  for (const auto& c : cases) {
    Reply r = call("create_memo", Json{{"folder", c.folder}, {"lines", c.lines}});
    ASSERT_TRUE(r.ok) << c.folder << " " << r.value.dump();
    EXPECT_EQ(r.value, c.expected) << c.folder;
    // The answer must lead to a real file, not merely look like the right path.
    EXPECT_TRUE(fs::is_regular_file(root / r.value.get<std::string>())) << c.expected;
  }
  EXPECT_EQ(bytes_of("a/Gone.md.tmp"), "left over\r\n");
}

TEST_F(MemoCommands, CreateRefusesBadFoldersAndLinesWithoutWritingAnything) {
  // These folders exist, so the refusals below are about their names and not about a missing
  // folder.
  fs::create_directories(root / ".trash");
  fs::create_directories(root / ".assets");
  fs::create_directories(root / "a" / ".x");
  struct Case {
    std::string folder;
    std::vector<std::string> lines;
    const char* code;
    std::string detail;
  };
  // The detail quotes the folder without its outer slashes, so "/.assets/" is reported as .assets.
  // A lone carriage return counts as a line break just as a line feed does, since either would
  // split one line in two on the next read.
  const std::vector<Case> cases = {
      {".trash", {"x"}, "INVALID_INPUT", "경로 형식이 잘못되었습니다: .trash"},
      {"/.assets/", {"x"}, "INVALID_INPUT", "경로 형식이 잘못되었습니다: .assets"},
      {"a/.x", {"x"}, "INVALID_INPUT", "경로 형식이 잘못되었습니다: a/.x"},
      {"a/../..", {"x"}, "INVALID_INPUT", "경로 형식이 잘못되었습니다: a/../.."},
      {"없는 폴더", {"x"}, "NOT_FOUND", "폴더가 없습니다: 없는 폴더"},
      {"", {"첫 줄", "둘\n셋"}, "INVALID_INPUT", "줄 안에 줄바꿈이 있습니다"},
      {"", {"a\rb"}, "INVALID_INPUT", "줄 안에 줄바꿈이 있습니다"},
  };
  for (const auto& c : cases) {
    Reply r = call("create_memo", Json{{"folder", c.folder}, {"lines", c.lines}});
    ASSERT_FALSE(r.ok) << c.folder;
    EXPECT_EQ(r.value["code"], c.code) << c.folder;
    EXPECT_EQ(r.value["detail"], c.detail) << c.folder;
  }
  EXPECT_TRUE(fs::is_empty(root / ".trash"));
  EXPECT_TRUE(fs::is_empty(root / ".assets"));
  EXPECT_TRUE(fs::is_empty(root / "a" / ".x"));
  // The missing folder was not created on the way to its error, and no memo landed in the root.
  EXPECT_EQ(names_in(""), (std::vector<std::string>{".assets", ".trash", ".vellox-storage", "a"}));
}

TEST_F(MemoCommands, CreateUnderAFullDiskLeavesNoFileBehind) {
  // The plan is set just before the command and cleared before the first ASSERT, which returns
  // from the test on failure and would leave the fault active for whatever runs next.
  platform::set_fault_plan({platform::FaultPlan::Action::Fail, 1, ENOSPC});
  Reply r = call("create_memo", Json{{"folder", ""}, {"lines", {"x"}}});
  platform::clear_fault_plan();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "DISK_FULL");
  // Neither the memo nor a temporary file may remain.
  EXPECT_EQ(names_in(""), (std::vector<std::string>{".vellox-storage"}));
}

// The exclusive creation under every new memo: a name that turns out to be
// taken is never written over, and a leftover under the temporary name is
// not removed.
TEST_F(MemoCommands, ANewMemoFileNeverReplacesWhatIsAlreadyThere) {
  const auto storage = connected_storage();
  put("x.md", "theirs");
  // Called directly, because create_memo picks a free name first and would not reach this function
  // with a name already taken.
  auto taken = memo_cmd::detail::write_new_memo_file(storage.folder, root / "x.md", "ours");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind(), IoKind::AlreadyExists);
  EXPECT_EQ(bytes_of("x.md"), "theirs");
  EXPECT_EQ(names_in(""), (std::vector<std::string>{".vellox-storage", "x.md"}));

  // The usual temporary name is occupied here. The write still has to succeed, and without using
  // or removing that file, which may hold the only copy of someone's text.
  put("y.md.tmp", "an interrupted save");
  ASSERT_TRUE(memo_cmd::detail::write_new_memo_file(storage.folder, root / "y.md", "ours").ok());
  EXPECT_EQ(bytes_of("y.md"), "ours");
  EXPECT_EQ(bytes_of("y.md.tmp"), "an interrupted save");
  EXPECT_EQ(names_in(""), (std::vector<std::string>{".vellox-storage", "x.md", "y.md", "y.md.tmp"}));
}

// ---- saving

TEST_F(MemoCommands, SaveWritesTheLinesAndKeepsTheCreatedStamp) {
  struct Case {
    std::string old_bytes;
    std::string stamp;  // empty: the file's creation time, else now
  };
  // An existing stamp is carried over as written, so a date without a time stays without one. The
  // second row also has bare line feeds and a blank line after the stamp, both of which the save
  // brings into the standard form.
  const std::vector<Case> cases = {
      {"old\r\n<!-- vellox created: 2023-05-06 07:08 -->\r\n", "2023-05-06 07:08"},
      {"old\n<!-- vellox created: 2021-12-31 -->\n\n", "2021-12-31"},
      {"old without a stamp\r\n", ""},
  };
  const auto storage = connected_storage();
  for (const auto& c : cases) {
    put("m.md", c.old_bytes);
    std::string expected_stamp = c.stamp;
    // Worked out before the save, because writing the memo may put a new file with its own
    // creation time under the name.
    if (expected_stamp.empty()) {
      auto times = platform::file_times(storage.folder, root / "m.md");
      ASSERT_TRUE(times.ok());
      expected_stamp = times->created ? memo::make_local_stamp(*times->created)->text() : stamp_now();
    }
    Reply r = call("save_memo_content", Json{{"path", "m.md"}, {"lines", {"# 제목", "본문 ✓"}}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    // Comparing the dumped text pins the exact set of members, and the version must be that of the
    // bytes now on disk, not of the old ones.
    EXPECT_EQ(r.value.dump(), R"({"written":true,"convertedToUtf8":false,"imageLinkFixes":[],"version":")" +
                                  memo_cmd::memo_version(bytes_of("m.md")) + R"("})");
    EXPECT_EQ(bytes_of("m.md"), memo_bytes({"# 제목", "본문 ✓"}, expected_stamp));

    // The stamp survives further saves unchanged.
    r = call("save_memo_content", Json{{"path", "m.md"}, {"lines", {"# 제목", "둘째 판"}}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(bytes_of("m.md"), memo_bytes({"# 제목", "둘째 판"}, expected_stamp));
    EXPECT_TRUE(guarded("m.md"));
    // The next row must start from a newly created file, or the row without a stamp could pick up
    // the creation time of an earlier one.
    fs::remove(root / "m.md");
  }
  EXPECT_EQ(names_in(""), (std::vector<std::string>{".vellox-storage"}));
}

TEST_F(MemoCommands, AnIdenticalSaveWritesNothing) {
  const std::string content = memo_bytes({"# 같음", "줄"}, "2024-01-02 03:04");
  // Holds exactly what the save would produce, stamp included, so there is nothing to change.
  put("m.md", content);
  const auto storage = connected_storage();
  // With the time set to a fixed value, a rewrite of the same bytes would still show as a
  // different modified time in the last check.
  ASSERT_TRUE(platform::set_modified_time(storage.folder, root / "m.md", 1'000'000'000'000).ok());
  Reply r = call("save_memo_content", Json{{"path", "m.md"}, {"lines", {"# 같음", "줄"}}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"written":false,"convertedToUtf8":false,"imageLinkFixes":[],"version":")" +
                                memo_cmd::memo_version(content) + R"("})");
  EXPECT_EQ(bytes_of("m.md"), content);
  EXPECT_EQ(platform::stat_path(storage.folder, root / "m.md")->modified, 1'000'000'000'000);
}

// Writes bytes into the existing file itself (same inode), as an editor that
// saves in place does.
void overwrite_in_place(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  out << bytes;
}

// A save that sends the version the page last saw writes only over that very
// text; whatever another program did to the text since is kept, and the page
// hears CONFLICT. What another program did to the name or the times alone
// costs nothing and is no conflict.
TEST_F(MemoCommands, ASaveGivenAVersionNeverReplacesTextThePageNeverSaw) {
  const std::string seen = memo_bytes({"# 장보기", "- 우유"});
  const std::string theirs = memo_bytes({"# 장보기", "- 두부"});  // the same size
  // Equal sizes are a condition for the in-place row: if they differed, a mere size comparison
  // could notice the edit and the row would prove less.
  ASSERT_EQ(seen.size(), theirs.size());
  const auto storage = connected_storage();
  struct Case {
    const char* name;
    // Runs between the page's read and its save.
    std::function<void(const fs::path&)> other_program;
    bool conflict;
  };
  // Rows that change the text must conflict; rows that change only the time or the name, or
  // nothing, must not.
  const std::vector<Case> cases = {
      {"nobody", [](const fs::path&) {}, false},
      {"an edit in place that keeps the size and the modified time",
       [&](const fs::path& file) {
         // The time is noted before the edit and put back after it, so neither size nor modified
         // time gives the edit away and only the content can.
         const auto modified = platform::stat_path(storage.folder, file)->modified;
         overwrite_in_place(file, theirs);
         ASSERT_TRUE(platform::set_modified_time(storage.folder, file, modified).ok());
       },
       true},
      {"a new file put in its place",
       [&](const fs::path& file) {
         // The rename puts a different file under the memo's name, the way editors that write a
         // new file and swap it in do.
         const fs::path other = file.parent_path() / "other.tmp";
         std::ofstream(other, std::ios::binary) << theirs;
         fs::rename(other, file);
       },
       true},
      {"a touch of the same bytes",
       [&](const fs::path& file) {
         ASSERT_TRUE(platform::set_modified_time(storage.folder, file, 1'000'000'000'000).ok());
       },
       false},
      {"a rename there and back",
       [](const fs::path& file) {
         fs::rename(file, file.parent_path() / "away.md");
         fs::rename(file.parent_path() / "away.md", file);
       },
       false},
  };
  for (const auto& c : cases) {
    put("a/m.md", seen);
    Reply read = call("read_memo_content", Json{{"path", "a/m.md"}});
    ASSERT_TRUE(read.ok) << c.name;
    const std::string version = read.value["version"];
    // The version depends on the bytes alone, so a touch or a rename cannot change it.
    EXPECT_EQ(version, memo_cmd::memo_version(seen)) << c.name;
    c.other_program(root / "a/m.md");
    // In the rows without a conflict these are still the bytes the page read, and the save has to
    // change them.
    const std::string before = bytes_of("a/m.md");

    Reply r = call("save_memo_content", Json{{"path", "a/m.md"}, {"lines", {"# 장보기", "- 달걀"}}, {"version", version}});
    if (c.conflict) {
      ASSERT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.value, testing::app_error("CONFLICT", "다른 프로그램에서 이 메모가 바뀌었습니다", "a/m.md")) << c.name;
      // The other program's text survives the refused save whole.
      EXPECT_EQ(bytes_of("a/m.md"), theirs) << c.name;
    } else {
      ASSERT_TRUE(r.ok) << c.name << ": " << r.value.dump();
      EXPECT_NE(bytes_of("a/m.md"), before) << c.name;
      EXPECT_EQ(r.value["version"], memo_cmd::memo_version(bytes_of("a/m.md"))) << c.name;
      // The answer's version lets the next save through: the app's own
      // write is no outside edit.
      Reply next = call("save_memo_content",
                        Json{{"path", "a/m.md"}, {"lines", {"# 장보기", "- 빵"}}, {"version", r.value["version"]}});
      ASSERT_TRUE(next.ok) << c.name << ": " << next.value.dump();
      EXPECT_TRUE(bytes_of("a/m.md").starts_with("# 장보기\r\n- 빵\r\n")) << c.name;
    }
    EXPECT_EQ(names_in("a"), std::vector<std::string>{"m.md"}) << c.name << ": nothing left beside the memo";
    // Each row begins with a memo written afresh, free of the times and inode the previous row
    // left.
    fs::remove(root / "a/m.md");
  }
}

// Without a version (or with null) a save writes as it always did, over
// whatever the file holds: renames and other flows of the app rely on it.
TEST_F(MemoCommands, ASaveWithoutAVersionWritesOverTheFile) {
  // Covers a version that is left out and one that is present but null; the two must behave alike,
  // with no CONFLICT although the page never read this text.
  for (const bool null_member : {false, true}) {
    put("m.md", memo_bytes({"# 바깥"}));
    Json args{{"path", "m.md"}, {"lines", {"# 안"}}};
    if (null_member) args["version"] = nullptr;
    Reply r = call("save_memo_content", args);
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_TRUE(bytes_of("m.md").starts_with("# 안\r\n"));
  }
}

TEST_F(MemoCommands, ALegacyEncodingIsReportedConvertedOnce) {
  // Both the text hidden in every row and the bytes expected after the first save: UTF-8 without a
  // byte-order mark, CRLF line ends and the old stamp.
  const std::string text = "한글 메모\r\n<!-- vellox created: 2020-02-02 -->\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool converted;
  };
  // The last row is already UTF-8, so dropping its byte-order mark rewrites the file but is not
  // reported as a conversion.
  const std::vector<Case> cases = {
      {"UTF-16LE", utf16(text, true), true},
      {"UTF-16BE", utf16(text, false), true},
      {"code page 949", "\xC7\xD1\xB1\xDB \xB8\xDE\xB8\xF0\r\n<!-- vellox created: 2020-02-02 -->\r\n", true},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + text, false},
  };
  for (const auto& c : cases) {
    put("m.md", c.bytes);
    Reply read = call("read_memo_content", Json{{"path", "m.md"}});
    ASSERT_TRUE(read.ok) << c.name;
    // The lines come back decoded and without the stamp, while the version is taken from the raw
    // bytes as they lie on disk, before any decoding.
    EXPECT_EQ(read.value.dump(), R"({"lines":["한글 메모"],"title":"한글 메모","version":")" +
                                     memo_cmd::memo_version(c.bytes) + R"("})")
        << c.name;

    // The page sends back just what it read, yet the file must be written, because the same text
    // has different bytes in UTF-8.
    Reply first = call("save_memo_content", Json{{"path", "m.md"}, {"lines", read.value["lines"]}});
    ASSERT_TRUE(first.ok) << c.name;
    EXPECT_EQ(first.value["written"], true) << c.name;
    EXPECT_EQ(first.value["convertedToUtf8"], c.converted) << c.name;
    EXPECT_EQ(bytes_of("m.md"), text) << c.name;

    // Now the disk already holds the UTF-8 form, so the same request writes nothing and the
    // conversion is not announced twice.
    Reply again = call("save_memo_content", Json{{"path", "m.md"}, {"lines", read.value["lines"]}});
    ASSERT_TRUE(again.ok) << c.name;
    EXPECT_EQ(again.value["written"], false) << c.name;
    EXPECT_EQ(again.value["convertedToUtf8"], false) << c.name;
  }
}

TEST_F(MemoCommands, SaveRefusesWhatItCannotWriteAndTouchesNothing) {
  const std::string content = memo_bytes({"원래"}, "2024-01-01");
  // The files behind the refused paths in .trash and a/.x exist too, so those rows fail for the
  // path itself and the checks at the end can show that the contents stayed.
  put("m.md", content);
  put(".trash/t.md", content);
  put("a/.x/h.md", content);
  struct Case {
    std::string path;
    std::vector<std::string> lines;
    const char* code;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"m.md", {"하나", "둘\n셋"}, "INVALID_INPUT", "줄 안에 줄바꿈이 있습니다"},
      {"m.txt", {"x"}, "INVALID_INPUT", "메모 파일이 아닙니다: m.txt"},
      {".md", {"x"}, "INVALID_INPUT", "메모 파일이 아닙니다: .md"},
      {".trash/t.md", {"x"}, "INVALID_INPUT", "경로 형식이 잘못되었습니다: .trash/t.md"},
      {"a/.x/h.md", {"x"}, "INVALID_INPUT", "경로 형식이 잘못되었습니다: a/.x/h.md"},
      {"../m.md", {"x"}, "INVALID_INPUT", "경로 형식이 잘못되었습니다: ../m.md"},
  };
  for (const auto& c : cases) {
    Reply r = call("save_memo_content", Json{{"path", c.path}, {"lines", c.lines}});
    ASSERT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.value["code"], c.code) << c.path;
    // The message is the general one for every row; what was wrong stands only in the detail.
    EXPECT_EQ(r.value["message"], "알 수 없는 오류가 발생했습니다") << c.path;
    EXPECT_EQ(r.value["detail"], c.detail) << c.path;
  }
  EXPECT_EQ(bytes_of("m.md"), content);
  EXPECT_EQ(bytes_of(".trash/t.md"), content);
  EXPECT_EQ(bytes_of("a/.x/h.md"), content);

  // A memo that vanished is not brought back by a save.
  Reply gone = call("save_memo_content", Json{{"path", "a/gone.md"}, {"lines", {"x"}}});
  // The folder a exists through the file put above, so it is the memo alone that is missing. The
  // save must report that and not create it.
  ASSERT_FALSE(gone.ok);
  EXPECT_EQ(gone.value["code"], "NOT_FOUND");
  EXPECT_FALSE(exists("a/gone.md"));
  EXPECT_FALSE(exists("a/gone.md.tmp"));
}

TEST_F(MemoCommands, ASaveOnAFullDiskKeepsTheOldText) {
  const std::string content = memo_bytes({"원래"}, "2024-01-01");
  put("m.md", content);
  // Saves change the tree, so this picture of it is what the sweep's restore step goes back to.
  const auto before = snapshot();
  // Every outcome is tied to the disk: an ok answer requires the new text, and a failure requires
  // DISK_FULL, the old bytes unchanged and no extra file. With k at 0 the save has to succeed.
  testing::sweep_calls(
      "save_memo_content", testing::failing(ENOSPC), [&] { testing::restore_tree(root, before); },
      [&] { return call("save_memo_content", Json{{"path", "m.md"}, {"lines", {"새 글"}}}); },
      [&](std::uint64_t k, const Reply& r) {
        // Once the new text is in place only a clean-up is left to fail.
        if (k == 0 || r.ok) {
          ASSERT_TRUE(r.ok) << r.value;
          EXPECT_NE(bytes_of("m.md").find("새 글"), std::string::npos);
          return;
        }
        EXPECT_EQ(r.value["code"], "DISK_FULL");
        EXPECT_EQ(bytes_of("m.md"), content);
        EXPECT_EQ(names_in(""), (std::vector<std::string>{".vellox-storage", "m.md"}));
      });
}

TEST_F(MemoCommands, SaveRepairsImageLinksThatNoLongerResolve) {
  // The memo sits two folders down in a/b, so the right link to a file in the root's .assets is
  // ../../.assets/ and its name. beside.png and inner.png exist both there and near the memo,
  // which shows that a link that already resolves is not redirected.
  put(".assets/pic.png", "png");
  put(".assets/beside.png", "png");
  put("a/b/beside.png", "png");
  put(".assets/inner.png", "png");
  put("a/b/x\\y/inner.png", "png");
  put("a/b/m.md", memo_bytes({"x"}, "2024-01-01"));
  struct Case {
    std::string line;
    std::string saved;
  };
  // A link is repaired when it leads nowhere and .assets holds a file of the same name. From a/b
  // the path ../../../../ climbs four folders, two more than there are, so it cannot resolve. Web
  // addresses, drive paths, images within a sentence and names not found in .assets stay as they
  // are.
  const std::vector<Case> cases = {
      {"![사진](.assets/pic.png)", "![사진](../../.assets/pic.png)"},         // fixed
      {"![again](.assets/pic.png)", "![again](../../.assets/pic.png)"},       // same target: no second fix
      {"![](../../../../.assets/pic.png)", "![](../../.assets/pic.png)"},     // climbs above the root
      {"![](old\\dir\\pic.png)", "![](../../.assets/pic.png)"},               // the name after the last "\"
      {"![](beside.png)", "![](beside.png)"},                                 // resolves beside the memo
      {"![](x\\y/inner.png)", "![](x\\y/inner.png)"},                         // resolves in the folder "x\y"
      {"![](../../.assets/pic.png)", "![](../../.assets/pic.png)"},           // already right
      {"![](https://example.com/pic.png)", "![](https://example.com/pic.png)"},
      {"![](C:\\pics\\pic.png)", "![](C:\\pics\\pic.png)"},
      {"보세요 ![](.assets/pic.png)", "보세요 ![](.assets/pic.png)"},         // not an image line
      {"![](.assets/none.png)", "![](.assets/none.png)"},                     // nothing to link to
      {"![](/abs/pic.png)", "![](../../.assets/pic.png)"},                    // rooted targets never resolve
  };
  // All rows go into one memo and one save, so that two lines with the same target can be seen to
  // share a fix.
  Json lines = Json::array();
  for (const auto& c : cases) lines.push_back(c.line);
  Reply r = call("save_memo_content", Json{{"path", "a/b/m.md"}, {"lines", lines}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Five lines change but four fixes are listed, in line order, because the first two lines have
  // the same target.
  EXPECT_EQ(r.value["imageLinkFixes"].dump(),
            R"([{"from":".assets/pic.png","to":"../../.assets/pic.png"},)"
            R"({"from":"../../../../.assets/pic.png","to":"../../.assets/pic.png"},)"
            R"({"from":"old\\dir\\pic.png","to":"../../.assets/pic.png"},)"
            R"({"from":"/abs/pic.png","to":"../../.assets/pic.png"}])");
  // Reading back through the command leaves out the created stamp, so the line count equals the
  // number of rows.
  Reply read = call("read_memo_content", Json{{"path", "a/b/m.md"}});
  ASSERT_TRUE(read.ok);
  // Must hold before the loop, which indexes the answer by row.
  ASSERT_EQ(read.value["lines"].size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(read.value["lines"][i], cases[i].saved) << cases[i].line;
}

// ---- reading

TEST_F(MemoCommands, ReadAnswersLinesAndTitleOrAClearError) {
  put("a/m.md", "\r\n## 제목 줄\r\n본문\r\n<!-- vellox created: 2024-01-01 -->\r\n\r\n");
  Reply r = call("read_memo_content", Json{{"path", "a/m.md"}});
  ASSERT_TRUE(r.ok);
  // The blank line at the start is kept, while the stamp and the blank line after it are not part
  // of the lines. The title is the first line with text, heading marks included.
  EXPECT_EQ(r.value.dump(), R"({"lines":["","## 제목 줄","본문"],"title":"## 제목 줄","version":")" +
                                memo_cmd::memo_version(bytes_of("a/m.md")) + R"("})");

  // The length of 3 is given because a zero byte sits in the middle of the literal.
  put("bin.md", std::string("\x81\x00\x82", 3));
  struct Case {
    std::string path;
    const char* code;
    const char* message;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"bin.md", "UNREADABLE_FORMAT", "이 메모는 읽을 수 없는 형식입니다", "UTF-8·UTF-16·시스템 코드 페이지로 읽지 못함"},
      {"a/none.md", "NOT_FOUND", "파일을 찾을 수 없습니다", ""},
      {"a", "INVALID_INPUT", "알 수 없는 오류가 발생했습니다", "메모 파일이 아닙니다: a"},
  };
  for (const auto& c : cases) {
    Reply e = call("read_memo_content", Json{{"path", c.path}});
    ASSERT_FALSE(e.ok) << c.path;
    EXPECT_EQ(e.value["code"], c.code) << c.path;
    EXPECT_EQ(e.value["message"], c.message) << c.path;
    // A row with an empty detail leaves that member unchecked.
    if (!c.detail.empty()) {
      EXPECT_EQ(e.value["detail"], c.detail) << c.path;
    }
  }
}

TEST_F(MemoCommands, WithoutAConnectedStorageEveryCommandSaysSo) {
  // Removes the storage under a fixture already set up. The count of removed entries must be above
  // 0, or the folder was not there to begin with and the test would show nothing.
  ASSERT_TRUE(fs::remove_all(root) > 0);
  // The arguments have the right shape, with an empty array for the lines, so the missing storage
  // is the only thing to complain about.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"read_memo_content", Json{{"path", "m.md"}}},
      {"save_memo_content", Json{{"path", "m.md"}, {"lines", Json::array()}}},
      {"create_memo", Json{{"folder", ""}, {"lines", Json::array()}}},
  };
  for (const auto& [command, args] : calls) {
    Reply r = call(command, args);
    ASSERT_FALSE(r.ok) << command;
    EXPECT_EQ(r.value["code"], "STORAGE_MISSING") << command;
  }
}

// The headless runner reaches every memo command the way scripts use it.
TEST_F(MemoCommands, EveryMemoCommandAnswersThroughTheCommandRunner) {
  // The target folder for move_memo; the script itself creates no folders.
  fs::create_directories(root / "a");
  // One continuous story in which each command relies on the names left by those before it: the
  // memo is created, renamed, moved into a, and stamped last. The second member is only the
  // beginning of the expected answer, so it can stop before a version or a modified time that is
  // not known in advance. recreate_memo answers false because the memo is still there.
  const std::vector<std::pair<std::string, std::string>> script = {
      {R"(create_memo {"folder":"","lines":["# 셸에서"]})", R"(ok "셸에서.md")"},
      {R"(save_memo_content {"path":"셸에서.md","lines":["# 셸에서","둘째"]})",
       R"(ok {"written":true,"convertedToUtf8":false,"imageLinkFixes":[],"version":")"},
      {R"(read_memo_content {"path":"셸에서.md"})", R"(ok {"lines":["# 셸에서","둘째"],"title":"# 셸에서","version":")"},
      {R"(rename_memo {"path":"셸에서.md","newName":"새 이름"})",
       R"(ok {"path":"새 이름.md","lines":["# 새 이름","둘째"],"written":true,"convertedToUtf8":false,"imageLinkFixes":[],)"
       R"("version":")"},
      {R"(rename_memo_by_title {"path":"새 이름.md"})", R"(ok "새 이름.md")"},
      {R"(rename_memo_for_outside_edit {"path":"새 이름.md"})", R"(ok "새 이름.md")"},
      {R"(sync_title_to_file_name {"path":"새 이름.md"})",
       R"(ok {"changed":false,"lines":["# 새 이름","둘째"],"convertedToUtf8":false})"},
      {R"(move_memo {"path":"새 이름.md","folder":"a"})", R"(ok "a/새 이름.md")"},
      {R"(align_memo_names)", R"(ok [])"},
      {R"(find_interrupted_saves)", R"(ok [])"},
      {R"(resolve_interrupted_save {"path":"a/새 이름.md","recover":false})", R"(ok null)"},
      {R"(save_conflict_copy {"path":"a/새 이름.md","lines":["x"]})", R"(ok "a/새 이름 (충돌 사본).md")"},
      {R"(recreate_memo {"path":"a/새 이름.md","lines":["x"]})", R"(ok false)"},
      {R"(memo_info {"path":"zz.md"})",
       R"(err {"code":"NOT_FOUND","detail":"zz.md","message":"파일을 찾을 수 없습니다"})"},
      {R"(show_memo_in_explorer {"path":"a/새 이름.md"})", R"(ok null)"},
      {R"(set_memo_created {"path":"a/새 이름.md","created":"1999-12-31"})",
       R"(ok {"info":{"created":"1999-12-31","modified":")"},
  };
  std::string input;
  for (const auto& [line, expected] : script) input += line + "\n";
  // The whole script goes to a single process on its standard input, one command a line.
  const testing::ProcessResult run = testing::run_process(VELLOX_INVOKE_PATH, {"--script"}, input);
  ASSERT_TRUE(run.started);
  // One row is meant to answer err, so an error from a command does not make the runner's exit
  // code nonzero.
  EXPECT_EQ(run.exit_code, 0) << run.err;

  std::vector<std::string> answers;
  // Only lines that begin with ok or err are answers; anything else the process prints is passed
  // over.
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("ok ") || line.starts_with("err ")) answers.push_back(line);
  // Answers are matched to commands by position, so one too few or too many has to end the test
  // before the loop.
  ASSERT_EQ(answers.size(), script.size()) << run.out;
  for (std::size_t i = 0; i < script.size(); ++i)
    EXPECT_TRUE(answers[i].starts_with(script[i].second)) << script[i].first << "\n  -> " << answers[i];
  // The last command's effect checked in the file itself: the new date replaces the stamp from
  // creation and stays a date without a time.
  EXPECT_TRUE(bytes_of("a/새 이름.md").ends_with("<!-- vellox created: 1999-12-31 -->\r\n"));
}

}  // namespace
}  // namespace vellox
