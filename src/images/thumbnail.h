#pragma once
// Preview thumbnails: an image whose displayed width exceeds 1600 pixels is
// previewed through a copy 1600 pixels wide, stored as lossless WebP in a
// per-storage cache folder outside the storage and made on the first
// request; narrower and animated images are previewed as they are. At most
// two copies are built at once in the whole process.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "images/raster.h"

namespace vellox::images {

inline constexpr std::uint32_t kThumbnailWidth = 1600;

// <cache>/Vellox/cache/<storage id>/thumbs; none without a cache folder or
// for an id that is not one plain folder name (it comes from an editable
// file).
std::optional<std::filesystem::path> thumbnail_cache_folder(std::string_view storage_id);

// The stem of the name followed by "_1600.webp"; none when the stem is
// empty or holds '.', '/', ':' or '\'. Touches no file.
std::optional<std::filesystem::path> thumbnail_path(const std::filesystem::path& cache_folder,
                                                    std::string_view image_name);

struct Preview {
  enum class Kind { Thumbnail, FullSize, Unsupported } kind = Kind::Unsupported;
  std::filesystem::path thumbnail;  // Thumbnail: the copy in the cache
  // The bytes to answer with, where they were read or made on the way: the
  // image's own (FullSize) or the copy just built (Thumbnail). None when the
  // answer reads them itself: a copy cached before, an image that could not
  // be read here.
  std::optional<std::string> bytes;
};

// Where the preview's image comes from: its bytes, read beneath the
// storage's root (platform::Under), so that a link leading out of the
// storage never lends its target's bytes to a preview.
using ReadImage = std::function<IoResult<std::string>()>;

// The preview of the image of ".assets" named image_name. Its bytes are
// taken from read_image, at most once and only when no copy is cached yet;
// the image is never opened again by its path here. A copy built is written
// into the cache folder (the app's own, outside the storage). May wait for a
// build slot.
Preview resolve_preview(std::string_view image_name, const ReadImage& read_image,
                        const std::filesystem::path& cache_folder);

// The rotation and mirroring that the EXIF orientation (1-8) prescribes.
Raster orient_upright(Raster raster, int orientation);

// Height of the thumbnail of an upright w x h image, halves rounded up.
std::uint64_t thumbnail_height(std::uint64_t w, std::uint64_t h);

// Resamples the upright image to 1600 pixels wide (Catmull-Rom) as 8-bit
// RGB, or RGBA when it has alpha, and encodes it as lossless WebP.
Result<std::string, std::string> make_thumbnail(const Raster& upright);

// Crash-safe: a temporary file of its own beside the target, renamed over
// it. Creates the folder and its missing parents. The target lies in the
// app's cache, outside every storage.
IoResult<void> write_thumbnail_file(const std::filesystem::path& target, std::string_view bytes);

// Resampling alone, for make_thumbnail and its tests: to width x height,
// 8 bits a sample, grey widened to RGB.
Raster resample_catmull_rom(const Raster& source, std::uint32_t width, std::uint32_t height);

// Build slots in use right now (0-2), for tests.
int thumbnail_builds_running();

}  // namespace vellox::images
