#include "images/viewing.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bounded_read.h"
#include "platform/dirs.h"
#include "platform/file_io.h"
#include "text/unicode.h"

namespace vellox::images {

namespace fs = std::filesystem;

namespace {

// What sniff_image_kind looks at.
constexpr std::size_t kHeadBytes = 18;
constexpr std::size_t kNameMax = 255;
// The names on the way from the cache folder to the viewing folder.
const std::vector<std::string>& folder_names() {
  static const std::vector<std::string> names{"Vellox", "viewing"};
  return names;
}
constexpr std::string_view kTemporaryPrefix = ".viewing-";
constexpr std::string_view kTemporarySuffix = ".tmp";

StoreError io_failure(IoError e) { return StoreError{StoreError::Kind::Io, std::move(e)}; }

bool has_image_extension(std::string_view name) {
  static constexpr std::string_view kExtensions[] = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](std::string_view extension) {
    return name.size() > extension.size() && text::ends_with_ascii_ci(name, extension);
  });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ".viewing-<process>-<count>.tmp": a copy being made, or one cut short.
bool is_temporary_name(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  const std::string_view middle =
      name.substr(kTemporaryPrefix.size(), name.size() - kTemporaryPrefix.size() - kTemporarySuffix.size());
  const auto dash = middle.find('-');
  return dash != std::string_view::npos && all_digits(middle.substr(0, dash)) && all_digits(middle.substr(dash + 1));
}

// A name the app gives its copies: the only names it ever removes there.
bool is_copy_name(std::string_view name) { return has_image_extension(name) || is_temporary_name(name); }

std::string copy_name(std::string_view image_name, ImageKind kind) {
  if (has_image_extension(image_name)) return std::string(image_name);
  const std::string extension = "." + std::string(stored_extension(kind));
  return std::string(text::utf8_prefix(image_name, kNameMax - extension.size())) + extension;
}

// The app's cache folder may be the user's own link (a cache moved to a
// larger disk, which the thumbnails and the index cache follow too); the
// viewing folder below it never is.
IoResult<std::shared_ptr<const platform::RootFolder>> open_folder(const fs::path& cache,
                                                                  platform::RootFolder::Own how) {
  return platform::RootFolder::open_own(cache, folder_names(), how,
                                        platform::RootFolder::First::UsersLinkFollowed);
}

// The entry of that name when it is a plain file with the name of a copy;
// anything else (a folder, a link, a file the app did not name) stays.
void remove_copy(const platform::RootFolder& folder, const std::string& name) {
  if (!is_copy_name(name)) return;
  const fs::path path = folder.path() / name;
  auto st = platform::stat_path(folder, path, /*follow_links=*/false);
  if (!st || st->type != platform::EntryType::File) return;
  (void)platform::remove_file(folder, path);
}

void remove_copies(const std::vector<ViewingCopies::Made>& copies) {
  std::optional<fs::path> opened_cache;
  std::shared_ptr<const platform::RootFolder> folder;
  for (const auto& copy : copies) {
    if (opened_cache != copy.cache) {
      opened_cache = copy.cache;
      auto opened = open_folder(copy.cache, platform::RootFolder::Own::Existing);
      folder = opened ? std::move(opened).value() : nullptr;
    }
    if (folder) remove_copy(*folder, copy.name);
  }
}

}  // namespace

std::vector<ViewingCopies::Made> ViewingCopies::add(Made copy) {
  std::lock_guard lock(mutex_);
  std::erase_if(made_, [&](const Made& m) { return m.cache == copy.cache && m.name == copy.name; });
  made_.push_back(std::move(copy));
  std::uint64_t bytes = 0;
  for (const auto& m : made_) bytes += m.bytes;
  std::vector<Made> beyond;
  std::size_t first_kept = 0;
  while (made_.size() - first_kept > 1 && (made_.size() - first_kept > bounds_.copies || bytes > bounds_.bytes)) {
    bytes -= made_[first_kept].bytes;
    beyond.push_back(std::move(made_[first_kept]));
    ++first_kept;
  }
  made_.erase(made_.begin(), made_.begin() + static_cast<std::ptrdiff_t>(first_kept));
  return beyond;
}

std::vector<ViewingCopies::Made> ViewingCopies::take_all() {
  std::lock_guard lock(mutex_);
  return std::exchange(made_, {});
}

bool ViewingCopies::holds(const fs::path& cache, const std::string& name) const {
  std::lock_guard lock(mutex_);
  return std::any_of(made_.begin(), made_.end(), [&](const Made& m) { return m.cache == cache && m.name == name; });
}

Result<ViewingCopy, StoreError> copy_for_viewing(platform::Under under, const fs::path& image, const fs::path& cache,
                                                 ViewingCopies& run) {
  // A first look beneath the root, so that a file that is no image is not
  // copied at all.
  auto head = platform::read_file_prefix(under, image, kHeadBytes);
  if (!head) return err(io_failure(std::move(head).error()));
  if (!sniff_image_kind(*head)) return err(StoreError{});

  // The cache folder is the user's, wherever its path leads; below it,
  // the app's folders are reached as open_folder says.
  if (auto made = platform::create_dirs(platform::outside, cache); !made)
    return err(io_failure(std::move(made).error()));
  auto opened = open_folder(cache, platform::RootFolder::Own::Made);
  if (!opened) return err(io_failure(std::move(opened).error()));
  const platform::RootFolder& folder = **opened;
  const fs::path& here = folder.path();

  // The copy is made from the file opened beneath the root (a plain file,
  // never a link at its own name), under a name of its own (the image's
  // name may already take all a file name's bytes).
  static std::atomic<std::uint64_t> counter{0};
  const fs::path temporary = here / (std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" +
                                     std::to_string(counter++) + std::string(kTemporarySuffix));
  if (auto copied = platform::copy_file_new(under, image, folder, temporary); !copied)
    return err(io_failure(std::move(copied).error()));
  // What the viewer gets is judged on the copy itself: the file may have
  // changed since the first look.
  const auto discard = [&] { (void)platform::remove_file(folder, temporary); };
  auto copied_head = platform::read_file_prefix(folder, temporary, kHeadBytes);
  if (!copied_head) {
    discard();
    return err(io_failure(std::move(copied_head).error()));
  }
  const auto kind = sniff_image_kind(*copied_head);
  if (!kind) {
    discard();
    return err(StoreError{});
  }
  auto st = platform::stat_path(folder, temporary, /*follow_links=*/false);
  const std::uint64_t bytes = st ? st->size : 0;
  // Whole before the viewer can see it: renamed over an earlier copy.
  const std::string name = copy_name(image.filename().native(), *kind);
  if (auto replaced = platform::replace_file(folder, temporary, here / name); !replaced) {
    discard();
    return err(io_failure(std::move(replaced).error()));
  }
  // The older copies beyond the bounds: their viewers have long read them.
  for (const auto& beyond : run.add({cache, name, bytes})) {
    if (beyond.cache == cache)
      remove_copy(folder, beyond.name);
    else
      remove_copies({beyond});
  }
  return ViewingCopy{here / name, *kind};
}

void remove_earlier_viewing_copies(const ViewingCopies& run) {
  auto cache = platform::cache_dir();
  if (!cache) return;
  auto opened = open_folder(*cache, platform::RootFolder::Own::Existing);
  if (!opened) return;
  const platform::RootFolder& folder = **opened;
  auto listed = platform::list_dir(folder, folder.path());
  if (!listed) return;
  for (const auto& entry : *listed)
    if (!run.holds(*cache, entry.name)) remove_copy(folder, entry.name);
}

void remove_viewing_copies_of_run(ViewingCopies& run) { remove_copies(run.take_all()); }

}  // namespace vellox::images
