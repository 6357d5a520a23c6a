#include "dispatch/dispatcher.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "dispatch/writing_scope.h"
#include "platform/bounded_look.h"

namespace vellox {

namespace {

constexpr std::string_view kEndingText = "프로그램을 끝내는 중이라 실행하지 않았습니다";

// A command that throws instead of returning its error still answers, so the
// page's call never hangs: the IO error with the exception's text.
Answer run_guarded(const CommandEntry& entry, const Invoke& invoke, const AppHandle& app) {
  // Whatever the command looks at on volumes other than its storage's own
  // (a storage looked for, a recent one), it waits for within one bound in
  // all, on this thread.
  platform::OtherVolumesWait other_volumes;
  try {
    if (!entry.writes) return entry.run(invoke, app);
    // A writing command never runs unguarded: without the scope it is
    // refused rather than left to write past the gate.
    auto scope = app.try_state<WritingScope>();
    if (!scope) throw std::logic_error("no writing scope for a command that writes into the storage");
    return scope->run(entry, [&] { return entry.run(invoke, app); });
  } catch (...) {
    AppError e = detail::blocking_failure(std::current_exception());
    std::fprintf(stderr, "[명령] %s: %s\n", entry.name.c_str(), e.detail ? e.detail->c_str() : "");
    return Answer{false, app_error_to_json(e)};
  }
}

void resolve(const Resolver& resolver, Answer& answer) {
  if (answer.raw)
    resolver(answer.ok, std::move(*answer.raw));
  else
    resolver(answer.ok, std::move(answer.value));
}

}  // namespace

void deliver_answer(Host& host, Resolver resolver, Answer answer) {
  if (!resolver) return;
  if (host.on_main_thread()) {
    resolve(resolver, answer);
    return;
  }
  host.post_main([resolver = std::move(resolver), answer = std::move(answer)]() mutable { resolve(resolver, answer); });
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, AppHandle app, Runtime* runtime)
    : table_(std::move(table)), app_(std::move(app)), runtime_(runtime) {
  if (!table_) throw std::invalid_argument("Dispatcher needs a command table");
}

bool Dispatcher::dispatch_command(Invoke&& invoke) {
  const CommandEntry* entry = table_->find(invoke.command);
  if (!entry) return false;

  Invoke call = std::move(invoke);
  Runtime& runtime = runtime_ ? *runtime_ : Runtime::shared();

  switch (entry->kind) {
    case ExecKind::Sync: {
      if (lane_ && !entry->in_memory) {
        // The job holds its own copies of the table, the app and the call:
        // one given up may return after the dispatcher is gone.
        Resolver resolver = std::move(call.resolver);
        call.resolver = nullptr;
        LaneJob job;
        job.run = [table = table_, entry, app = app_, call = std::move(call)] { return run_guarded(*entry, call, app); };
        job.answer = [app = app_, resolver](Answer answer) mutable {
          deliver_answer(app.host(), std::move(resolver), std::move(answer));
        };
        if (!lane_->push(std::move(job)))
          deliver_answer(app_.host(), std::move(resolver),
                         Answer{false, app_error_to_json(AppError::of(ErrorCode::Io, std::string(kEndingText)))});
        return true;
      }
      Answer answer = run_guarded(*entry, call, app_);
      deliver_answer(app_.host(), std::move(call.resolver), std::move(answer));
      return true;
    }
    case ExecKind::AsyncWhole:
    case ExecKind::AsyncResolver: {
      // A resolver-only task keeps nothing of the call but the resolver; the
      // payload is released here.
      Resolver resolver = std::move(call.resolver);
      Invoke task_invoke;
      if (entry->kind == ExecKind::AsyncWhole) task_invoke = std::move(call);
      task_invoke.command = entry->name;
      task_invoke.resolver = nullptr;

      // The resolver travels in a shared slot so that a task the runtime
      // could not start can still be answered here.
      auto slot = std::make_shared<Resolver>(std::move(resolver));
      try {
        const bool started =
            tasks_.spawn(runtime, [table = table_, entry, app = app_, task_invoke = std::move(task_invoke), slot]() {
              Answer answer = run_guarded(*entry, task_invoke, app);
              deliver_answer(app.host(), std::move(*slot), std::move(answer));
            });
        if (!started)
          deliver_answer(app_.host(), std::move(*slot),
                         Answer{false, app_error_to_json(AppError::of(ErrorCode::Io, std::string(kEndingText)))});
      } catch (const std::exception& e) {
        deliver_answer(app_.host(), std::move(*slot),
                       Answer{false, app_error_to_json(AppError::of(ErrorCode::Io, std::string(e.what())))});
      }
      return true;
    }
  }
  return true;
}

void Dispatcher::run_sync_commands_on_lane() {
  if (!lane_) lane_ = std::make_shared<CommandLane>();
}

void Dispatcher::finish_tasks() {
  tasks_.close();
  if (lane_) lane_->close(Answer{false, app_error_to_json(AppError::of(ErrorCode::Io, std::string(kEndingText)))});
  const auto idle = [this] { return tasks_.idle() && (!lane_ || lane_->idle()); };
  Host& host = app_.host();
  if (!host.on_main_thread()) {
    tasks_.wait_idle();
    // The lane gives up a command within its bound: its own thread ends
    // once none runs.
    if (lane_) lane_->finish();
    return;
  }
  while (!idle()) host.pump_until(idle, std::chrono::minutes(1));
  if (lane_) lane_->finish();
}

}  // namespace vellox
