#include "support/temp_dir.h"

#include <sys/mount.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/mounts.h"

namespace vellox::testing {

namespace {

// The mount points at path or below it, the last mounted first (one
// mounted over another, or inside it, comes before it); none when the
// mount table cannot be read (it always holds the root's).
std::optional<std::vector<std::string>> mounts_at_or_below(const std::filesystem::path& path) {
  const auto table = platform::parse_mount_table(platform::read_mount_table());
  if (table.empty()) return std::nullopt;
  const std::string top = path.native();
  std::vector<std::string> points;
  for (const auto& m : table)
    if (m.point == top || m.point.starts_with(top + "/")) points.push_back(m.point);
  std::reverse(points.begin(), points.end());
  return points;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vellox-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A drive a test left mounted in the folder (it failed before taking it
  // away) is taken away first, lazily: the test has ended, and whatever
  // still has a file open there keeps it until it closes. The folder is
  // removed only once nothing is mounted in it, never through a drive.
  std::error_code canonical_ec;
  std::filesystem::path top = std::filesystem::weakly_canonical(path_, canonical_ec);
  if (canonical_ec || top.empty()) top = path_;
  auto mounted = mounts_at_or_below(top);
  if (mounted && !mounted->empty()) {
    for (const auto& point : *mounted) ::umount2(point.c_str(), MNT_DETACH);
    mounted = mounts_at_or_below(top);
  }
  if (!mounted || !mounted->empty()) {
    std::fprintf(stderr, "%s is left in place: %s\n", path_.c_str(),
                 mounted ? (mounted->front() + " is mounted in it still").c_str() : "the mount table cannot be read");
    return;
  }
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

struct ScopedUserDirs::Saved {
  std::map<std::string, std::optional<std::string>> values;
};

namespace {
const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR"};
}

ScopedUserDirs::ScopedUserDirs() : saved_(new Saved) {
  for (const char* v : kVars) {
    const char* old = std::getenv(v);
    saved_->values[v] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::filesystem::create_directories(config());
  std::filesystem::create_directories(cache());
  std::filesystem::create_directories(data());
  std::filesystem::create_directories(home() / "Documents");
  setenv("HOME", home().c_str(), 1);
  setenv("XDG_CONFIG_HOME", config().c_str(), 1);
  setenv("XDG_CACHE_HOME", cache().c_str(), 1);
  setenv("XDG_DATA_HOME", data().c_str(), 1);
  setenv("XDG_DOCUMENTS_DIR", (home() / "Documents").c_str(), 1);
}

ScopedUserDirs::~ScopedUserDirs() {
  for (auto& [k, v] : saved_->values) {
    if (v) setenv(k.c_str(), v->c_str(), 1);
    else unsetenv(k.c_str());
  }
  delete saved_;
}

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vellox::testing
