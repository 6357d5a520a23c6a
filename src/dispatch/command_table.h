#pragma once
// The table of commands: each name with its parameters in declaration order,
// the way it runs, and its work. Areas add their commands with sync,
// async_whole or async_resolver:
//
//   table.sync("open_storage",
//              [](std::string path, bool create) -> AppResult<Json> { ... },
//              arg::text("path"), arg::flag("createIfEmpty"));
//
// The work receives the decoded parameters in the same order. It returns an
// AppResult<T> (the error answered as the error record), a Result<T,
// std::string> or Result<T, Json> (the error answered as that value), a plain
// value, or nothing (answered as null). T is anything that converts to Json,
// or RawJson: JSON text the work wrote itself, answered as it stands.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "dispatch/args.h"

namespace vellox {

enum class ExecKind {
  Sync,           // on the calling (main) thread, answered before dispatch returns
  AsyncWhole,     // a task that owns the whole invoke and decodes there
  AsyncResolver,  // a task that owns only the resolver; reads nothing of the call
};

namespace command_detail {

// A descriptor that takes its value from the call itself (a named argument,
// the raw body or the calling window) rather than from the app.
template <class D>
constexpr bool reads_the_call =
    requires(const D& d) { d.key; } || std::is_same_v<D, arg::RawBody> || std::is_same_v<D, arg::Window>;

}  // namespace command_detail

struct Answer {
  Answer() = default;
  Answer(bool ok_, Json value_) : ok(ok_), value(std::move(value_)) {}
  Answer(bool ok_, RawJson raw_) : ok(ok_), raw(std::move(raw_)) {}

  bool ok = true;
  Json value;                  // the answer, unless raw holds it
  std::optional<RawJson> raw;  // ready JSON text, handed on as it stands
};

struct CommandEntry {
  std::string name;
  ExecKind kind = ExecKind::Sync;
  // The keys of the named arguments it reads from the payload, in order; or
  // a raw body taken as it came. (Shared state, the app and the window are
  // not read from the payload.)
  std::vector<std::string> argument_keys;
  bool raw_body = false;
  // Writes into the storage: taken from the command manifest when the
  // command is added (host/command_manifest.h); the dispatcher runs such a
  // command inside the WritingScope (dispatch/writing_scope.h).
  bool writes = false;
  // Works on the connected storage: one of its parameters is the storage
  // (a parameter type that says so with a member takes_the_storage).
  bool takes_storage = false;
  // A synchronous command that only sets or reads the app's memory: it is
  // answered at once where it is dispatched, also where the others run on
  // the command lane (CommandTable::sync_in_memory).
  bool in_memory = false;
  // Decodes the parameters and runs the work. Called on the main thread for
  // synchronous commands, on a worker thread for asynchronous ones; may be
  // called concurrently.
  std::function<Answer(const Invoke&, const AppHandle&)> run;
  // Decodes the parameters as run does, without the work: the text a
  // failure would answer, or none. What reads an invoke's arguments can so
  // be tried on any call without a command acting on it.
  std::function<std::optional<std::string>(const Invoke&, const AppHandle&)> check_args;
};

namespace command_detail {

template <class R>
struct ResultTraits : std::false_type {};
template <class T, class E>
struct ResultTraits<Result<T, E>> : std::true_type {
  using value_type = T;
  using error_type = E;
};

inline Json error_value(const AppError& e) { return app_error_to_json(e); }
inline Json error_value(const std::string& e) { return Json(e); }
inline Json error_value(const Json& e) { return e; }

inline Answer ok_answer(RawJson raw) { return Answer{true, std::move(raw)}; }
template <class T>
Answer ok_answer(T&& value) {
  return Answer{true, Json(std::forward<T>(value))};
}

template <class R>
Answer to_answer(R&& r) {
  using D = std::decay_t<R>;
  if constexpr (ResultTraits<D>::value) {
    if (!r.ok()) return Answer{false, error_value(r.error())};
    if constexpr (std::is_void_v<typename ResultTraits<D>::value_type>) {
      return Answer{true, Json(nullptr)};
    } else {
      return ok_answer(std::move(r).value());
    }
  } else {
    return ok_answer(std::forward<R>(r));
  }
}

template <class F, class... A>
Answer call_work(const F& fn, A&&... args) {
  using R = std::invoke_result_t<const F&, A...>;
  if constexpr (std::is_void_v<R>) {
    std::invoke(fn, std::forward<A>(args)...);
    return Answer{true, Json(nullptr)};
  } else {
    return to_answer(std::invoke(fn, std::forward<A>(args)...));
  }
}

// A failure is the value the page receives: the text of a malformed
// argument, or an error record (a descriptor whose value may be missing,
// such as the connected storage, answers the record the command would).
template <class D>
bool decode_one(const D& desc, const DecodeContext& ctx, std::optional<typename D::type>& slot, Json& failure) {
  auto decoded = desc.decode(ctx);
  if (!decoded) {
    failure = Json(std::move(decoded).error());
    return false;
  }
  slot.emplace(std::move(decoded).value());
  return true;
}

// Decodes in declaration order and stops at the first failure.
template <class... P, class... V, size_t... I>
bool decode_all(const std::tuple<P...>& descs, const DecodeContext& ctx, std::tuple<V...>& values, Json& failure,
                std::index_sequence<I...>) {
  return (decode_one(std::get<I>(descs), ctx, std::get<I>(values), failure) && ...);
}

template <class... P>
std::function<std::optional<std::string>(const Invoke&, const AppHandle&)> make_checker(std::string name,
                                                                                         std::tuple<P...> descs) {
  return [name = std::move(name), descs = std::move(descs)](const Invoke& invoke,
                                                            const AppHandle& app) -> std::optional<std::string> {
    const DecodeContext ctx{invoke, app, name};
    std::tuple<std::optional<typename P::type>...> values;
    Json failure;
    if (!decode_all(descs, ctx, values, failure, std::index_sequence_for<P...>{}))
      return failure.is_string() ? failure.get<std::string>() : failure.dump();
    return std::nullopt;
  };
}

template <class F, class... P>
std::function<Answer(const Invoke&, const AppHandle&)> make_runner(std::string name, F fn, std::tuple<P...> descs) {
  static_assert(std::is_invocable_v<const F&, typename P::type...>,
                "the work must take the decoded parameters in declaration order");
  return [name = std::move(name), fn = std::move(fn), descs = std::move(descs)](
             const Invoke& invoke, const AppHandle& app) -> Answer {
    const DecodeContext ctx{invoke, app, name};
    std::tuple<std::optional<typename P::type>...> values;
    Json failure;
    if (!decode_all(descs, ctx, values, failure, std::index_sequence_for<P...>{}))
      return Answer{false, std::move(failure)};
    return std::apply([&fn](auto&... v) { return call_work(fn, std::move(*v)...); }, values);
  };
}

// What the page sends for the parameters: their keys, or the raw body.
template <class... P>
CommandEntry describe_params(const std::tuple<P...>& descs) {
  CommandEntry entry;
  std::apply(
      [&entry](const auto&... desc) {
        [[maybe_unused]] auto one = [&entry](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (requires { d.key; })
            entry.argument_keys.push_back(d.key);
          else if constexpr (std::is_same_v<D, arg::RawBody>)
            entry.raw_body = true;
          if constexpr (requires { D::takes_the_storage; }) entry.takes_storage = true;
        };
        (one(desc), ...);
      },
      descs);
  return entry;
}

}  // namespace command_detail

class CommandTable {
 public:
  template <class F, class... P>
  void sync(std::string name, F fn, P... params) {
    add_with(ExecKind::Sync, std::move(name), std::move(fn), std::tuple<P...>(std::move(params)...));
  }

  // A synchronous command that touches no file and no window, only the
  // app's memory: it stays on the thread that dispatches it (the window's)
  // where the others go to the command lane, and is answered at once. What
  // it sets (the close guard, the cancel of a backup) must hold the moment
  // the page sends it, not once the commands sent before it have run.
  template <class F, class... P>
  void sync_in_memory(std::string name, F fn, P... params) {
    const std::string key = name;
    sync(std::move(name), std::move(fn), std::move(params)...);
    entries_.find(key)->second.in_memory = true;
  }

  template <class F, class... P>
  void async_whole(std::string name, F fn, P... params) {
    add_with(ExecKind::AsyncWhole, std::move(name), std::move(fn), std::tuple<P...>(std::move(params)...));
  }

  // The task gets only the resolver: the payload is never looked at. fn
  // takes the parameters that come from the app (its state, the storage),
  // decoded on the worker like async_whole's.
  template <class F, class... P>
  void async_resolver(std::string name, F fn, P... params) {
    static_assert((!command_detail::reads_the_call<P> && ...),
                  "a resolver-only command reads nothing of the call: no named argument, body or window");
    add_with(ExecKind::AsyncResolver, std::move(name), std::move(fn), std::tuple<P...>(std::move(params)...));
  }

  // Exact, byte-for-byte match; null for any other name.
  const CommandEntry* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string> names() const;
  size_t size() const { return entries_.size(); }

 private:
  template <class F, class... P>
  void add_with(ExecKind kind, std::string name, F fn, std::tuple<P...> descs) {
    CommandEntry entry = command_detail::describe_params(descs);
    entry.name = name;
    entry.kind = kind;
    entry.check_args = command_detail::make_checker(name, descs);
    entry.run = command_detail::make_runner(std::move(name), std::move(fn), std::move(descs));
    add(std::move(entry));
  }
  // A name registered twice is a programming error: std::logic_error.
  void add(CommandEntry entry);

  std::map<std::string, CommandEntry, std::less<>> entries_;
};

}  // namespace vellox
