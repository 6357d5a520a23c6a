// vellox-invoke: answers commands as a page would receive them, without a
// display. It builds the same context as the app (same user folders, same
// shared state, same command table) around a headless host.
//
//   vellox-invoke [--window LABEL] <command> [<json>]
//     The answer's JSON text on stdout; exit 0 for a result, 1 for an error
//     value, 2 for an unknown command or a bad argument. Events go to stderr.
//
//   vellox-invoke [--window LABEL] --script
//     Reads lines "<command> [<json>]" from stdin and answers them in order,
//     one line each: "ok <json>" or "err <json>"; every event as
//     "event <name> <target> <payload>" when it is emitted. Blank lines and
//     lines starting with '#' are skipped. Lines starting with '@' set up
//     the headless desktop instead of calling:
//       @window LABEL   later lines call as that window (opened when missing)
//       @pick <json>    the next open dialog answers these paths (null:
//                       the user cancelled)
//       @save <json>    the next save dialog answers this path (null:
//                       cancelled)
//
// A JSON argument {"$bytes": "<base64>"} is sent as a raw byte body, as the
// pages send binary data.
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/context.h"
#include "dispatch/invoke.h"
#include "dispatch/runtime.h"
#include "host/headless_host.h"
#include "json/parse.h"
#include "json/write.h"

namespace {

using namespace vellox;

constexpr auto kNoLimit = std::chrono::hours(24 * 365);

void usage(std::FILE* out) {
  std::fputs(
      "usage: vellox-invoke [--window LABEL] <command> [<json>]\n"
      "       vellox-invoke [--window LABEL] --script   (lines \"<command> [<json>]\" on stdin)\n",
      out);
}

void print_line(std::FILE* out, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

std::string event_line(const RecordedEvent& e) {
  return "event " + e.name + " " + e.target + " " + json::dump(e.payload);
}

// The payload of a JSON argument, or the reason it is not one.
Result<Payload, std::string> parse_argument(const std::string& text) {
  auto value = json::parse(text);
  if (!value) return err("invalid JSON argument: " + value.error());
  auto payload = payload_from_transport(std::move(value).value());
  if (!payload) return err("invalid byte body: " + payload.error());
  return std::move(payload).value();
}

struct Runner {
  std::shared_ptr<HeadlessHost> host;
  std::unique_ptr<AppContext> context;
  std::string window;

  explicit Runner(std::string window_label) : host(std::make_shared<HeadlessHost>()), window(std::move(window_label)) {
    host->add_window("main");
    if (window != "main") host->add_window(window);
    context = build_app_context(host);
  }

  // The answer as the page gets it: its JSON text, handed over as text so
  // that an answer a command wrote as text is printed exactly as written.
  struct TextAnswer {
    bool ok = false;
    std::string text;
  };

  // Dispatches one call and waits for its answer; nullopt for an unknown
  // command.
  std::optional<TextAnswer> call(const std::string& command, Payload payload) {
    auto answer = std::make_shared<std::optional<TextAnswer>>();
    Invoke invoke;
    invoke.command = command;
    invoke.payload = std::move(payload);
    invoke.window = window;
    invoke.resolver = Resolver::as_text(
        [answer](bool ok, std::string text) { answer->emplace(TextAnswer{ok, std::move(text)}); });
    if (!context->dispatcher.dispatch_command(std::move(invoke))) return std::nullopt;
    host->run_until([&] { return answer->has_value(); }, kNoLimit);
    return std::move(*answer);
  }
};

int run_single(const std::string& window, const std::string& command, const std::optional<std::string>& json) {
  Payload payload = Json::object();
  if (json) {
    auto parsed = parse_argument(*json);
    if (!parsed) {
      std::fprintf(stderr, "vellox-invoke: %s\n", parsed.error().c_str());
      return 2;
    }
    payload = std::move(parsed).value();
  }
  Runner runner(window);
  runner.host->set_event_listener([](const RecordedEvent& e) { print_line(stderr, event_line(e)); });
  auto answer = runner.call(command, std::move(payload));
  if (!answer) {
    print_line(stdout, json::dump(Json(command_not_found_text(command))));
    return 2;
  }
  print_line(stdout, answer->text);
  runner.host->run_until_idle();
  return answer->ok ? 0 : 1;
}

// Applies a setup line ("@window", "@pick", "@save"); the reason when it is
// none of them or its value does not fit.
Result<void, std::string> apply_directive(Runner& runner, const std::string& name, const std::string& rest) {
  if (name == "@window") {
    const std::string label = rest.substr(0, rest.find_last_not_of(" \t") + 1);
    if (label.empty() || label.find_first_of(" \t") != std::string::npos) return err(std::string("@window needs a label"));
    if (!runner.host->window_exists(label)) runner.host->add_window(label);
    runner.window = label;
    return {};
  }
  if (name != "@pick" && name != "@save") return err("unknown setup line " + name);
  auto value = json::parse(rest);
  if (!value) return err(name + ": invalid JSON: " + value.error());
  if (name == "@pick") {
    if (value->is_null()) {
      runner.host->queue_dialog_answer(std::optional<std::vector<std::string>>());
      return {};
    }
    std::vector<std::string> paths;
    if (!value->is_array()) return err(std::string("@pick needs an array of paths or null"));
    for (const auto& path : *value) {
      if (!path.is_string()) return err(std::string("@pick needs an array of paths or null"));
      paths.push_back(path.get<std::string>());
    }
    runner.host->queue_dialog_answer(std::optional<std::vector<std::string>>(std::move(paths)));
    return {};
  }
  if (value->is_null()) {
    runner.host->queue_save_answer(std::optional<std::string>());
    return {};
  }
  if (!value->is_string()) return err(std::string("@save needs a path or null"));
  runner.host->queue_save_answer(std::optional<std::string>(value->get<std::string>()));
  return {};
}

int run_script(const std::string& window) {
  Runner runner(window);
  runner.host->set_event_listener([](const RecordedEvent& e) { print_line(stdout, event_line(e)); });
  bool bad_line = false;
  std::string line;
  size_t line_no = 0;
  while (std::getline(std::cin, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const auto end = line.find_first_of(" \t", start);
    const std::string command = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string rest = end == std::string::npos ? std::string() : line.substr(end);
    const auto json_start = rest.find_first_not_of(" \t");
    rest = json_start == std::string::npos ? std::string() : rest.substr(json_start);

    if (command[0] == '@') {
      if (auto applied = apply_directive(runner, command, rest); !applied) {
        std::fprintf(stderr, "vellox-invoke: line %zu: %s\n", line_no, applied.error().c_str());
        bad_line = true;
      }
      continue;
    }

    Payload payload = Json::object();
    if (!rest.empty()) {
      auto parsed = parse_argument(rest);
      if (!parsed) {
        std::fprintf(stderr, "vellox-invoke: line %zu: %s\n", line_no, parsed.error().c_str());
        bad_line = true;
        continue;
      }
      payload = std::move(parsed).value();
    }
    auto answer = runner.call(command, std::move(payload));
    if (!answer) {
      print_line(stdout, "err " + json::dump(Json(command_not_found_text(command))));
      continue;
    }
    print_line(stdout, (answer->ok ? "ok " : "err ") + answer->text);
  }
  // Events handed over by tasks that finished with the last answer.
  runner.host->run_until_idle();
  return bad_line ? 2 : 0;
}

int run_invoke(int argc, char** argv) {
  std::string window = "main";
  int i = 1;
  while (i < argc) {
    const std::string a = argv[i];
    if (a == "--window") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fputs("vellox-invoke: --window needs a label\n", stderr);
        return 2;
      }
      window = argv[i + 1];
      i += 2;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      break;
    }
  }
  if (i >= argc) {
    usage(stderr);
    return 2;
  }
  const std::string first = argv[i];
  if (first == "--script") {
    if (i + 1 != argc) {
      usage(stderr);
      return 2;
    }
    return run_script(window);
  }
  if (argc - i > 2) {
    usage(stderr);
    return 2;
  }
  std::optional<std::string> json;
  if (argc - i == 2) json = argv[i + 1];
  return run_single(window, first, json);
}

}  // namespace

int main(int argc, char** argv) {
  const int code = run_invoke(argc, argv);
  // The app context has ended with the run, its tasks with it; what the
  // pools still hold ends here, before anything static goes away.
  vellox::Runtime::shut_down_shared();
  return code;
}
