// Preview thumbnails: which images get a 1600-pixel copy and which are
// previewed as they are, EXIF orientation, the decode limit, the cache file
// and its crash-safe write, and the limit of two builds at once.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "images/codecs.h"
#include "images/kind.h"
#include "images/thumbnail.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "support/fault_sweep.h"
#include "support/image_samples.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using images::ImageKind;
using images::Preview;

TEST(Thumbnails, HeightsRoundHalvesUp) {
  struct Case {
    std::uint64_t w, h, height;
  };
  for (const Case& c : {Case{1601, 1601, 1600}, Case{2000, 1200, 960}, Case{3200, 2401, 1201}, Case{3200, 2399, 1200},
                        Case{1700, 100, 94}, Case{3000, 1, 1}, Case{0, 5, 8000}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(images::thumbnail_height(c.w, c.h), c.height);
  }
}

TEST(Thumbnails, NamesComeFromTheImagesStem) {
  const fs::path cache = "/cache";
  EXPECT_EQ(images::thumbnail_path(cache, "abc.png"), cache / "abc_1600.webp");
  EXPECT_EQ(images::thumbnail_path(cache, "abc"), cache / "abc_1600.webp");
  EXPECT_EQ(images::thumbnail_path(cache, "a.b.png"), std::nullopt);
  EXPECT_EQ(images::thumbnail_path(cache, ".png"), std::nullopt);
}

// Each orientation turns the same stored pixels upright: the corner that
// the camera recorded at the top left of the scene ends up there.
TEST(Thumbnails, EachOrientationTurnsThePictureUpright) {
  images::Raster r;
  r.width = 3, r.height = 2, r.channels = 1;
  r.data = {1, 2, 3, 4, 5, 6};  // rows: 1 2 3 / 4 5 6
  struct Case {
    int orientation;
    std::uint32_t w, h;
    std::vector<std::uint8_t> data;
  };
  const Case cases[] = {
      {1, 3, 2, {1, 2, 3, 4, 5, 6}}, {2, 3, 2, {3, 2, 1, 6, 5, 4}}, {3, 3, 2, {6, 5, 4, 3, 2, 1}},
      {4, 3, 2, {4, 5, 6, 1, 2, 3}}, {5, 2, 3, {1, 4, 2, 5, 3, 6}}, {6, 2, 3, {4, 1, 5, 2, 6, 3}},
      {7, 2, 3, {6, 3, 5, 2, 4, 1}}, {8, 2, 3, {3, 6, 2, 5, 1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.orientation);
    const auto up = images::orient_upright(r, c.orientation);
    EXPECT_EQ(up.width, c.w);
    EXPECT_EQ(up.height, c.h);
    EXPECT_EQ(up.data, c.data);
  }
}

TEST(Thumbnails, ResamplingKeepsAFlatColourAndItsAlpha) {
  images::Raster flat;
  flat.width = 40, flat.height = 10, flat.channels = 4;
  for (int i = 0; i < 400; ++i) flat.data.insert(flat.data.end(), {200, 100, 50, 128});
  const auto small = images::resample_catmull_rom(flat, 16, 4);
  ASSERT_EQ(small.channels, 4);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 16; ++x) EXPECT_EQ(testing::pixel(small, x, y), (std::vector<std::uint8_t>{200, 100, 50, 128}));
  // Grey widens to RGB.
  const auto grey = images::resample_catmull_rom(testing::gradient(20, 4, 1), 10, 2);
  EXPECT_EQ(grey.channels, 3);
}

class Previews : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // The folder plays a storage: images are read beneath it, as the image
  // route reads them.
  std::shared_ptr<const platform::RootFolder> folder = platform::RootFolder::open(dir.path()).value();
  std::atomic<int> reads{0};
  fs::path cache() const { return dir.path() / "cache" / "thumbs"; }
  // The preview of a stored image, its bytes read beneath the storage.
  Preview preview(const fs::path& image) {
    return images::resolve_preview(image.filename().string(), [this, image] {
      ++reads;
      return platform::read_file(*folder, image);
    }, cache());
  }
  fs::path image(const std::string& name, const std::string& bytes) const {
    testing::write_bytes(dir.path() / ".assets" / name, bytes);
    return dir.path() / ".assets" / name;
  }
  static images::ImageInfo info_of(const std::string& webp) {
    auto info = images::probe_image(ImageKind::WebP, webp);
    EXPECT_TRUE(info) << info.error();
    return info ? *info : images::ImageInfo{};
  }
};

TEST_F(Previews, AWideJpegGetsAnUprightThumbnailForEachOrientation) {
  // Stored 2000 x 1200: orientations 5-8 show it 1200 wide, the others 2000.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const std::string name = "o" + std::to_string(orientation) + ".jpg";
    const auto path = image(name, testing::jpeg_bytes(2000, 1200, orientation));
    const Preview p = preview(path);
    if (orientation >= 5) {
      EXPECT_EQ(p.kind, Preview::Kind::FullSize);
      continue;
    }
    ASSERT_EQ(p.kind, Preview::Kind::Thumbnail);
    EXPECT_EQ(p.thumbnail, cache() / ("o" + std::to_string(orientation) + "_1600.webp"));
    const std::string webp = testing::read_bytes(p.thumbnail);
    // A RIFF holding one VP8L chunk and nothing else.
    EXPECT_EQ(webp.substr(0, 4), "RIFF");
    EXPECT_EQ(webp.substr(12, 4), "VP8L");
    EXPECT_EQ(webp.size(), 20 + static_cast<std::size_t>(static_cast<unsigned char>(webp[16]) |
                                                         static_cast<unsigned char>(webp[17]) << 8 |
                                                         static_cast<unsigned char>(webp[18]) << 16) +
                               (webp[16] & 1));
    const auto info = info_of(webp);
    EXPECT_EQ(info.width, 1600u);
    EXPECT_EQ(info.height, 960u);
    // The gradient runs from dark at the scene's left to light at its right
    // (orientations 2 and 3 mirror it back).
    auto pixels = images::decode_image(ImageKind::WebP, webp);
    ASSERT_TRUE(pixels);
    const int left = testing::pixel(*pixels, 2, 480)[0], right = testing::pixel(*pixels, 1597, 480)[0];
    if (orientation == 2 || orientation == 3) EXPECT_GT(left, right + 200);
    else EXPECT_LT(left + 200, right);
  }
  // Turned, a tall picture becomes wide: 1200 x 2000 with orientation 6 is
  // shown 2000 wide and previewed 1600 x 960, upright.
  const auto turned = image("turned.jpg", testing::jpeg_bytes(1200, 2000, 6));
  const Preview p = preview(turned);
  ASSERT_EQ(p.kind, Preview::Kind::Thumbnail);
  const auto info = info_of(testing::read_bytes(p.thumbnail));
  EXPECT_EQ(info.width, 1600u);
  EXPECT_EQ(info.height, 960u);
  EXPECT_EQ(preview(image("still.jpg", testing::jpeg_bytes(1200, 2000, 1))).kind,
            Preview::Kind::FullSize);
}

TEST_F(Previews, WhatIsShownAtFullSizeAndWhatIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;
    Preview::Kind kind;
  };
  const Case cases[] = {
      {"exactly1600.png", testing::png_bytes(testing::gradient(1600, 2)), Preview::Kind::FullSize},
      {"wider.png", testing::png_bytes(testing::gradient(1601, 1601, 4)), Preview::Kind::Thumbnail},
      {"animated.gif", testing::gif_bytes(4000, 2, 2), Preview::Kind::FullSize},
      {"still.gif", testing::gif_bytes(4000, 2, 1), Preview::Kind::Thumbnail},
      {"animated.webp", testing::webp_bytes(4000, 2, true), Preview::Kind::FullSize},
      {"still.webp", testing::webp_bytes(4000, 2), Preview::Kind::Thumbnail},
      {"wide.bmp", testing::bmp_sample({40, 24, 0, 1700, 2}).bytes, Preview::Kind::Thumbnail},
      {"narrow.bmp", testing::bmp_sample({40, 24, 0, 1600, 2}).bytes, Preview::Kind::FullSize},
      // Its copy would be taller than WebP allows.
      {"tall.png", testing::png_header_only(1700, 20000), Preview::Kind::FullSize},
      // No thumbnail name: an image still shows, anything else does not.
      {"a.b.png", testing::png_bytes(testing::gradient(1700, 2)), Preview::Kind::FullSize},
      {"a.b.txt", "text", Preview::Kind::Unsupported},
      {"text.png", "just some text", Preview::Kind::Unsupported},
      {"broken.png", "\x89PNG\r\n\x1a\nbroken", Preview::Kind::Unsupported},
      // 60000 x 60000 RGB would take 10 GB: refused before any allocation.
      {"bomb.png", testing::png_header_only(60000, 60000), Preview::Kind::Unsupported},
      {"bomb.gif", [] {
         std::string g = testing::gif_bytes(2, 2);
         g[6] = g[7] = g[8] = g[9] = '\xff';  // 65535 x 65535 screen
         return g;
       }(), Preview::Kind::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds its own copy (still.gif and still.webp share a stem).
    fs::remove_all(cache());
    reads = 0;
    const Preview p = preview(image(c.name, c.bytes));
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(reads, 1);  // the image is read once, and only through the reader
    if (c.kind == Preview::Kind::Thumbnail) {
      EXPECT_EQ(info_of(testing::read_bytes(p.thumbnail)).width, 1600u);
      EXPECT_EQ(p.bytes, testing::read_bytes(p.thumbnail));  // the copy just built is answered
    }
    // Shown at full size: the very bytes that were read.
    if (c.kind == Preview::Kind::FullSize) EXPECT_EQ(p.bytes, c.bytes);
  }
}

TEST_F(Previews, AThumbnailIsMadeOnceAndServedForEveryImageOfItsStem) {
  const auto png = image("photo.png", testing::png_bytes(testing::gradient(1800, 10)));
  const Preview first = preview(png);
  ASSERT_EQ(first.kind, Preview::Kind::Thumbnail);
  const auto written = platform::stat_path(platform::outside, first.thumbnail);
  // photo.jpg shares the thumbnail, whatever it holds; it is not even read.
  const auto jpg = image("photo.jpg", "not even an image");
  reads = 0;
  const Preview second = preview(jpg);
  EXPECT_EQ(second.kind, Preview::Kind::Thumbnail);
  EXPECT_EQ(second.thumbnail, first.thumbnail);
  EXPECT_EQ(second.bytes, std::nullopt);  // the answer reads the cached copy itself
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(platform::stat_path(platform::outside, first.thumbnail)->inode, written->inode);
}

TEST_F(Previews, ACacheThatCannotBeWrittenServesTheFullImage) {
  fs::create_directories(cache().parent_path());
  testing::write_bytes(cache(), "a file where the folder should be");
  const auto png = image("wide.png", testing::png_bytes(testing::gradient(1700, 4)));
  EXPECT_EQ(preview(png).kind, Preview::Kind::FullSize);
  EXPECT_EQ(preview(png).kind, Preview::Kind::FullSize);  // tried again
}

// An image that cannot be read beneath the storage (gone, or its name a
// link leading out) builds nothing: the route answers the read failure.
TEST_F(Previews, AnImageThatCannotBeReadBuildsNothing) {
  testing::TempDir elsewhere;
  testing::write_bytes(elsewhere.path() / "wide.png", testing::png_bytes(testing::gradient(1700, 4)));
  fs::create_directories(dir.path() / ".assets");
  fs::create_symlink(elsewhere.path() / "wide.png", dir.path() / ".assets" / "wide.png");
  for (const char* name : {"wide.png", "gone.png", "a.b.png"}) {
    SCOPED_TRACE(name);
    const Preview p = preview(dir.path() / ".assets" / name);
    EXPECT_EQ(p.kind, Preview::Kind::FullSize);
    EXPECT_EQ(p.bytes, std::nullopt);
  }
  EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(Previews, TheWriteLeavesNoTemporaryFileBehind) {
  const fs::path target = cache() / "x_1600.webp";
  ASSERT_TRUE(images::write_thumbnail_file(target, "one"));
  ASSERT_TRUE(images::write_thumbnail_file(target, "two"));  // replaces
  EXPECT_EQ(testing::read_bytes(target), "two");
  testing::sweep_calls(
      "the thumbnail write", testing::failing(ENOSPC), [&] { testing::write_bytes(target, "two"); },
      [&] { return images::write_thumbnail_file(target, "three"); },
      [&](std::uint64_t k, const auto& written) {
        EXPECT_EQ(written.ok(), k == 0);
        EXPECT_EQ(testing::read_bytes(target), k == 0 ? "three" : "two");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(cache())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"x_1600.webp"});
      });
  EXPECT_FALSE(images::write_thumbnail_file("x_1600.webp", "no folder"));
}

TEST_F(Previews, AtMostTwoAreBuiltAtOnce) {
  std::vector<fs::path> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(image("p" + std::to_string(i) + ".png", testing::png_bytes(testing::gradient(2000, 300))));
  std::atomic<int> most{0};
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      most = std::max(most.load(), images::thumbnail_builds_running());
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> builders;
  std::vector<Preview::Kind> kinds(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i)
    builders.emplace_back([&, i] { kinds[i] = preview(paths[i]).kind; });
  for (auto& t : builders) t.join();
  done = true;
  watch.join();
  for (auto k : kinds) EXPECT_EQ(k, Preview::Kind::Thumbnail);
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(images::thumbnail_builds_running(), 0);
}

}  // namespace
}  // namespace vellox
