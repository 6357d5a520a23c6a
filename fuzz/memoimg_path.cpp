// The request paths of the memoimg scheme, as a page (or anything it loads)
// may send them: the answer is always one of the scheme's statuses, and a
// picture sent is a file of ".assets" or its preview, never anything else.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "images/codecs.h"
#include "images/memoimg.h"
#include "images/thumbnail.h"
#include "support/fuzz_support.h"

using namespace vellox;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecret = "kept outside the picture folder";

// A 1x1 GIF and a 1700x1 grey PNG (wide enough to get a preview).
constexpr unsigned char kGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00,
                                  0x00, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00,
                                  0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

std::string wide_png() {
  images::Raster raster;
  raster.width = 1700;
  raster.height = 2;
  raster.channels = 3;
  raster.data.assign(std::size_t(raster.width) * raster.height * 3, 0x80);
  auto png = images::encode_png(raster);
  FUZZ_CHECK(png.ok());
  return *png;
}

const fs::path& assets() {
  static const fs::path folder = [] {
    const auto& storage = fuzz::connected_storage();
    const fs::path a = storage.root / ".assets";
    fuzz::put_file(a / "x.gif", std::string_view(reinterpret_cast<const char*>(kGif), sizeof kGif));
    fuzz::put_file(a / "wide.png", wide_png());
    fuzz::put_file(a / "한 글+%.gif", std::string_view(reinterpret_cast<const char*>(kGif), sizeof kGif));
    fuzz::put_file(a / "notes.txt", "plain text");
    fs::create_directories(a / "folder.png");
    fuzz::put_file(storage.root / "secret.gif", kSecret);
    fuzz::put_file(fuzz::sandbox() / "secret.gif", kSecret);
    std::error_code ec;
    fs::create_symlink(storage.root / "secret.gif", a / "escape.gif", ec);
    // The storage is served: otherwise every input is answered 503 and no
    // check below the status ever runs.
    FUZZ_CHECK(images::serve_memoimg_request("original/x.gif").status == 200);
    return a;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& folder = assets();
  const auto answer = images::serve_memoimg_request(fuzz::as_text(data, size));
  static const std::set<int> kStatuses = {200, 400, 404, 415, 503};
  FUZZ_CHECK(kStatuses.contains(answer.status));
  if (answer.status != 200) {
    FUZZ_CHECK(answer.headers.empty() && answer.body.empty());
    return 0;
  }
  FUZZ_CHECK(answer.headers.size() == 2);
  FUZZ_CHECK(answer.body != kSecret);
  // The body is the bytes of a file of ".assets" or of the preview cache.
  auto cache = images::thumbnail_cache_folder(fuzz::connected_storage().id);
  FUZZ_CHECK(cache.has_value());
  bool known = false;
  for (const fs::path& dir : {folder, *cache}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
      if (entry.file_size(ec) != answer.body.size()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes == answer.body) known = true;
    }
  }
  FUZZ_CHECK(known);
  return 0;
}
