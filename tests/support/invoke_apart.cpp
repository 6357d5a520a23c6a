/*
 * Runs a runner command as a separate process and turns its outcome into JSON. OtherCopy does so
 * on a thread, with a fault setting that holds the process at one operation; wait_until_held looks
 * for the .held file, and let_go writes the release file.
 */
#include "support/invoke_apart.h"

#include "support/temp_dir.h"

namespace vellox::testing {

ProcessResult invoke_apart(const std::string& invoke_path, const std::string& command, const Json& args,
                           const std::vector<std::string>& env, std::chrono::seconds limit) {
  // The env tool takes NAME=value arguments ahead of the program to run, so these must come first.
  std::vector<std::string> argv = env;
  argv.push_back(invoke_path);
  argv.push_back(command);
  argv.push_back(args.dump());
  return run_process("/usr/bin/env", argv, "", limit);
}

Json answer_of(const ProcessResult& r, std::chrono::seconds limit) {
  if (r.timed_out) return "no answer within " + std::to_string(limit.count()) + " s";
  if (r.exit_code != 0 && r.exit_code != 1) return "exit " + std::to_string(r.exit_code) + ": " + r.out + r.err;
  // Parsing does not throw here: malformed output becomes a discarded value.
  auto value = Json::parse(r.out, nullptr, false);
  return r.exit_code == 0 ? Json{{"ok", value}} : Json{{"err", value}};
}

OtherCopy::OtherCopy(const std::string& invoke_path, const std::filesystem::path& folder, const std::string& operation,
                     const std::string& command, Json args, std::vector<std::string> env)
    : release_(folder / ("release-" + operation)) {
  std::filesystem::create_directories(folder);
  env.push_back("VELLOX_FAULT=hold:" + operation + ":" + release_.string());
  thread_ = std::thread([this, invoke_path, command, args = std::move(args), env = std::move(env)] {
    result_ = invoke_apart(invoke_path, command, args, env, kNoAnswerAfter);
    done_ = true;
  });
}

OtherCopy::~OtherCopy() {
  // Released before the join, which would otherwise wait on a held process until its time limit.
  let_go();
  if (thread_.joinable()) thread_.join();
}

bool OtherCopy::wait_until_held() {
  const std::filesystem::path held = release_.string() + ".held";
  return wait_for([&] { return done_ || std::filesystem::exists(held); }) && !done_;
}

void OtherCopy::let_go() { write_bytes(release_, ""); }

ProcessResult OtherCopy::answer() {
  let_go();
  if (thread_.joinable()) thread_.join();
  return result_;
}

}  // namespace vellox::testing
