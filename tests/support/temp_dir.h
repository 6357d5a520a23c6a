#pragma once
// Temporary folders for tests, and the XDG/HOME folders pointed inside one.
#include <filesystem>
#include <string>

namespace vellox::testing {

// A fresh folder under the system temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Points HOME and XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_HOME,
// XDG_DOCUMENTS_DIR at folders inside a fresh temporary folder for the life
// of the object, and restores them afterwards.
class ScopedUserDirs {
 public:
  ScopedUserDirs();
  ~ScopedUserDirs();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path config() const { return dir_.path() / ".config"; }
  std::filesystem::path cache() const { return dir_.path() / ".cache"; }
  std::filesystem::path data() const { return dir_.path() / ".local/share"; }

 private:
  TempDir dir_;
  struct Saved;
  Saved* saved_;
};

// Whole file as bytes; empty when missing.
std::string read_bytes(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p, const std::string& bytes);

}  // namespace vellox::testing
