// The image store: kinds told by their bytes, bitmaps converted to PNG, the
// content-derived names, storing once (also when two stores race), and the
// links from a memo's folder to ".assets".
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "images/bmp.h"
#include "images/codecs.h"
#include "images/kind.h"
#include "images/store.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "support/fault_sweep.h"
#include "support/image_samples.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using images::ImageKind;
using namespace std::string_literals;

// Builds the shortest header the sniffer can judge: "BM", twelve zero bytes, then the DIB header
// size as four little-endian bytes at offsets 14 to 17. The final resize pads or cuts, so
// bm_with_dib(40, 17) loses the top byte of that size field, and the sniffer has to refuse it even
// though the lost byte is zero.
std::string bm_with_dib(std::uint32_t dib, std::size_t total = 18) {
  std::string b = "BM" + std::string(12, '\0');
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((dib >> (8 * i)) & 0xFF));
  b.resize(total, '\0');
  return b;
}

TEST(ImageKinds, AreToldByTheirLeadingBytesAlone) {
  struct Case {
    std::string bytes;
    std::optional<ImageKind> kind;
  };
  // The s suffix matters wherever a sample holds NUL bytes: without it "RIFF\0\0\0\0WEBP" would
  // end up as a std::string of just "RIFF". The bitmap rows show that "BM" is not enough by
  // itself, since a DIB size of 41 is refused where 12, 40, 64 and 124 are accepted.
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n"s, ImageKind::Png},
      {"\x89PNG\r\n\x1a"s, std::nullopt},  // one byte short
      {"\x89PNG\r\n\x1a\nanything at all"s, ImageKind::Png},
      {"\xff\xd8\xff"s, ImageKind::Jpeg},
      {"\xff\xd8"s, std::nullopt},
      {"GIF87a", ImageKind::Gif},
      {"GIF89a", ImageKind::Gif},
      {"GIF88a", std::nullopt},
      {"RIFF\0\0\0\0WEBP"s, ImageKind::WebP},
      {"RIFF\0\0\0\0WAVE"s, std::nullopt},
      {"RIFF\0\0\0\0WEB"s, std::nullopt},
      {bm_with_dib(40), ImageKind::Bmp},
      {bm_with_dib(64), ImageKind::Bmp},
      {bm_with_dib(12), ImageKind::Bmp},
      {bm_with_dib(124), ImageKind::Bmp},
      {bm_with_dib(41), std::nullopt},
      {bm_with_dib(40, 17), std::nullopt},
      {"", std::nullopt},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", std::nullopt},
      {"#!/bin/sh\nrm -rf ~\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // Samples hold unprintable bytes, so the trace prints them escaped instead of raw.
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(images::sniff_image_kind(c.bytes), c.kind);
  }
  EXPECT_EQ(images::mime_type(ImageKind::Bmp), "image/bmp");
  EXPECT_EQ(images::mime_type(std::nullopt), "application/octet-stream");
}

// Every bitmap variant the store takes decodes to the pixels it holds.
TEST(Bitmaps, EachVariantDecodesToItsPixels) {
  using testing::BmpSpec;
  struct Case {
    const char* name;
    BmpSpec spec;
  };
  // A spec reads as DIB header size, bits per pixel, compression, width, height and an optional
  // alpha flag; a negative height means the rows are stored top-down. Several widths are chosen so
  // that rows need padding to four bytes: 5 pixels at 24 bits take 15 bytes and are stored as 16,
  // and 11 pixels at 1 bit take 2 bytes and are stored as 4.
  const Case cases[] = {
      {"core header, 24 bits", {12, 24, 0, 3, 2}},
      {"core header, 8-bit palette", {12, 8, 0, 5, 3}},
      {"1 bit", {40, 1, 0, 11, 3}},
      {"2 bits", {40, 2, 0, 7, 3}},
      {"4 bits", {40, 4, 0, 5, 2}},
      {"8 bits", {40, 8, 0, 6, 4}},
      {"16 bits, 5-5-5", {40, 16, 0, 5, 3}},
      {"24 bits", {40, 24, 0, 5, 3}},
      {"24 bits, top-down", {40, 24, 0, 4, -3}},
      {"32 bits without alpha", {40, 32, 0, 3, 2}},
      {"run-length 8 bits", {40, 8, 1, 6, 3}},
      {"run-length 4 bits", {40, 4, 2, 5, 3}},
      {"16 bits, 5-6-5 masks after an info header", {40, 16, 3, 4, 2}},
      {"32 bits, masks in a v2 header", {52, 32, 3, 3, 2}},
      {"32 bits with alpha, v3 header", {56, 32, 3, 3, 2, true}},
      {"32 bits with alpha, v4 header, top-down", {108, 32, 3, 3, -2, true}},
      {"24 bits, v5 header", {124, 24, 0, 3, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sample = testing::bmp_sample(c.spec);
    // Sniffing comes first because a bitmap reaches the decoder in the store only if its header is
    // recognised as one. As an ASSERT inside the loop, a failure here ends the whole test, while
    // the EXPECT lines below let the remaining variants run.
    ASSERT_EQ(images::sniff_image_kind(sample.bytes), ImageKind::Bmp);
    auto decoded = images::decode_bmp(sample.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, sample.expected.width);
    EXPECT_EQ(decoded->height, sample.expected.height);
    EXPECT_EQ(decoded->channels, sample.expected.channels);
    EXPECT_EQ(decoded->data, sample.expected.data);
  }
}

// Each sample starts as a well-formed bitmap and has a few header bytes overwritten, so that a
// single property is out of range. The offsets used are 14 for the header size, 18 for the width,
// 22 for the height, 28 for the bits per pixel and 30 for the compression, all little-endian.
TEST(Bitmaps, WhatTheReaderDoesNotTakeIsRefused) {
  using testing::BmpSpec;
  std::string jpeg_inside = testing::bmp_sample({40, 24, 0, 3, 2}).bytes;
  jpeg_inside[30] = 4;  // JPEG compression
  std::string cmyk = jpeg_inside;
  cmyk[30] = 11;
  std::string truncated = testing::bmp_sample({40, 24, 0, 30, 20}).bytes;
  // A row of 30 pixels at 3 bytes is 90 bytes, padded to 92. Dropping 10 bytes therefore leaves
  // the header intact but the last stored row incomplete.
  truncated.resize(truncated.size() - 10);
  std::string os2_64 = testing::bmp_sample({40, 24, 0, 3, 2}).bytes;
  // A size of 64 still passes sniff_image_kind, as the kinds table shows, so it is the decoder
  // that has to turn this header down.
  os2_64[14] = 64;
  std::string rle_top_down = testing::bmp_sample({40, 8, 1, 6, 3}).bytes;
  rle_top_down[25] = '\xff';  // height -3 ... as a negative number
  // Together with the byte set above, offsets 22 to 25 now read fd ff ff ff, which is -3 as a
  // little-endian signed 32-bit number.
  rle_top_down[22] = '\xfd', rle_top_down[23] = rle_top_down[24] = '\xff';
  std::string bad_bits = testing::bmp_sample({40, 24, 0, 3, 2}).bytes;
  bad_bits[28] = 7;
  // 40000 x 40000 at 24 bits: 4.8 GB of pixels.
  std::string huge = testing::bmp_sample({40, 24, 0, 3, 2}).bytes;
  // 40000 is 0x9C40, so both the width at 18 and the height at 22 become the bytes 40 9c 00 00.
  for (int at : {18, 22}) huge[at] = '\x40', huge[at + 1] = '\x9c', huge[at + 2] = huge[at + 3] = 0;

  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"JPEG inside", jpeg_inside}, {"CMYK", cmyk}, {"truncated pixels", truncated},
           {"16/64-byte OS/2 header", os2_64}, {"run-length top-down", rle_top_down},
           {"7 bits a pixel", bad_bits}, {"past the decode limit", huge}, {"signature only", bm_with_dib(40)}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(images::decode_bmp(bytes));
  }
}

// Sixteen hex digits are the first 8 of the digest's 32 bytes. Stored files and the links in memos
// carry these names, so a change to the stem would make the store miss images it already holds.
TEST(ImageNames, AreTheFirstSixteenHexDigitsOfTheSha256) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223...
  EXPECT_EQ(images::digest_name_stem("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(images::digest_name_stem(""), "e3b0c44298fc1c14");
}

class ImageStore : public ::testing::Test {
 protected:
  // Must stay declared before the folder member: members are initialised in declaration order, and
  // opening the folder needs this directory's path.
  testing::TempDir dir;
  // The folder plays a storage, opened as the app opens one: the store works
  // beneath it.
  std::shared_ptr<const platform::RootFolder> folder = platform::RootFolder::open(dir.path()).value();
  fs::path root() const { return dir.path(); }
  fs::path assets() const { return dir.path() / ".assets"; }
  // Lists every entry directly inside ".assets", so a leftover temporary file there shows up as an
  // extra name. A missing folder gives an empty list, and sorting is needed because directory
  // iteration has no defined order.
  std::vector<std::string> assets_listing() const {
    std::vector<std::string> names;
    if (fs::exists(assets()))
      for (const auto& e : fs::directory_iterator(assets())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ImageStore, StoresEachKindUnderItsDigestAndExtension) {
  // Only the signature is valid here. The store still takes the bytes, which shows that a PNG is
  // kept on the strength of its leading bytes without being decoded.
  const std::string png = "\x89PNG\r\n\x1a\n and garbage"s;
  const std::string jpeg = testing::jpeg_bytes(4, 4);
  const std::string gif = testing::gif_bytes(3, 3);
  const std::string webp = testing::webp_bytes(3, 3);
  for (const auto& [bytes, ext] : std::vector<std::pair<std::string, std::string>>{
           {png, "png"}, {jpeg, "jpg"}, {gif, "gif"}, {webp, "webp"}}) {
    auto name = images::store_image(*folder, root(), bytes);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, images::digest_name_stem(bytes) + "." + ext);
    EXPECT_EQ(testing::read_bytes(assets() / *name), bytes);  // byte for byte
  }
  EXPECT_EQ(assets_listing().size(), 4u);
}

// The name comes from the PNG that was written, not from the bitmap that came in, so hashing a
// stored file always gives back its own name. The sample has alpha, hence the four channels
// expected after decoding.
TEST_F(ImageStore, ABitmapIsStoredAsThePngOfItsPixels) {
  const auto sample = testing::bmp_sample({108, 32, 3, 5, 4, true});
  auto name = images::store_image(*folder, root(), sample.bytes);
  ASSERT_TRUE(name);
  const std::string stored = testing::read_bytes(assets() / *name);
  EXPECT_EQ(*name, images::digest_name_stem(stored) + ".png");
  EXPECT_EQ(images::sniff_image_kind(stored), ImageKind::Png);
  auto decoded = images::decode_image(ImageKind::Png, stored);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->channels, 4);
  EXPECT_EQ(decoded->data, sample.expected.data);
}

TEST_F(ImageStore, RefusesWhatIsNoImageAndTouchesNothing) {
  std::string os2_64 = testing::bmp_sample({40, 24, 0, 3, 2}).bytes;
  os2_64[14] = 64;
  // The last two samples are sniffed as bitmaps and fail only in decoding; that failure is
  // reported as Unsupported too, not as Io.
  for (const std::string& bytes : {""s, "GIF88a"s, "plain text"s, bm_with_dib(40), os2_64}) {
    auto stored = images::store_image(*folder, root(), bytes);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, images::StoreError::Kind::Unsupported);
  }
  // Refusal comes before any folder is made, so ".assets" does not exist even after five attempts.
  EXPECT_FALSE(fs::exists(assets()));
}

TEST_F(ImageStore, StoringTheSameBytesAgainWritesNothing) {
  const std::string gif = testing::gif_bytes(2, 2);
  auto first = images::store_image(*folder, root(), gif);
  ASSERT_TRUE(first);
  const auto before = platform::stat_path(*folder, assets() / *first);
  // Read after the first store, so that the comparison below covers the second one alone. The
  // inode check adds that the file was not swapped for an identical copy, which an equal name and
  // equal bytes would not reveal.
  const auto writes = platform::mutating_call_count();
  auto second = images::store_image(*folder, root(), gif);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(platform::mutating_call_count(), writes);
  EXPECT_EQ(platform::stat_path(*folder, assets() / *first)->inode, before->inode);
}

// A file already under the computed name is taken as the image, whatever
// it holds; nothing compares contents.
TEST_F(ImageStore, AFileAlreadyUnderTheNameIsUsed) {
  const std::string gif = testing::gif_bytes(2, 2);
  const std::string name = images::digest_name_stem(gif) + ".gif";
  // These bytes do not even begin with a GIF signature, so the test would fail if the store
  // sniffed the existing file.
  testing::write_bytes(assets() / name, "someone else's bytes");
  auto stored = images::store_image(*folder, root(), gif);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, name);
  EXPECT_EQ(testing::read_bytes(assets() / name), "someone else's bytes");
}

TEST_F(ImageStore, ManyStoresOfOneImageAtOnceAllSucceedAndLeaveOneFile) {
  const std::string jpeg = testing::jpeg_bytes(64, 48);
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread writes its own element
  // without a lock; the joins make the results visible to the checks. A failed store leaves its
  // element empty, which then shows as a mismatch in the main thread.
  std::vector<std::optional<std::string>> names(8);
  for (std::size_t i = 0; i < names.size(); ++i)
    threads.emplace_back([&, i] {
      auto stored = images::store_image(*folder, root(), jpeg);
      if (stored) names[i] = *stored;
    });
  for (auto& t : threads) t.join();
  for (const auto& n : names) EXPECT_EQ(n, images::digest_name_stem(jpeg) + ".jpg");
  EXPECT_EQ(assets_listing(), std::vector<std::string>{*names[0]});  // no temporary file left
}

// The sweep takes a setup, the call under test and a check. In the check, k is 0 for the run
// without an injected failure, which must succeed; any other k stands for a run in which a call
// failed with ENOSPC, which must surface as StorageFull.
TEST_F(ImageStore, WriteFailuresLeaveNoTemporaryFile) {
  const std::string gif = testing::gif_bytes(2, 2);
  testing::sweep_calls(
      "the image store", testing::failing(ENOSPC),
      [&] {
        // Every run needs an empty ".assets": an image left by a successful run would be found
        // under its name, and the next store would write nothing that could fail. Creating the
        // folder here also keeps that step out of the swept calls.
        fs::remove_all(assets());
        ASSERT_TRUE(platform::create_dir(*folder, assets()));
      },
      [&] { return images::store_image(*folder, root(), gif); },
      [&](std::uint64_t k, const auto& stored) {
        if (k == 0) {
          ASSERT_TRUE(stored);
          EXPECT_EQ(assets_listing(), std::vector<std::string>{*stored});
          return;
        }
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().kind, images::StoreError::Kind::Io);
        EXPECT_EQ(stored.error().io->kind(), IoKind::StorageFull);
        EXPECT_TRUE(assets_listing().empty());
      });
  fs::remove_all(assets());
  ASSERT_TRUE(platform::create_dir(*folder, assets()));
  // A folder in the way of the name: the rename fails and nothing is left.
  ASSERT_TRUE(platform::create_dir(*folder, assets() / (images::digest_name_stem(gif) + ".gif")));
  auto blocked = images::store_image(*folder, root(), gif);
  ASSERT_FALSE(blocked);
  // The one remaining entry is the blocking folder itself. Unlike a regular file under the name, a
  // folder is not accepted as the stored image.
  EXPECT_EQ(assets_listing().size(), 1u);
}

TEST_F(ImageStore, AMissingStorageRootIsAnIoError) {
  // A storage folder opened and removed since, and a storage whose folder
  // was never opened.
  const fs::path gone = root() / "gone";
  fs::create_directory(gone);
  auto gone_folder = platform::RootFolder::open(gone).value();
  fs::remove(gone);
  // A null pointer stands for the storage that was never opened; the store has to answer it with
  // an Io error, just as it does for the removed folder.
  const std::shared_ptr<const platform::RootFolder> never_opened;
  for (const auto& [name, under] : std::vector<std::pair<std::string, platform::Under>>{
           {"removed", *gone_folder}, {"never opened", never_opened}}) {
    SCOPED_TRACE(name);
    auto stored = images::store_image(under, gone, testing::gif_bytes(2, 2));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, images::StoreError::Kind::Io);
  }
  // The store may create ".assets", but it must not bring back the storage root above it.
  EXPECT_FALSE(fs::exists(gone));
}

// ".assets" a link to a folder outside the storage: the image is not
// written there.
TEST_F(ImageStore, AnAssetsFolderLeadingOutOfTheStorageTakesNothing) {
  testing::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), assets());
  auto stored = images::store_image(*folder, root(), testing::gif_bytes(2, 2));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind, images::StoreError::Kind::Io);
  EXPECT_EQ(stored.error().io->kind(), IoKind::OutsideRoot);
  // Checks for emptiness rather than for the image's name, so a temporary file written through the
  // link would be caught as well.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(AssetLinks, CountTheFolderDepth) {
  struct Case {
    std::string folder, name;
    std::optional<std::string> link;
  };
  // Each folder segment adds one "../" before ".assets", so "a/b" gives two, and a trailing slash
  // adds none. A leading slash, a doubled slash or a ".." segment yields no link. Backslash and
  // colon are allowed in folder names but refused in the image name, as are names made up only of
  // dots and spaces.
  const Case cases[] = {
      {"", "0123456789abcdef.png", ".assets/0123456789abcdef.png"},
      {"a", "x.png", "../.assets/x.png"},
      {"a/b", "x.png", "../../.assets/x.png"},
      {"a\\b", "x.png", "../.assets/x.png"},  // one folder: "\" is part of its name
      {"f:x/b", "x.png", "../../.assets/x.png"},
      {"a/b/", "x.png", "../../.assets/x.png"},
      {"/a", "x.png", std::nullopt},
      {"a//b", "x.png", std::nullopt},
      {"a/../b", "x.png", std::nullopt},
      {"", "", std::nullopt},
      {"", "..", std::nullopt},
      {"", ". .", std::nullopt},
      {"", "a/b.png", std::nullopt},
      {"", "a:b.png", std::nullopt},
      {"", "a\\b.png", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " | " + c.name);
    EXPECT_EQ(images::asset_link_for_folder(c.folder, c.name), c.link);
  }
}

}  // namespace
}  // namespace vellox
