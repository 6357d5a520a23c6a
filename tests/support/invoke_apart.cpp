#include "support/invoke_apart.h"

namespace vellox::testing {

ProcessResult invoke_apart(const std::string& invoke_path, const std::string& command, const Json& args,
                           const std::vector<std::string>& env, std::chrono::seconds limit) {
  std::vector<std::string> argv = env;
  argv.push_back(invoke_path);
  argv.push_back(command);
  argv.push_back(args.dump());
  return run_process("/usr/bin/env", argv, "", limit);
}

Json answer_of(const ProcessResult& r, std::chrono::seconds limit) {
  if (r.timed_out) return "no answer within " + std::to_string(limit.count()) + " s";
  if (r.exit_code != 0 && r.exit_code != 1) return "exit " + std::to_string(r.exit_code) + ": " + r.out + r.err;
  auto value = Json::parse(r.out, nullptr, false);
  return r.exit_code == 0 ? Json{{"ok", value}} : Json{{"err", value}};
}

}  // namespace vellox::testing
