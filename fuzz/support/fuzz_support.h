#pragma once
// What the fuzz targets share: the check that stops a run when a reader
// breaks a promise, and a private folder that stands in for the home and
// the application folders, with a connected storage in it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// Aborts with the place and the condition, so that the fuzzer keeps the
// input and the replay fails on it.
#define FUZZ_CHECK(cond)                                                     \
  do {                                                                       \
    if (!(cond)) ::vellox::fuzz::check_failed(__FILE__, __LINE__, #cond);    \
  } while (0)

namespace vellox::fuzz {

[[noreturn]] void check_failed(const char* file, int line, const char* condition);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of this process (under TMPDIR) set as HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and XDG_DATA_HOME, made on the first call and removed when
// the process exits.
const std::filesystem::path& sandbox();

struct SandboxStorage {
  std::filesystem::path app_data;  // the application data folder
  std::filesystem::path root;      // the storage folder, with its marker
  std::string id;
};

// A storage inside the sandbox that the configuration names as connected.
const SandboxStorage& connected_storage();

// Writes a file, creating its folders; aborts when it cannot.
void put_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace vellox::fuzz
