#include "images/viewing.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>

#include "platform/bounded_read.h"
#include "platform/dirs.h"
#include "platform/file_io.h"

namespace vellox::images {

namespace fs = std::filesystem;

namespace {

constexpr platform::FileTimeMs kDayMs = 24LL * 60 * 60 * 1000;
// What sniff_image_kind looks at.
constexpr std::size_t kHeadBytes = 18;

StoreError io_failure(IoError e) { return StoreError{StoreError::Kind::Io, std::move(e)}; }

// Copies and leftovers of interrupted copies, once a day has passed since
// they were made; failures are passed over (the next copy tries again).
void remove_old_copies(const fs::path& folder, platform::FileTimeMs now) {
  auto listed = platform::list_dir_with_times(
      platform::outside, folder, [](std::string_view, platform::EntryType type) { return type == platform::EntryType::File; });
  if (!listed) return;
  for (const auto& entry : *listed) {
    if (entry.type != platform::EntryType::File || !entry.times) continue;
    const platform::FileTimeMs arrived = entry.times->arrived();
    if (arrived <= now && now - arrived >= kDayMs) (void)platform::remove_file(platform::outside, folder / entry.name);
  }
}

}  // namespace

std::optional<fs::path> viewing_folder() {
  auto cache = platform::cache_dir();
  if (!cache) return std::nullopt;
  return *cache / "Vellox" / "viewing";
}

Result<ViewingCopy, StoreError> copy_for_viewing(platform::Under under, const fs::path& image, const fs::path& folder,
                                                 platform::FileTimeMs now) {
  // A first look beneath the root, so that a file that is no image is not
  // copied at all.
  auto head = platform::read_file_prefix(under, image, kHeadBytes);
  if (!head) return err(io_failure(std::move(head).error()));
  if (!sniff_image_kind(*head)) return err(StoreError{});

  if (auto made = platform::create_dirs(platform::outside, folder); !made) return err(io_failure(std::move(made).error()));
  remove_old_copies(folder, now);

  // The copy is made from the file opened beneath the root (a plain file,
  // never a link at its own name), under a name of its own (the image's
  // name may already take all a file name's bytes).
  static std::atomic<std::uint64_t> counter{0};
  const fs::path temporary =
      folder / (".viewing-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp");
  if (auto copied = platform::copy_file_new(under, image, platform::outside, temporary); !copied)
    return err(io_failure(std::move(copied).error()));
  // What the viewer gets is judged on the copy itself: the file may have
  // changed since the first look.
  const auto discard = [&] { (void)platform::remove_file(platform::outside, temporary); };
  auto copied_head = platform::read_file_prefix(platform::outside, temporary, kHeadBytes);
  if (!copied_head) {
    discard();
    return err(io_failure(std::move(copied_head).error()));
  }
  const auto kind = sniff_image_kind(*copied_head);
  if (!kind) {
    discard();
    return err(StoreError{});
  }
  // Whole before the viewer can see it: renamed over an earlier copy.
  const fs::path target = folder / image.filename();
  if (auto replaced = platform::replace_file(platform::outside, temporary, target); !replaced) {
    discard();
    return err(io_failure(std::move(replaced).error()));
  }
  return ViewingCopy{target, *kind};
}

}  // namespace vellox::images
