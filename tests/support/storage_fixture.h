#pragma once
// A storage connected through the commands, as a page would have it: the
// user folders point into a fresh temporary folder, an empty storage folder
// "store" inside it is opened with open_storage, and every call goes through
// the dispatcher of a full app context around a headless host.
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "error.h"
#include "lib/context.h"
#include "shell/headless_host.h"
#include "support/temp_dir.h"

namespace vellox::testing {

struct CommandReply {
  bool ok = false;
  Json value;
};

class StorageFixture {
 public:
  // connect: open the storage at once (with createIfEmpty); otherwise the
  // folder exists but nothing is connected yet.
  explicit StorageFixture(bool connect = true);
  ~StorageFixture();
  StorageFixture(const StorageFixture&) = delete;
  StorageFixture& operator=(const StorageFixture&) = delete;

  // The storage folder, links resolved.
  const std::filesystem::path& root() const { return root_; }
  const ScopedUserDirs& user_dirs() const { return dirs_; }
  AppContext& context() { return *context_; }
  HeadlessHost& host() { return *host_; }

  bool has_command(const std::string& name) const;
  // Dispatches and, for an asynchronous command, serves the main thread
  // until the answer came. An unknown command answers not ok with the
  // dispatcher's "not found" text.
  CommandReply call(const std::string& command, Json args = Json::object());
  // open_storage on the storage folder; the reply's value is the outcome.
  CommandReply connect(bool create_if_empty = true);

  // Files by storage-relative path, with '/' separators.
  void put(const std::string& rel, const std::string& bytes) const;
  std::string bytes_of(const std::string& rel) const;
  bool exists(const std::string& rel) const;

  // Everything below the root, links not followed: a file maps to its
  // bytes, a folder "<rel>/" to "", a link "<rel>@" to its target.
  std::map<std::string, std::string> snapshot() const;

 private:
  ScopedUserDirs dirs_;
  std::filesystem::path root_;
  std::shared_ptr<HeadlessHost> host_;
  std::unique_ptr<AppContext> context_;
};

// A memo as the app writes it: the lines with CR LF after each, then the
// created-stamp line.
std::string memo_bytes(const std::initializer_list<std::string>& lines, const std::string& stamp = "2024-03-05 09:41");

}  // namespace vellox::testing
