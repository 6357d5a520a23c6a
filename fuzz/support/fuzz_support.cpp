/*
 * Builds one throwaway home per process and, on request, a connected storage inside it. Both live
 * in function-local statics, so later calls share the first result. connected_storage() reaches
 * sandbox() itself, so a target may ask for either first. The setup steps tested here end in
 * check_failed, just as a broken promise does.
 */
#include "support/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "storage/config.h"
#include "storage/marker.h"

namespace vellox::fuzz {

namespace fs = std::filesystem;

void check_failed(const char* file, int line, const char* condition) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  // Handlers registered with atexit do not run on abort, so a failing run leaves its sandbox on
  // disk.
  std::abort();
}

namespace {

fs::path make_sandbox() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / "vellox-fuzz-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, so pattern holds the real folder
  // afterwards.
  if (!mkdtemp(pattern.data())) check_failed(__FILE__, __LINE__, "mkdtemp");
  const fs::path folder = pattern;
  for (const char* name : {"home", "config", "cache", "data"}) fs::create_directories(folder / name);
  setenv("HOME", (folder / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  return folder;
}

fs::path* made = nullptr;

void remove_sandbox() {
  std::error_code ec;
  if (made) fs::remove_all(*made, ec);
}

SandboxStorage make_connected_storage() {
  SandboxStorage s;
  // The sandbox first: it points the user folders into itself, and the
  // application data folder is found through them (else the configuration
  // would be the user's own).
  const fs::path& folder = sandbox();
  auto app_data = storage::app_data_dir();
  if (!app_data) check_failed(__FILE__, __LINE__, "app_data_dir");
  s.app_data = *app_data;
  s.root = folder / "home" / "memos";
  s.id = "fuzz-storage";
  fs::create_directories(s.root);
  fs::create_directories(s.app_data);
  if (!storage::create_storage_marker(platform::outside, s.root, s.id)) check_failed(__FILE__, __LINE__, "create_storage_marker");
  auto updated = storage::update_app_config(s.app_data, [&](storage::AppConfig& c) {
    c.current_storage = s.root;
    c.recent_storages = {{s.root, s.id}};
    return true;
  });
  if (!updated) check_failed(__FILE__, __LINE__, "update_app_config");
  return s;
}

}  // namespace

const fs::path& sandbox() {
  static const fs::path folder = [] {
    fs::path f = make_sandbox();
    // A heap copy that is never freed: the static path is destroyed before remove_sandbox runs,
    // because its destructor is registered after this handler.
    made = new fs::path(f);
    std::atexit(remove_sandbox);
    return f;
  }();
  return folder;
}

const SandboxStorage& connected_storage() {
  static const SandboxStorage s = make_connected_storage();
  return s;
}

void put_file(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream in a failed state, so this one test covers both as
  // well as the flush.
  if (!out.flush()) check_failed(__FILE__, __LINE__, "put_file");
}

}  // namespace vellox::fuzz
