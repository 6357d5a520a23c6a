// The trash from end to end through the headless command runner, one process
// per command as a script would run it: delete a memo and a folder, list,
// preview and search them, restore both (the memo's folder gone meanwhile),
// delete them again and empty the trash into a system trash of the test's
// own. Every answer is compared byte for byte.
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/scoped_env.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;

class TrashInvokeTest : public ::testing::Test {
 protected:
  TrashInvokeTest() : tz_("TZ", "KST-9") {}

  void SetUp() override {
    store_ = dirs_.home() / "메모 저장소";
    testing::write_bytes(store_ / "일기/노트.md", testing::memo_bytes({"# 노트", "사과를 샀다", "![](../.assets/a.png)"}));
    testing::write_bytes(store_ / "프로젝트/계획.md", testing::memo_bytes({"# 계획", "다음 주 회의"}));
    testing::write_bytes(store_ / "프로젝트/자료/메모.md", testing::memo_bytes({"# 메모"}));
    testing::write_bytes(store_ / "남은 메모.md", testing::memo_bytes({"# 남은 메모"}));
    Json args = {{"path", store_.string()}, {"createIfEmpty", true}};
    auto opened = run("open_storage", args.dump());
    ASSERT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  }

  testing::ProcessResult run(const std::string& command, const std::string& args = "") {
    std::vector<std::string> argv{command};
    if (!args.empty()) argv.push_back(args);
    return testing::run_process(VELLOX_INVOKE_PATH, argv);
  }
  // The answer of a command that must succeed, without its line end.
  std::string ok(const std::string& command, const Json& args = Json::object()) {
    auto r = run(command, args.dump());
    EXPECT_EQ(r.exit_code, 0) << command << " " << args.dump() << ": " << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("\n"));
    return r.out.substr(0, r.out.size() - (r.out.ends_with("\n") ? 1 : 0));
  }
  // The stamp of a bundle name answered as "entry", and its deletion time.
  static std::string stamp_of(const std::string& entry) { return entry.substr(7, 15); }
  static std::string deleted_at(const std::string& stamp) {
    return stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + "T" + stamp.substr(9, 2) + ":" +
           stamp.substr(11, 2) + ":" + stamp.substr(13, 2) + "+09:00";
  }
  std::string deleted(const std::string& path) {
    const std::string answer = ok("move_to_trash", {{"path", path}});
    const std::string entry = Json::parse(answer).at("entry");
    EXPECT_TRUE(std::regex_match(entry, std::regex(R"(\.trash/\d{8}-\d{6}_.+)"))) << entry;
    return entry;
  }
  fs::path system_trash() const { return dirs_.data() / "Trash"; }

  testing::ScopedUserDirs dirs_;
  fs::path store_;

 private:
  testing::ScopedEnv tz_;
};

TEST_F(TrashInvokeTest, DeleteListPreviewSearchRestoreAndEmpty) {
  // Deleting.
  const std::string memo = deleted("일기/노트.md");
  EXPECT_EQ(memo, ".trash/" + stamp_of(memo) + "_노트");
  const std::string folder_answer = ok("move_to_trash", {{"path", "프로젝트"}});
  const std::string folder = Json::parse(folder_answer).at("entry");
  EXPECT_EQ(folder_answer, R"({"type":"folder","originalPath":"프로젝트","entry":")" + folder + R"("})");
  EXPECT_EQ(folder, ".trash/" + stamp_of(folder) + "_프로젝트");

  // Listing: the folder was deleted last (or in the same second, and its
  // bundle name is the greater).
  EXPECT_EQ(ok("list_trash"),
            R"([{"entry":")" + folder + R"(","type":"folder","name":"프로젝트","originalPath":"프로젝트","deletedAt":")" +
                deleted_at(stamp_of(folder)) + R"(","folders":1,"memos":2},)" + R"({"entry":")" + memo +
                R"(","type":"memo","name":"노트","originalPath":"일기/노트.md","deletedAt":")" +
                deleted_at(stamp_of(memo)) + R"(","folders":0,"memos":0}])");

  // Previewing and searching.
  EXPECT_EQ(ok("read_trash_memo", {{"entry", memo}}), R"x(["# 노트","사과를 샀다","![](../.assets/a.png)"])x");
  EXPECT_EQ(ok("search_trash", {{"query", " 사과 "}}), R"([")" + memo + R"("])");
  EXPECT_EQ(ok("search_trash", {{"query", "회의"}}), R"([")" + folder + R"("])");
  EXPECT_EQ(ok("search_trash", {{"query", "자료"}}), R"([")" + folder + R"("])");
  EXPECT_EQ(ok("search_trash", {{"query", "없는 말"}}), "[]");

  // Restoring: the memo's folder is gone by now, so it comes back at the top
  // with its image link rebased.
  fs::remove(store_ / "일기");
  EXPECT_EQ(ok("restore_from_trash", {{"entry", memo}}), R"x({"type":"memo","path":"노트.md","movedToTop":true})x");
  EXPECT_EQ(ok("restore_from_trash", {{"entry", folder}}),
            R"x({"type":"folder","path":"프로젝트","movedToTop":false})x");
  EXPECT_EQ(testing::read_bytes(store_ / "노트.md"),
            testing::memo_bytes({"# 노트", "사과를 샀다", "![](.assets/a.png)"}));
  EXPECT_EQ(testing::read_bytes(store_ / "프로젝트/자료/메모.md"), testing::memo_bytes({"# 메모"}));
  EXPECT_EQ(ok("list_trash"), "[]");
  auto again = run("restore_from_trash", Json{{"entry", memo}}.dump());
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, R"({"code":"NOT_FOUND","detail":"복원할 항목이 없습니다: )" + memo +
                           R"(","message":"파일을 찾을 수 없습니다"})" + "\n");

  // Emptying into the test's own system trash.
  const std::string memo2 = deleted("노트.md");
  const std::string folder2 = deleted("프로젝트");
  EXPECT_EQ(ok("empty_trash"), R"({"emptied":2,"failed":[],"cleanedImages":0})");
  EXPECT_EQ(ok("list_trash"), "[]");
  EXPECT_FALSE(fs::exists(store_ / memo2));
  EXPECT_FALSE(fs::exists(store_ / folder2));
  std::vector<std::string> handed;
  for (const auto& e : fs::directory_iterator(system_trash() / "files")) handed.push_back(e.path().filename());
  std::sort(handed.begin(), handed.end());
  const std::string day = stamp_of(memo2).substr(0, 8);
  EXPECT_EQ(handed, (std::vector<std::string>{"Vellox_노트_" + day, "Vellox_프로젝트_" + day}));
  EXPECT_EQ(testing::read_bytes(system_trash() / "files" / ("Vellox_프로젝트_" + day) / "프로젝트/계획.md"),
            testing::memo_bytes({"# 계획", "다음 주 회의"}));
  EXPECT_TRUE(fs::exists(system_trash() / "info" / ("Vellox_노트_" + day + ".trashinfo")));
  EXPECT_EQ(testing::read_bytes(store_ / "남은 메모.md"), testing::memo_bytes({"# 남은 메모"}));
}

// The system trash only ever takes a bundle by a rename on its own file
// system: when the home trash lies on another one, the bundle stays.
TEST_F(TrashInvokeTest, AHomeTrashOnAnotherFileSystemTakesNothing) {
  struct stat shm {}, home {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dirs_.home().c_str(), &home) != 0 || shm.st_dev == home.st_dev)
    GTEST_SKIP() << "no second file system to try";
  char pattern[] = "/dev/shm/vellox-trash-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path elsewhere = pattern;
  testing::ScopedEnv data("XDG_DATA_HOME", elsewhere.string());

  const std::string memo = deleted("남은 메모.md");
  EXPECT_EQ(ok("empty_trash"), R"({"emptied":0,"failed":[")" + memo + R"("],"cleanedImages":0})");
  EXPECT_EQ(testing::read_bytes(store_ / memo / "남은 메모.md"), testing::memo_bytes({"# 남은 메모"}));
  EXPECT_FALSE(fs::exists(elsewhere / "Trash/files"));
  fs::remove_all(elsewhere);
}

}  // namespace
}  // namespace vellox
