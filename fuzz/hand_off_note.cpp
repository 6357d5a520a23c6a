// The hand-off note of an emptying (".trash/.handing-over"), which any
// program of the user's can write: any bytes give the bundles of a note or
// none, a note written reads back the same bytes; and planted in a trash
// that holds a real bundle, a bundle taken back out of the system trash and
// a link to a folder of the user's, settling it (as every run that holds
// the trash does) leaves the note's name free, goes nowhere through the
// link, loses no file, and gives no folder of the trash a name the trash
// cannot list.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <utility>
#include <string>
#include <system_error>

#include "platform/root_folder.h"
#include "support/fuzz_support.h"
#include "trash/bundle.h"
#include "trash/empty.h"
#include "trash/hand_off.h"

using namespace vellox;
namespace fs = std::filesystem;

namespace {

// Every entry below the folder: a link by its target, a folder by a mark, a
// file by its bytes; not entered through links.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    const auto status = it->symlink_status(ec);
    if (fs::is_symlink(status)) {
      out[rel] = "-> " + fs::read_symlink(it->path(), ec).string();
    } else if (fs::is_directory(status)) {
      out[rel] = "/";
    } else if (fs::is_regular_file(status)) {
      std::string bytes;
      if (FILE* f = std::fopen(it->path().c_str(), "rb")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
        std::fclose(f);
      }
      out[rel] = bytes;
    }
  }
  return out;
}

// The files by name and bytes wherever they lie, but the records (a settled
// bundle's says "emptied" no more) and the note with what was set aside. An
// image that ".assets" holds under the same name is the same image: the
// copy a bundle carried back goes, and it is counted once.
std::set<std::pair<std::string, std::string>> files(const fs::path& root) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& [rel, bytes] : tree(root)) {
    const std::string name = fs::path(rel).filename().string();
    if (bytes == "/" || bytes.starts_with("-> ") || name == "restore.json" || name.starts_with(".handing-over"))
      continue;
    out.emplace(name, bytes);
  }
  return out;
}

std::string record(const char* original, bool emptied) {
  return std::string(R"({"type":"memo","originalPath":")") + original + R"(","emptied":)" +
         (emptied ? "true" : "false") + "}";
}

void lay_out(const fs::path& root) {
  std::error_code ec;
  for (const char* name : {".trash", ".assets", "user"}) fs::remove_all(root / name, ec);
  fuzz::put_file(root / "user/memo.md", "# user");
  fuzz::put_file(root / "user/assets/a.png", "the user's own a.png");
  fuzz::put_file(root / ".assets/a.png", "another a.png");
  fuzz::put_file(root / ".trash/b/b.md", "# b");
  fuzz::put_file(root / ".trash/b/restore.json", record("b.md", false));
  fuzz::put_file(root / ".trash/r/r.md", "# r");
  fuzz::put_file(root / ".trash/r/restore.json", record("r.md", true));
  fuzz::put_file(root / ".trash/r/assets/a.png", "another a.png");
  fuzz::put_file(root / ".trash/r/assets/c.png", "c.png");
  fs::create_directory_symlink("../user", root / ".trash/l", ec);
  if (ec) fuzz::check_failed(__FILE__, __LINE__, "symlink");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const auto parsed = trash::parse_hand_off_note(bytes);
  if (parsed) {
    FUZZ_CHECK(!parsed->empty());
    for (const auto& hand_off : *parsed) {
      FUZZ_CHECK(trash::is_hand_off_name(hand_off.from));
      FUZZ_CHECK(trash::is_hand_off_name(hand_off.to));
    }
    FUZZ_CHECK(trash::serialize_hand_off_note(*parsed) == bytes);
    FUZZ_CHECK(trash::parse_hand_off_note(trash::serialize_hand_off_note(*parsed)) == parsed);
  }

  const fs::path root = fuzz::connected_storage().root;
  lay_out(root);
  fuzz::put_file(root / ".trash/.handing-over", bytes);
  const auto user_before = tree(root / "user");
  const auto files_before = files(root);

  auto folder = platform::RootFolder::open(root);
  FUZZ_CHECK(folder.ok());
  {
    trash::TrashHold hold(**folder, root, false);
    FUZZ_CHECK(hold.held());
  }
  struct stat st {};
  FUZZ_CHECK(::lstat((root / ".trash/.handing-over").c_str(), &st) != 0);
  FUZZ_CHECK(tree(root / "user") == user_before);
  FUZZ_CHECK(fs::is_symlink(root / ".trash/l"));
  FUZZ_CHECK(files(root) == files_before);
  std::error_code ec;
  for (auto it = fs::directory_iterator(root / ".trash", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && !it->is_symlink(ec) && !name.starts_with(".")) FUZZ_CHECK(trash::is_bundle_name(name));
  }
  return 0;
}
