/*
 * Turns an image into the answer for a preview request: a cached copy, the image's own bytes, or a
 * refusal. A request first looks for the cached copy, and only a miss takes a build slot, reads
 * and probes the image, and decodes it if a copy is worth making. The pixels then go through
 * turning upright, resampling and WebP encoding, and the result is renamed into the cache before
 * it is reported. The slot count is process-wide state behind one mutex; the resampling steps work
 * on their arguments alone.
 */
#include "images/thumbnail.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "images/codecs.h"
#include "images/kind.h"
#include "platform/dirs.h"
#include "platform/fs.h"

namespace vellox::images {

namespace fs = std::filesystem;

namespace {

// WebP cannot hold a taller picture.
constexpr std::uint64_t kWebPMaxDimension = 16383;

// A copy in the cache (outside every storage).
bool is_plain_file(const fs::path& path) {
  auto st = platform::stat_path(platform::outside, path, /*follow_links=*/true);
  return st && st->type == platform::EntryType::File;
}

// ---- build slots ----

struct Slots {
  // Guards running; cv is signalled each time a build ends.
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
};

// Never destroyed: a preview may still be built on a blocking thread while
// the process exits.
Slots& slots() {
  static Slots* const s = new Slots();
  return *s;
}

class BuildSlot {
 public:
  // Blocks until fewer than two builds run. The count is tested and raised under one lock, so two
  // waiters cannot both take the last slot.
  BuildSlot() {
    std::unique_lock lock(slots().mutex);
    slots().cv.wait(lock, [] { return slots().running < 2; });
    ++slots().running;
  }
  // Gives the slot back on every way out of the scope, early returns included. The lock is
  // released before the notify, so the woken thread need not wait for it; one wake is enough
  // because one slot came free.
  ~BuildSlot() {
    {
      std::lock_guard lock(slots().mutex);
      if (slots().running > 0) --slots().running;
    }
    slots().cv.notify_one();
  }
  BuildSlot(const BuildSlot&) = delete;
  BuildSlot& operator=(const BuildSlot&) = delete;
};

// ---- resampling ----

double catmull_rom(double x) {
  // The pieces meet without a jump: the value is 1 at 0, and 0 at 1 and at 2. Between 1 and 2 it
  // is negative, which keeps edges sharp but lets results leave the 0-255 range.
  const double a = std::fabs(x);
  if (a < 1) return (9 * a * a * a - 15 * a * a + 6) / 6;
  if (a < 2) return (-3 * a * a * a + 15 * a * a - 24 * a + 12) / 6;
  return 0;
}

// For each output position, the source positions and their weights; edges
// repeat the border pixel.
struct Taps {
  // Both lists are flat: output position o owns the per_output items from o * per_output on.
  std::size_t per_output = 0;
  std::vector<std::uint32_t> index;
  std::vector<float> weight;
};

// Both sizes must be at least 1. Shrinking 3200 to 1600 gives scale 2, support 4 and 9 taps;
// output 0 has its centre at 1.0 and looks at sources -3 to 5, of which -3 to -1 are clamped to 0.
Taps make_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = double(in) / out;
  const double stretch = std::max(scale, 1.0);  // widen the filter when shrinking
  const double support = 2 * stretch;
  Taps taps;
  taps.per_output = static_cast<std::size_t>(std::ceil(support * 2)) + 1;
  taps.index.assign(taps.per_output * out, 0);
  taps.weight.assign(taps.per_output * out, 0.0f);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double center = (o + 0.5) * scale;
    const auto first = static_cast<std::int64_t>(std::floor(center - support));
    // Dividing by the sum makes the weights of one output add up to 1, so an area of one colour
    // keeps its brightness wherever the samples fall.
    double sum = 0;
    std::vector<double> w(taps.per_output, 0.0);
    for (std::size_t k = 0; k < taps.per_output; ++k) {
      const std::int64_t i = first + static_cast<std::int64_t>(k);
      w[k] = catmull_rom((i + 0.5 - center) / stretch);
      sum += w[k];
      taps.index[o * taps.per_output + k] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, in - 1));
    }
    for (std::size_t k = 0; k < taps.per_output; ++k)
      taps.weight[o * taps.per_output + k] = static_cast<float>(sum != 0 ? w[k] / sum : 0);
  }
  return taps;
}

// One source row as floats on the 0-255 scale, colour multiplied by alpha
// so that transparent pixels lend no colour to their neighbours.
void load_row(const Raster& src, std::uint32_t y, std::vector<float>& out) {
  const std::size_t n = std::size_t(src.width) * src.channels;
  out.resize(n);
  if (src.depth == 16) {
    const auto* p = reinterpret_cast<const std::uint16_t*>(src.data.data() + src.row_bytes() * y);
    // 65535 / 257 is exactly 255, so both depths share one scale from here on.
    for (std::size_t i = 0; i < n; ++i) out[i] = p[i] / 257.0f;
  } else {
    const std::uint8_t* p = src.data.data() + src.row_bytes() * y;
    for (std::size_t i = 0; i < n; ++i) out[i] = p[i];
  }
  if (src.has_alpha()) {
    const std::size_t c = src.channels;
    for (std::size_t i = 0; i < n; i += c) {
      const float a = out[i + c - 1] / 255.0f;
      // Alpha is the last channel and stays as it is; the resampler divides it out again at the
      // end.
      for (std::size_t k = 0; k + 1 < c; ++k) out[i + k] *= a;
    }
  }
}

// The clamp is needed because the filter's negative weights can push a value below 0 or above 255.
// Rounding comes first, so 254.6 becomes 255.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Raster resample_catmull_rom(const Raster& src, std::uint32_t width, std::uint32_t height) {
  const std::size_t c = src.channels;
  const Taps across = make_taps(src.width, width);
  const Taps down = make_taps(src.height, height);

  // Across first, every source row; then down, one output row at a time.
  std::vector<float> narrow(std::size_t(src.height) * width * c);
  std::vector<float> row;
  for (std::uint32_t y = 0; y < src.height; ++y) {
    load_row(src, y, row);
    float* out = narrow.data() + std::size_t(y) * width * c;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t* idx = &across.index[x * across.per_output];
      const float* w = &across.weight[x * across.per_output];
      for (std::size_t ch = 0; ch < c; ++ch) {
        float acc = 0;
        for (std::size_t k = 0; k < across.per_output; ++k) acc += w[k] * row[idx[k] * c + ch];
        out[x * c + ch] = acc;
      }
    }
  }

  Raster dst;
  dst.width = width;
  dst.height = height;
  dst.depth = 8;
  dst.channels = src.has_alpha() ? 4 : 3;
  dst.data.resize(dst.row_bytes() * height);
  std::vector<float> acc(std::size_t(width) * c);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (std::size_t k = 0; k < down.per_output; ++k) {
      const float w = down.weight[y * down.per_output + k];
      // The tap count is rounded up, so some taps fall outside the filter and weigh nothing.
      if (w == 0) continue;
      const float* line = narrow.data() + std::size_t(down.index[y * down.per_output + k]) * width * c;
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * line[i];
    }
    std::uint8_t* out = dst.data.data() + dst.row_bytes() * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      const float* p = &acc[x * c];
      float alpha = src.has_alpha() ? std::clamp(p[c - 1], 0.0f, 255.0f) : 255.0f;
      // Undoes the multiplication in load_row: colour 200 at alpha 51 was carried as 40, and 40 *
      // 255 / 51 is 200 again. Where alpha is 0 the colour becomes black, without a division by
      // zero.
      const float unmultiply = alpha > 0 ? 255.0f / alpha : 0.0f;
      float rgb[3];
      // One or two channels mean grey, with or without alpha.
      if (c <= 2) {
        rgb[0] = rgb[1] = rgb[2] = p[0];
      } else {
        rgb[0] = p[0], rgb[1] = p[1], rgb[2] = p[2];
      }
      std::uint8_t* o = out + std::size_t(x) * dst.channels;
      for (int k = 0; k < 3; ++k) o[k] = to_byte(src.has_alpha() ? rgb[k] * unmultiply : rgb[k]);
      if (dst.channels == 4) o[3] = to_byte(alpha);
    }
  }
  return dst;
}

// Walks the source and works out where each pixel lands. With orientation 6 a 4 x 3 image becomes
// 3 x 4, and its pixel (0, 0) goes to (2, 0), the top right corner. Orientation 1 and values
// outside 1-8 leave the image as it is.
Raster orient_upright(Raster src, int orientation) {
  if (orientation < 2 || orientation > 8) return src;
  const bool swap = orientation >= 5;
  const std::uint32_t w = src.width, h = src.height;
  const std::size_t px = std::size_t(src.channels) * src.sample_bytes();
  // The copy supplies depth, channels and a buffer of the right size, as turning keeps the pixel
  // count; the loop overwrites every pixel.
  Raster dst = src;
  dst.width = swap ? h : w;
  dst.height = swap ? w : h;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t ox = x, oy = y;
      switch (orientation) {
        case 2: ox = w - 1 - x; break;
        case 3: ox = w - 1 - x, oy = h - 1 - y; break;
        case 4: oy = h - 1 - y; break;
        case 5: ox = y, oy = x; break;
        case 6: ox = h - 1 - y, oy = x; break;
        case 7: ox = h - 1 - y, oy = w - 1 - x; break;
        case 8: ox = y, oy = w - 1 - x; break;
      }
      std::memcpy(dst.data.data() + (std::size_t(oy) * dst.width + ox) * px,
                  src.data.data() + (std::size_t(y) * w + x) * px, px);
    }
  return dst;
}

std::uint64_t thumbnail_height(std::uint64_t w, std::uint64_t h) {
  if (w == 0) w = 1;
  // Adding w / 2 rounds to the nearest: 3000 x 2000 gives 3201500 / 3000 = 1067. A very flat
  // image, such as 10000 x 1, would come to 0 and is raised to one row.
  const std::uint64_t height = (h * kThumbnailWidth + w / 2) / w;
  return std::clamp<std::uint64_t>(height, 1, 0xFFFFFFFFull);
}

Result<std::string, std::string> make_thumbnail(const Raster& upright) {
  const std::uint64_t height = thumbnail_height(upright.width, upright.height);
  if (height > kWebPMaxDimension) return err(std::string("image dimensions exceed the WebP limit of 16383 pixels"));
  const auto h = static_cast<std::uint32_t>(height);
  // Grey or 16-bit pixels take the resampler even at the right size, because it also converts them
  // to 8-bit RGB or RGBA.
  if (upright.width == kThumbnailWidth && upright.height == h && upright.depth == 8 &&
      (upright.channels == 3 || upright.channels == 4))
    return encode_webp_lossless(upright);
  return encode_webp_lossless(resample_catmull_rom(upright, kThumbnailWidth, h));
}

IoResult<void> write_thumbnail_file(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return err(IoError::from_kind(IoKind::InvalidInput, "상위 폴더가 없는 경로"));
  if (auto made = platform::create_dirs(platform::outside, parent); !made) return made;
  static std::atomic<std::uint64_t> counter{0};
  // The process id and the counter keep writers in other processes and threads off each other's
  // temporary file.
  const fs::path temporary(target.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp");
  auto written = platform::write_new_file(platform::outside, temporary, bytes);
  if (written) written = platform::replace_file(platform::outside, temporary, target);
  // Also covers a failed rename. The caller gets the first error; the outcome of the removal is
  // dropped.
  if (!written) (void)platform::remove_file(platform::outside, temporary);
  return written;
}

std::optional<fs::path> thumbnail_cache_folder(std::string_view storage_id) {
  auto cache = platform::cache_dir();
  if (!cache) return std::nullopt;
  // The length 3 is spelled out so that the NUL counts as a refused character; without it the set
  // would end before it.
  if (storage_id.empty() || storage_id == "." || storage_id == ".." ||
      storage_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return std::nullopt;
  return *cache / "Vellox" / "cache" / std::string(storage_id) / "thumbs";
}

std::optional<fs::path> thumbnail_path(const fs::path& cache_folder, std::string_view image_name) {
  std::string_view name = image_name;
  if (auto sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
  std::string_view stem = name;
  // A leading dot starts no extension, so ".png" keeps its dot and is refused below, as is
  // "a.b.png" with its stem "a.b". "x/photo.png" gives "photo_1600.webp".
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) stem = name.substr(0, dot);
  if (stem.empty() || stem.find_first_of("./:\\") != std::string_view::npos) return std::nullopt;
  return cache_folder / (std::string(stem) + "_1600.webp");
}

int thumbnail_builds_running() {
  std::lock_guard lock(slots().mutex);
  return slots().running;
}

Preview resolve_preview(std::string_view image_name, const ReadImage& read_image, const fs::path& cache_folder) {
  const Preview full{Preview::Kind::FullSize, {}, {}};
  const Preview unsupported{};
  // The image as it was read: the answer sends these very bytes.
  const auto full_with = [](std::string bytes) { return Preview{Preview::Kind::FullSize, {}, std::move(bytes)}; };
  const auto thumb = thumbnail_path(cache_folder, image_name);
  if (!thumb) {
    // A name the thumbnail rules do not cover still shows, at full size,
    // when it is an image: the page would call a refused image missing
    // (docs/departures.md).
    auto bytes = read_image();
    if (!bytes) return full;  // the route reports the read failure itself
    if (!sniff_image_kind(*bytes)) return unsupported;
    return full_with(std::move(bytes).value());
  }
  // A cached copy is answered before a slot is asked for, so it never waits behind builds.
  if (is_plain_file(*thumb)) return Preview{Preview::Kind::Thumbnail, *thumb, {}};

  // Held until the function returns, so reading, decoding, encoding and writing all count against
  // the limit of two.
  BuildSlot slot;
  // Looked at again because another thread may have finished this copy during the wait.
  if (is_plain_file(*thumb)) return Preview{Preview::Kind::Thumbnail, *thumb, {}};
  auto bytes = read_image();
  if (!bytes) return full;
  const auto kind = sniff_image_kind(*bytes);
  if (!kind) return unsupported;
  auto info = probe_image(*kind, *bytes);
  if (!info) return unsupported;
  // Orientations 5 to 8 exchange the sides: 4000 x 3000 stored with orientation 6 is shown 3000
  // wide. The limits below apply to the shown size.
  const bool swap = info->orientation >= 5;
  const std::uint64_t shown_w = swap ? info->height : info->width;
  const std::uint64_t shown_h = swap ? info->width : info->height;
  if (shown_w <= kThumbnailWidth) return full_with(std::move(bytes).value());
  // A picture so tall that its copy would not fit WebP shows at full size.
  if (thumbnail_height(shown_w, shown_h) > kWebPMaxDimension) return full_with(std::move(bytes).value());
  auto animated = is_animated_image(*kind, *bytes);
  if (!animated) return unsupported;
  if (*animated) return full_with(std::move(bytes).value());
  auto pixels = decode_image(*kind, *bytes);
  if (!pixels) return unsupported;
  // The decoded pixels stand in for the bytes from here on; an image whose
  // copy cannot be made or kept shows at full size, read once more.
  bytes->clear();
  // Clearing alone keeps the capacity; this asks for the memory back before the pixel buffers of
  // the next steps are made.
  bytes->shrink_to_fit();
  // Turning comes before resampling, since 1600 is the width as shown.
  auto webp = make_thumbnail(orient_upright(std::move(pixels).value(), info->orientation));
  if (!webp) return full;
  if (!write_thumbnail_file(*thumb, *webp)) return full;
  return Preview{Preview::Kind::Thumbnail, *thumb, std::move(webp).value()};
}

}  // namespace vellox::images
