#include "support/storage_fixture.h"

#include <chrono>
#include <optional>

#include "dispatch/invoke.h"

namespace vellox::testing {

namespace fs = std::filesystem;

StorageFixture::StorageFixture(bool connect_now) : host_(std::make_shared<HeadlessHost>()) {
  // Resolved, so that paths the commands answer compare equal to ours even
  // where the temporary folder lies behind a link.
  root_ = fs::canonical(dirs_.home()) / "store";
  fs::create_directories(root_);
  host_->add_window("main");
  context_ = build_app_context(host_);
  if (connect_now) {
    CommandReply opened = connect();
    if (!opened.ok) throw std::runtime_error("open_storage failed: " + answer_text(opened.value));
  }
}

StorageFixture::~StorageFixture() {
  // Asynchronous work that still posts to the main thread finishes here,
  // while the host is alive.
  host_->run_until_idle();
}

bool StorageFixture::has_command(const std::string& name) const { return context_->commands->contains(name); }

CommandReply StorageFixture::call(const std::string& command, Json args) {
  auto reply = std::make_shared<std::optional<CommandReply>>();
  Invoke invoke;
  invoke.command = command;
  invoke.payload = std::move(args);
  invoke.window = "main";
  invoke.resolver = [reply](bool ok, Json value) { reply->emplace(CommandReply{ok, std::move(value)}); };
  if (!context_->dispatcher.dispatch_command(std::move(invoke)))
    return CommandReply{false, Json(command_not_found_text(command))};
  host_->run_until([&] { return reply->has_value(); }, std::chrono::minutes(2));
  if (!reply->has_value()) return CommandReply{false, Json("no answer from " + command)};
  return std::move(**reply);
}

CommandReply StorageFixture::connect(bool create_if_empty) {
  return call("open_storage", Json{{"path", root_.native()}, {"createIfEmpty", create_if_empty}});
}

void StorageFixture::put(const std::string& rel, const std::string& bytes) const { write_bytes(root_ / rel, bytes); }

std::string StorageFixture::bytes_of(const std::string& rel) const { return read_bytes(root_ / rel); }

bool StorageFixture::exists(const std::string& rel) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(root_ / rel, ec));
}

std::map<std::string, std::string> StorageFixture::snapshot() const {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root_).generic_string();
    if (it->is_symlink(ec)) {
      out[rel + "@"] = fs::read_symlink(it->path(), ec).string();
    } else if (it->is_directory(ec)) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_bytes(it->path());
    }
  }
  return out;
}

std::string memo_bytes(const std::initializer_list<std::string>& lines, const std::string& stamp) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  out += "<!-- vellox created: " + stamp + " -->\r\n";
  return out;
}

}  // namespace vellox::testing
