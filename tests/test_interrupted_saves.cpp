// Leftovers of interrupted saves, found and settled at storage opening and
// recovered or dropped on request; conflict copies and recreated memos.
// Everything goes through the commands on a real storage.
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memo/format.h"
#include "platform/fs.h"
#include "platform/time.h"
#include "support/fault_sweep.h"
#include "support/storage_fixture.h"
#include "watcher/self_writes.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;

using Reply = testing::CommandReply;
using testing::guarded;

// Each test lays out files in a real storage, sends a command with call, and compares the reply
// and the bytes then on disk. A leftover is a .tmp or .bak file beside its memo: finding settles
// the clear cases and lists the rest, and resolving takes one memo path and a recover flag. A
// snapshot taken before and compared after shows that refused or repeated calls change nothing,
// while guarded shows that a change was noted as the app's own.
class InterruptedSaves : public testing::StorageTest {
 protected:
  InterruptedSaves() : testing::StorageTest(testing::StorageOptions().answering_at_once()) {}

  // A file with, when given, its modification time.
  void put(const std::string& rel, const std::string& bytes, std::optional<platform::FileTimeMs> mtime = {}) {
    // The qualified name is needed: this put hides the base one, and with its defaulted third
    // argument an unqualified call would call itself without end.
    StorageFixture::put(rel, bytes);
    if (mtime) {
      const auto storage = connected_storage();
      // Set after the write, because writing the bytes would move the time to now.
      EXPECT_TRUE(platform::set_modified_time(storage.folder, root / rel, *mtime).ok());
    }
  }
};

// The fixed default stamp makes equal bodies give equal bytes, so a test can build the expected
// content again instead of storing it. Tests of freshly written memos pass the current stamp
// instead.
std::string memo(const std::string& body, const std::string& stamp = "2024-03-04 05:06") {
  return testing::memo_bytes({body}, stamp);
}

// A fixed base in milliseconds. Tests place a leftover ten seconds after or before its memo by
// adding or subtracting 10'000, so the order never depends on how fast the files are written.
constexpr platform::FileTimeMs kT = 1'700'000'000'000;

// ---- finding

TEST_F(InterruptedSaves, FindSettlesTheClearCasesAndListsTheRest) {
  put("lone.md.bak", memo("백업만 남음"));
  put("kept.md", memo("현재"));
  put("kept.md.bak", memo("이전"));
  put("cut.md", memo("원래"));
  // Not a whole memo, so it is deleted even though nothing else holds this text.
  put("cut.md.tmp", "쓰다 만 줄");
  put("newer.md", memo("원래"), kT);
  put("newer.md.tmp", memo("더 새 글"), kT + 10'000);
  put("older.md", memo("원래"), kT);
  put("older.md.tmp", memo("옛 글"), kT - 10'000);
  put("same.md", memo("같음"), kT);
  // Later than the memo but with the same bytes: equal content decides before the time does, and
  // the leftover goes.
  put("same.md.tmp", memo("같음"), kT + 10'000);
  put("a/gone.md.tmp", memo("사라진 메모"), kT + 1);
  put("a b.md.tmp", memo("띄어쓰기"), kT + 2);
  // The ending is matched whatever its case, and the reply names the memo with a small .md.
  put("UPPER.MD.TMP", memo("대문자"), kT + 3);
  put("x.txt.tmp", "not a memo's leftover");
  put(".trash/bundle/t.md.tmp", "잘린 글");
  put(".trash/bundle/t.md.bak", memo("휴지통"));
  put(".assets/p.md.tmp", memo("이미지 폴더"));
  put("target.txt", memo("링크 대상"));
  // The link's target holds whole memo text and no link.md exists, so a plain file here would be
  // listed like a/gone.md.tmp. Being a link is what keeps it out.
  fs::create_symlink(root / "target.txt", root / "link.md.tmp");
  const auto hidden = snapshot(".trash");
  const auto assets = snapshot(".assets");

  Reply r = call("find_interrupted_saves");
  ASSERT_TRUE(r.ok) << r.value.dump();
  // Component by component: the folder "a" sorts before "a b.md".
  EXPECT_EQ(r.value.dump(), R"([{"path":"UPPER.md","savedAtMs":1700000000003},)"
                            R"({"path":"a/gone.md","savedAtMs":1700000000001},)"
                            R"({"path":"a b.md","savedAtMs":1700000000002},)"
                            R"({"path":"newer.md","savedAtMs":1700000010000}])");

  EXPECT_EQ(bytes_of("lone.md"), memo("백업만 남음"));
  EXPECT_FALSE(exists("lone.md.bak"));
  EXPECT_EQ(bytes_of("kept.md"), memo("현재"));
  EXPECT_FALSE(exists("kept.md.bak"));
  EXPECT_FALSE(exists("cut.md.tmp"));
  EXPECT_EQ(bytes_of("cut.md"), memo("원래"));
  // Listing leaves both texts in place, since the choice between them belongs to the later resolve
  // call.
  EXPECT_EQ(bytes_of("newer.md.tmp"), memo("더 새 글"));
  EXPECT_EQ(bytes_of("newer.md"), memo("원래"));
  EXPECT_FALSE(exists("older.md.tmp"));
  EXPECT_FALSE(exists("same.md.tmp"));
  EXPECT_TRUE(exists("a/gone.md.tmp"));
  EXPECT_FALSE(exists("a/gone.md"));
  EXPECT_TRUE(exists("x.txt.tmp"));
  EXPECT_TRUE(fs::is_symlink(root / "link.md.tmp"));
  EXPECT_EQ(snapshot(".trash"), hidden);
  EXPECT_EQ(snapshot(".assets"), assets);

  // Settled: the same answer again, and nothing else changes.
  const auto settled = snapshot();
  Reply again = call("find_interrupted_saves");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value, r.value);
  EXPECT_EQ(snapshot(), settled);
}

// ---- resolving

TEST_F(InterruptedSaves, RecoverPutsTheTemporaryTextInPlaceAndDropDeletesIt) {
  put("newer.md", memo("원래"), kT);
  put("newer.md.tmp", memo("더 새 글"), kT + 10'000);
  put("a/gone.md.tmp", memo("사라진 메모"));
  put("a b.md.tmp", memo("버릴 글"));
  put("same.md", memo("같음"));
  put("same.md.tmp", memo("같음"));

  for (const char* path : {"newer.md", "a/gone.md", "same.md"}) {
    // Read before the call, because a successful recovery removes this file.
    const std::string tmp_bytes = bytes_of(std::string(path) + ".tmp");
    Reply r = call("resolve_interrupted_save", Json{{"path", path}, {"recover", true}});
    ASSERT_TRUE(r.ok) << path << r.value.dump();
    EXPECT_EQ(r.value, nullptr);
    EXPECT_EQ(bytes_of(path), tmp_bytes) << path;
    EXPECT_FALSE(exists(std::string(path) + ".tmp")) << path;
    // What the recovery changed is the app's own: the leftover, and the memo
    // unless it held the same bytes already.
    EXPECT_TRUE(guarded(std::string(path) + ".tmp")) << path;
    if (std::string(path) != "same.md") EXPECT_TRUE(guarded(path)) << path;
  }

  // The second round finds no leftover and must still succeed, so dropping can be repeated.
  // Neither round may create the memo, which never existed here.
  for (int round = 0; round < 2; ++round) {
    Reply r = call("resolve_interrupted_save", Json{{"path", "a b.md"}, {"recover", false}});
    ASSERT_TRUE(r.ok) << round;
    EXPECT_FALSE(exists("a b.md.tmp"));
    EXPECT_FALSE(exists("a b.md"));
  }
}

TEST_F(InterruptedSaves, RecoverRefusesWhatItCannotUseAndKeepsIt) {
  put("cut.md", memo("원래"));
  put("cut.md.tmp", "잘린 글");
  // Whole memo text, so the refusal below comes from the path and not from the content.
  put(".trash/t.md.tmp", memo("휴지통 안"));
  const auto before = snapshot();
  struct Case {
    std::string path;
    const char* code;
    std::string detail;
  };
  // In order: a leftover with incomplete text, a memo with no leftover, a name that is not a
  // memo's, and a path inside a hidden folder. An empty detail means that only the code is
  // compared.
  const std::vector<Case> cases = {
      {"cut.md", "IO", "임시 파일이 온전하지 않습니다"},
      {"none.md", "NOT_FOUND", ""},
      {"cut.txt", "INVALID_INPUT", "메모 파일이 아닙니다: cut.txt"},
      {".trash/t.md", "INVALID_INPUT", "경로 형식이 잘못되었습니다: .trash/t.md"},
  };
  for (const auto& c : cases) {
    Reply r = call("resolve_interrupted_save", Json{{"path", c.path}, {"recover", true}});
    ASSERT_FALSE(r.ok) << c.path;
    EXPECT_EQ(r.value["code"], c.code) << c.path;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.value["detail"], c.detail) << c.path;
    }
  }
  EXPECT_EQ(snapshot(), before);
}

// A save is interrupted above all when the disk is full. Whichever step of
// the recovery fails, the recovered text must still be on disk afterwards:
// in the memo, or in the temporary file where it was.
TEST_F(InterruptedSaves, RecoveryOnAFullDiskKeepsTheTemporaryFile) {
  const std::string old_text = memo("원래"), new_text = memo("살려야 할 글");
  for (const bool memo_exists : {true, false}) {
    SCOPED_TRACE(memo_exists ? "over the memo" : "without the memo");
    testing::sweep_calls(
        "the recovery", testing::failing(ENOSPC),
        [&] {
          // Every run starts from the same files, whatever the run before left. Removing a missing
          // r.md is no error, which the first run relies on.
          fs::remove(root / "r.md");
          if (memo_exists) put("r.md", old_text, kT);
          put("r.md.tmp", new_text, kT + 10'000);
        },
        [&] { return call("resolve_interrupted_save", Json{{"path", "r.md"}, {"recover", true}}); },
        [&](std::uint64_t k, const Reply& r) {
          // With k at 0 the recovery has to succeed fully and clear the temporary file. For other
          // values success and failure are both accepted, each with its own conditions below.
          if (k == 0) {
            ASSERT_TRUE(r.ok) << r.value;
            EXPECT_FALSE(exists("r.md.tmp"));
          }
          // A failed removal of the temporary file once the text is in the
          // memo still recovers; the file left holds the same text.
          if (r.ok) {
            EXPECT_EQ(bytes_of("r.md"), new_text);
            if (exists("r.md.tmp")) {
              EXPECT_EQ(bytes_of("r.md.tmp"), new_text);
            }
          } else {
            // ENOSPC must reach the caller as DISK_FULL. A failed recovery also may not leave a
            // new or half-written r.md: the memo is either absent as before or holds its old text.
            EXPECT_EQ(r.value["code"], "DISK_FULL");
            EXPECT_EQ(bytes_of("r.md.tmp"), new_text);
            EXPECT_EQ(exists("r.md"), memo_exists);
            if (memo_exists) {
              EXPECT_EQ(bytes_of("r.md"), old_text);
            }
          }
        });
  }
}

// ---- conflict copies

TEST_F(InterruptedSaves, ConflictCopiesGoBesideTheMemoUnderFreeNames) {
  put("a/메모.md", memo("원본"));
  // Eighty syllables of three UTF-8 bytes make 240 bytes, so the name with .md fits in 255 bytes
  // but has no room for the copy's suffix.
  const std::string long_stem = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "가";
    return s;
  }();
  put("a/" + long_stem + ".md", memo("긴 이름"));
  // Stamps are precise to the minute, and the minute may turn while the cases run. The content is
  // therefore accepted with this stamp or with the one taken after each call.
  const std::string stamp_before = memo::make_local_stamp(platform::now_ms())->text();

  struct Case {
    std::string path;
    std::string answer;
  };
  std::string cut;
  // 77 syllables are 231 bytes, the suffix 16 and .md 3, together 250. With 78 the name would be
  // 253, and a .tmp beside it 257, over the 255 bytes common file systems allow.
  for (int i = 0; i < 77; ++i) cut += "가";
  // The order matters: the second case gets "(2)" only because the first has already taken the
  // plain copy name.
  const std::vector<Case> cases = {
      {"a/메모.md", "a/메모 (충돌 사본).md"},
      {"a/메모.md", "a/메모 (충돌 사본) (2).md"},
      {"a\\메모.md", "a\\메모 (충돌 사본).md"},  // a memo at the top: "\" is part of its name
      {"a/" + long_stem + ".md", "a/" + cut + " (충돌 사본).md"},
      {"a/사라진 메모.md", "a/사라진 메모 (충돌 사본).md"},  // the memo itself need not exist
  };
  for (const auto& c : cases) {
    Reply r = call("save_conflict_copy", Json{{"path", c.path}, {"lines", {"편집기의 글", "둘째 줄"}}});
    ASSERT_TRUE(r.ok) << c.path << r.value.dump();
    EXPECT_EQ(r.value, c.answer);
    const std::string stamp_after = memo::make_local_stamp(platform::now_ms())->text();
    const std::string written = bytes_of(c.answer);
    EXPECT_TRUE(written == memo("편집기의 글\r\n둘째 줄", stamp_before) ||
                written == memo("편집기의 글\r\n둘째 줄", stamp_after))
        << written;
    EXPECT_TRUE(guarded(c.answer));
  }
  EXPECT_EQ(bytes_of("a/메모.md"), memo("원본"));
}

TEST_F(InterruptedSaves, ConflictCopiesAndRecreationRefuseBadInput) {
  put(".trash/m.md", memo("휴지통"));
  const auto before = snapshot();
  struct Case {
    std::string command;
    std::string path;
    std::vector<std::string> lines;
    const char* code;
    std::string detail;
  };
  // A copy into the missing folder zz is NOT_FOUND, whereas recreate_memo makes missing folders,
  // as the next test shows. That is why only the copy command has such a case.
  const std::vector<Case> cases = {
      {"save_conflict_copy", "a.txt", {"x"}, "INVALID_INPUT", "메모 파일이 아닙니다: a.txt"},
      {"save_conflict_copy", "m.md", {"x\ny"}, "INVALID_INPUT", "줄 안에 줄바꿈이 있습니다"},
      {"save_conflict_copy", ".trash/m.md", {"x"}, "INVALID_INPUT", "경로 형식이 잘못되었습니다: .trash/m.md"},
      {"save_conflict_copy", "zz/m.md", {"x"}, "NOT_FOUND", "폴더가 없습니다: zz/m.md"},
      {"save_conflict_copy", "../m.md", {"x"}, "INVALID_INPUT", "경로 형식이 잘못되었습니다: ../m.md"},
      {"recreate_memo", "a.txt", {"x"}, "INVALID_INPUT", "메모 파일이 아닙니다: a.txt"},
      {"recreate_memo", "m.md", {"x\ry"}, "INVALID_INPUT", "줄 안에 줄바꿈이 있습니다"},
      {"recreate_memo", ".trash/n.md", {"x"}, "INVALID_INPUT", "경로 형식이 잘못되었습니다: .trash/n.md"},
      {"recreate_memo", "a/.assets/n.md", {"x"}, "INVALID_INPUT", "경로 형식이 잘못되었습니다: a/.assets/n.md"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.command, Json{{"path", c.path}, {"lines", c.lines}});
    ASSERT_FALSE(r.ok) << c.command << " " << c.path;
    EXPECT_EQ(r.value["code"], c.code) << c.command << " " << c.path;
    EXPECT_EQ(r.value["detail"], c.detail) << c.command << " " << c.path;
  }
  EXPECT_EQ(snapshot(), before);
}

// ---- recreating

TEST_F(InterruptedSaves, RecreateWritesAVanishedMemoAndNothingElse) {
  put("there.md", memo("있음"));
  Reply r = call("recreate_memo", Json{{"path", "there.md"}, {"lines", {"덮어쓰면 안 됨"}}});
  ASSERT_TRUE(r.ok);
  // An existing memo is not an error: the command succeeds, answers false and leaves the file
  // alone.
  EXPECT_EQ(r.value, false);
  EXPECT_EQ(bytes_of("there.md"), memo("있음"));

  const std::string stamp_before = memo::make_local_stamp(platform::now_ms())->text();
  r = call("recreate_memo", Json{{"path", "x/y/m.md"}, {"lines", {"# 다시", "본문"}}});
  const std::string stamp_after = memo::make_local_stamp(platform::now_ms())->text();
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, true);
  const std::string written = bytes_of("x/y/m.md");
  EXPECT_TRUE(written == memo("# 다시\r\n본문", stamp_before) || written == memo("# 다시\r\n본문", stamp_after));
  EXPECT_TRUE(guarded("x/y/m.md"));
  // The folders made on the way are noted as the app's own too, not just the memo.
  EXPECT_TRUE(guarded("x/y"));

  // The leftover of the memo's interrupted save is not the recreation's to
  // remove.
  put("g.md.tmp", memo("남은 글"));
  r = call("recreate_memo", Json{{"path", "g.md"}, {"lines", {"새 글"}}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, true);
  EXPECT_EQ(bytes_of("g.md.tmp"), memo("남은 글"));
  // Only the start is compared, since the rest depends on the current time.
  EXPECT_TRUE(bytes_of("g.md").starts_with("새 글\r\n"));
  // What the recreation wrote is the app's own, and no more than that.
  EXPECT_TRUE(guarded("g.md"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // The full list shows that no .bak or other helper file stays behind at the top of the storage.
  EXPECT_EQ(names, (std::vector<std::string>{".vellox-storage", "g.md", "g.md.tmp", "there.md", "x"}));
}

}  // namespace
}  // namespace vellox
