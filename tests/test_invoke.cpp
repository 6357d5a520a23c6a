// The headless command runner, run as its own process the way scripts use it.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

using RunResult = testing::ProcessResult;

class InvokeTest : public ::testing::Test {
 protected:
  // Runs vellox-invoke with args, input on its standard input.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return testing::run_process(VELLOX_INVOKE_PATH, args, input);
  }

  testing::ScopedUserDirs dirs_;
};

TEST_F(InvokeTest, AnswersOneCommand) {
  RunResult r = run({"app_version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "\"1.1.0\"\n");
  EXPECT_EQ(r.err, "");

  // No named arguments: any payload, the byte form included, answers the same.
  for (const char* payload : {"{}", "[1,2]", "null", R"({"$bytes":"AAEC"})"}) {
    RunResult with = run({"app_version", payload});
    EXPECT_EQ(with.exit_code, 0) << payload;
    EXPECT_EQ(with.out, "\"1.1.0\"\n") << payload;
  }
}

TEST_F(InvokeTest, UnknownCommandsAnswerNotFoundAndExit2) {
  for (const std::string name : {"App_version", "app_version ", "app_versio"}) {
    RunResult r = run({name});
    EXPECT_EQ(r.exit_code, 2) << name;
    EXPECT_EQ(r.out, "\"Command " + name + " not found\"\n") << name;
  }
}

// An argument nested this deep overflowed the stack; read with the depth
// limit it is refused like any malformed argument.
std::string deeply_nested_argument() {
  const std::size_t levels = 60000;
  return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"y":1})";
}

TEST_F(InvokeTest, BadArgumentsAreRefusedOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    const char* err_part;
  };
  const Case cases[] = {
      {{"app_version", "{bad"}, "invalid JSON argument"},
      {{"app_version", deeply_nested_argument()}, "invalid JSON argument: recursion limit exceeded"},
      {{"create_folder", deeply_nested_argument()}, "invalid JSON argument: recursion limit exceeded"},
      {{"app_version", R"({"x":1e400})"}, "invalid JSON argument: [json.exception.out_of_range.406] number overflow"},
      {{"create_folder", R"({"parent":"","name":"a","n":-1e400})"}, "invalid JSON argument"},
      {{"app_version", R"({"$bytes":"AA*A"})"}, "invalid byte body"},
      {{}, "usage"},
      {{"app_version", "{}", "extra"}, "usage"},
      {{"--window"}, "--window needs a label"},
      {{"--script", "extra"}, "usage"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    const std::string where = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(r.exit_code, 2) << where;
    EXPECT_EQ(r.out, "") << where;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << where << ": " << r.err;
  }
}

TEST_F(InvokeTest, ScriptModeAnswersEachLineInOrder) {
  const std::string input =
      "app_version\n"
      "nope {\"a\":1}\n"
      "\n"
      "# a comment\n"
      "app_version {\"$bytes\":\"AAEC\"}\n"
      "  app_version   {}  \r\n"
      "Load_tree";  // the last line without a line end
  RunResult r = run({"--script"}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ok \"1.1.0\"\n"
            "err \"Command nope not found\"\n"
            "ok \"1.1.0\"\n"
            "ok \"1.1.0\"\n"
            "err \"Command Load_tree not found\"\n");
}

TEST_F(InvokeTest, ScriptModeReportsABadLineAndGoesOn) {
  RunResult r = run({"--window", "sticky-abc", "--script"}, "app_version\napp_version [1\napp_version\n");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "ok \"1.1.0\"\nok \"1.1.0\"\n");
  EXPECT_NE(r.err.find("line 2: invalid JSON argument"), std::string::npos) << r.err;

  const std::string hostile = "app_version " + deeply_nested_argument() + "\napp_version {\"x\":1e400}\napp_version\n";
  RunResult h = run({"--script"}, hostile);
  EXPECT_EQ(h.exit_code, 2);
  EXPECT_EQ(h.out, "ok \"1.1.0\"\n");
  EXPECT_NE(h.err.find("line 1: invalid JSON argument: recursion limit exceeded"), std::string::npos) << h.err;
  EXPECT_NE(h.err.find("line 2: invalid JSON argument: [json.exception.out_of_range.406]"), std::string::npos)
      << h.err;
}

// The setup lines reach the headless desktop: the calling window, and the
// answers of the next open dialogs.
TEST_F(InvokeTest, ScriptSetupLinesChooseTheWindowAndTheDialogAnswers) {
  const std::string image = (dirs_.home() / "a b.png").string();
  testing::write_bytes(image, "12345");
  const std::string input =
      "@window sticky-abc\n"
      "sticky_content\n"
      "@window main \n"
      "sticky_content\n"
      "@pick [\"" + image + "\"]\n"
      "@pick null\n"
      "pick_image_files\n"
      "pick_image_files\n"
      "pick_image_files\n";
  RunResult r = run({"--script"}, input);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The note's window has no note of that id; the main window is no note's.
  const std::string not_listed =
      R"(err {"code":"NOT_FOUND","detail":"스티커 목록에 없음: abc","message":"파일을 찾을 수 없습니다"})";
  const std::string not_a_note =
      R"(err {"code":"INVALID_INPUT","detail":"스티커 창이 아닙니다","message":"알 수 없는 오류가 발생했습니다"})";
  const std::string picked = "ok [{\"path\":\"" + image + "\",\"size\":5}]\n";
  EXPECT_EQ(r.out, not_listed + "\n" + not_a_note + "\n" + picked + "ok []\nok []\n");
}

TEST_F(InvokeTest, ScriptModeReportsABadSetupLineAndGoesOn) {
  const std::string input = "@window\n@window a b\n@pick 5\n@pick [1]\n@save [\n@save 2\n@open x\napp_version\n";
  RunResult r = run({"--script"}, input);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "ok \"1.1.0\"\n");
  for (const char* part : {"line 1: @window needs a label", "line 2: @window needs a label",
                           "line 3: @pick needs an array", "line 4: @pick needs an array", "line 5: @save: invalid JSON",
                           "line 6: @save needs a path", "line 7: unknown setup line @open"})
    EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
}

TEST_F(InvokeTest, EmptyScriptEndsAtOnce) {
  RunResult r = run({"--script"}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

// watch_storage starts the index's first scan of the storage on a thread of
// its own; a script that ends right after it makes the program exit while
// that scan still runs. The exit is clean every time (in the sanitizer
// build: with nothing reported), whatever step the scan has reached.
#ifdef __SANITIZE_ADDRESS__
// Each start is slower there, so the scan is the more surely still running
// at the exit, and every stale read is reported.
constexpr int kExitRuns = 5;
#else
constexpr int kExitRuns = 20;
#endif

TEST_F(InvokeTest, AScriptEndingWhileTheIndexScanRunsExitsCleanly) {
  const std::filesystem::path store = dirs_.home() / "store";
  for (int i = 0; i < 500; ++i)
    testing::write_bytes(store / ("f" + std::to_string(i % 10)) / ("m" + std::to_string(i) + ".md"),
                         "# 메모 " + std::to_string(i) + "\r\n본문\r\n");
  RunResult opened = run({"open_storage", R"({"path":")" + store.string() + R"(","createIfEmpty":true})"});
  ASSERT_EQ(opened.exit_code, 0) << opened.out << opened.err;
  for (int attempt = 1; attempt <= kExitRuns; ++attempt) {
    // A run that hangs at its exit fails too.
    RunResult r = testing::run_process(VELLOX_INVOKE_PATH, {"--script"}, "watch_storage {}\n", std::chrono::seconds(30));
    ASSERT_FALSE(r.timed_out) << "run " << attempt << " never ended\n" << r.err;
    ASSERT_EQ(r.exit_code, 0) << "run " << attempt << " did not exit cleanly (signal " << r.signal << ")\n" << r.err;
    // The index load's event may be printed before the answer (it comes
    // from the load's own thread): the answer is a line of its own.
    ASSERT_TRUE(r.out.rfind("ok ", 0) == 0 || r.out.find("\nok ") != std::string::npos)
        << "run " << attempt << ": " << r.out;
    ASSERT_EQ(r.err.find("Sanitizer"), std::string::npos) << "run " << attempt << ":\n" << r.err;
    ASSERT_EQ(r.err.find("runtime error"), std::string::npos) << "run " << attempt << ":\n" << r.err;
  }
}

}  // namespace
}  // namespace vellox
