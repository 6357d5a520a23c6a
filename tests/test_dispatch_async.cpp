// Asynchronous commands: answers that come after dispatch returns, on the
// main thread; calls that run together; the blocking pool and its errors.
#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "dispatch/dispatcher.h"
#include "json/write.h"
#include "platform/thread_pool.h"
#include "support/dispatcher_fixture.h"

namespace vellox {
namespace {

using testing::DispatcherTest;
using testing::Outcome;

TEST_F(DispatcherTest, AsyncCommandAnswersAfterDispatchReturnsOnTheMainThread) {
  Outcome out;
  ASSERT_TRUE(dispatcher->dispatch_command(make_invoke("search_memos", Json{{"query", "메모"}}, out)));
  // The task waits at the gate, so it cannot have answered yet.
  host->run_until_idle();
  EXPECT_EQ(out.answers, 0);
  gate.open();
  // The answer is delivered on the main thread, so this thread has to keep running the host's loop
  // until it is in. The 60 seconds only bound a hang.
  ASSERT_TRUE(host->run_until([&] { return out.answers > 0; }, std::chrono::seconds(60)));
  // Draining once more gives a second answer the chance to arrive, so the count of exactly 1 below
  // also rules out duplicates.
  host->run_until_idle();
  EXPECT_EQ(out.answers, 1);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value, Json("메모"));
  EXPECT_EQ(out.answer_thread, std::this_thread::get_id());
  EXPECT_NE(worker_thread.load(), std::this_thread::get_id());
}

TEST_F(DispatcherTest, AsyncDecodingErrorsAreAnsweredFromTheTask) {
  // call_json comes back with the answer already in, so the gate is opened first: nobody could
  // open it during the call.
  gate.open();
  Outcome out = call_json("search_memos", R"({"query":1})");
  // Arguments of this command are decoded inside its task, so even a bad payload is answered only
  // after dispatch has returned.
  EXPECT_FALSE(out.answered_in_dispatch);
  EXPECT_EQ(out.answers, 1);
  EXPECT_EQ(out.value,
            Json("invalid args `query` for command `search_memos`: invalid type: integer `1`, expected a string"));
  EXPECT_EQ(out.answer_thread, std::this_thread::get_id());
}

TEST_F(DispatcherTest, TwoCallsOfOneAsyncCommandRunTogetherAndEachGetsItsAnswer) {
  Outcome a, b;
  ASSERT_TRUE(dispatcher->dispatch_command(make_invoke("pin_both", Json{{"path", "a.md"}}, a)));
  ASSERT_TRUE(dispatcher->dispatch_command(make_invoke("pin_both", Json{{"path", "b.md"}}, b)));
  ASSERT_TRUE(host->run_until([&] { return a.answers > 0 && b.answers > 0; }, std::chrono::seconds(60)));
  host->run_until_idle();
  EXPECT_EQ(a.answers, 1);
  EXPECT_EQ(b.answers, 1);
  // Each answer must carry the path of its own call, which would show swapped resolvers, and both
  // calls must report the overlap, not just the later one.
  EXPECT_EQ(a.value, Json::parse(R"({"path":"a.md","together":true})"));
  EXPECT_EQ(b.value, Json::parse(R"({"path":"b.md","together":true})"));
}

TEST_F(DispatcherTest, AnExceptionInBlockingWorkAnswersTheIoError) {
  Outcome out = call(std::string("empty_trash"), Payload(Bytes{1, 2, 3}));
  EXPECT_EQ(out.answers, 1);
  EXPECT_FALSE(out.ok);
  // Comparing the dumped text checks the key order along with the values.
  EXPECT_EQ(json::dump(out.value),
            R"({"code":"IO","detail":"disk on fire","message":"파일 작업 중 오류가 발생했습니다"})");
}

TEST_F(DispatcherTest, BlockingWorkRunsOnItsOwnPoolAndKeepsItsErrors) {
  Outcome stats = call_json("storage_stats", "{}");
  EXPECT_EQ(stats.value, Json::parse(R"({"blocking":true,"other_thread":true})"));

  // The work's own code has to survive the trip back from the pool: DISK_FULL here, not the
  // general IO that the exception in empty_trash ends as.
  Outcome full = call_json("backup_check", "{}");
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.value["code"], "DISK_FULL");

  // The payload is a bare JSON string, not an object, and the command still succeeds.
  Outcome plain = call_json("daily_image_cleanup", "\"anything\"");
  EXPECT_TRUE(plain.ok);
  EXPECT_EQ(plain.value, Json(7));
}

TEST_F(DispatcherTest, AResolverOnlyCommandGetsTheAppsValuesOnTheWorkerAndIgnoresThePayload) {
  for (const char* payload : {"{}", R"({"count":41})", "\"anything\""}) {
    Outcome out = call_json("check_missing_images", payload);
    EXPECT_FALSE(out.answered_in_dispatch) << payload;
    EXPECT_TRUE(out.ok) << payload;
    EXPECT_EQ(out.value["window"], true) << payload;
    EXPECT_NE(worker_thread.load(), std::this_thread::get_id()) << payload;
  }
  // Each of the three calls adds one to the app's Counter. Had the 41 in the second payload been
  // used, the total would not be 3.
  EXPECT_EQ(state->try_get<testing::Counter>()->value, 3);

  // A value the app lacks is answered from the task, and the work never runs.
  Outcome missing = call(std::string("restore_missing_images"), Payload(Bytes{1, 2, 3}));
  EXPECT_FALSE(missing.answered_in_dispatch);
  EXPECT_EQ(missing.answers, 1);
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, Json("state `index` of command `restore_missing_images` was never registered"));
  EXPECT_EQ(work_runs, 0);
}

TEST_F(DispatcherTest, AtTheEndRunningTasksAreAskedToStopAndWaitedForAndLaterTasksAreRefused) {
  Outcome gated, stopping;
  // One task knows nothing of stopping and waits at the gate, which opens
  // from the main thread; the other waits on the blocking pool for the stop.
  ASSERT_TRUE(dispatcher->dispatch_command(make_invoke("search_memos", Json{{"query", "메모"}}, gated)));
  ASSERT_TRUE(dispatcher->dispatch_command(make_invoke("backup_start", Json::object(), stopping)));
  // Opening the gate is queued for the main thread, not done here. finish_tasks must therefore
  // keep running main-thread work while it waits; if it merely blocked, the gated task would never
  // get past the gate.
  host->post_main([&] { gate.open(); });
  dispatcher->finish_tasks();
  // Delivers answers that may still be queued for the main thread once the tasks themselves have
  // ended.
  host->run_until_idle();
  EXPECT_EQ(gated.answers, 1);
  EXPECT_EQ(gated.value, Json("메모"));
  EXPECT_EQ(stopping.answers, 1);
  // The stop request has to reach the work on the blocking pool, not only the task that waits for
  // it.
  EXPECT_EQ(stopping.value, Json::parse(R"({"stopped":true,"blocking":true})"));

  // A task is refused from now on, at once and without running.
  Outcome late = call_json("check_missing_images", "{}");
  EXPECT_TRUE(late.answered_in_dispatch);
  EXPECT_EQ(late.answers, 1);
  EXPECT_FALSE(late.ok);
  EXPECT_EQ(json::dump(late.value),
            R"({"code":"IO","detail":"프로그램을 끝내는 중이라 실행하지 않았습니다","message":"파일 작업 중 오류가 발생했습니다"})");
  // A run of check_missing_images would have raised the counter to 1.
  EXPECT_EQ(state->try_get<testing::Counter>()->value, 0);
  // A synchronous command still runs: it ends before its call returns.
  Outcome info = call_json("memo_info", R"({"path":"a.md"})");
  EXPECT_TRUE(info.ok);
  // A thread outside every task is never asked to stop.
  EXPECT_FALSE(task_stop_token().stop_requested());
}

TEST(RuntimeTest, AShutDownPoolRunsWhatItHoldsThenTakesNothingAndItsThreadsAreJoined) {
  platform::ThreadPool pool("test-pool", 1);
  testing::Gate gate;
  // The jobs hold gate and ran by reference, and both are destroyed before the pool, which was
  // declared first. Shutting the pool down inside the test ends the jobs while both still exist.
  std::atomic<int> ran{0};
  pool.submit([&] {
    gate.wait();
    ++ran;
  });
  pool.submit([&] { ++ran; });  // queued behind the first
  // This must come before shut_down, which joins the thread: the first job would otherwise wait at
  // the gate while this thread waits for the job.
  gate.open();
  pool.shut_down();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(pool.thread_count(), 0u);
  // Refusal is an exception to the submitter, and ran staying at 2 shows that the refused job was
  // not kept for later.
  EXPECT_THROW(pool.submit([&] { ++ran; }), std::system_error);
  EXPECT_EQ(ran, 2);

  Runtime runtime(2);
  runtime.shut_down();
  EXPECT_THROW(runtime.spawn([] {}), std::system_error);
}

TEST(RunBlockingTest, ValuesPassThroughAndNestedCallsRunInPlace) {
  auto value = run_blocking([] { return 41 + 1; });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42);

  auto nested = run_blocking([] {
    const auto outer = std::this_thread::get_id();
    // The inner call runs on the thread that makes it, so it needs no second pool thread and
    // cannot be stuck waiting for a free one.
    auto inner = run_blocking([] { return std::this_thread::get_id(); });
    return inner.ok() && *inner == outer;
  });
  ASSERT_TRUE(nested.ok());
  EXPECT_TRUE(*nested);

  int side = 0;
  // Work without a value gives Result<void, AppError>. The write to side can be read right after,
  // because run_blocking returns only when the work has ended.
  Result<void, AppError> done = run_blocking([&] { side = 5; });
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(side, 5);

  // An int is not a std::exception and has no text of its own, hence the fixed detail. The return
  // type is spelled out because a lambda without a return statement would be deduced as void.
  auto thrown = run_blocking([]() -> int { throw 17; });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error(), AppError::of(ErrorCode::Io, std::string("unknown exception")));
}

}  // namespace
}  // namespace vellox
