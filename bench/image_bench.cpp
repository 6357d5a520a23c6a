// vellox-image-bench: storing and previewing large images beside
// vipsthumbnail making the same 1600-pixel lossless WebP, and exporting a
// memo with twenty images.
//
//   vellox-image-bench prepare <dir>        the sample images and storage
//   vellox-image-bench preview <root> <image> <cache>
//                                           one store and preview (a child)
//   vellox-image-bench export <root> <memo> <target> <reps>
//                                           medians of the export and its floor
//   vellox-image-bench camera <file>        a JPEG of about 7.5 MB, as a
//                                           camera writes (the page's loads)
//
// bench/images.sh drives it; each child runs in a fresh process so that
// the wall time and the peak memory include what a first request pays.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "commands/export.h"
#include "images/codecs.h"
#include "images/store.h"
#include "images/thumbnail.h"
#include "memo/format.h"
#include "platform/fs.h"
#include "platform/root_folder.h"
#include "storage/config.h"
#include "storage/opening.h"

namespace fs = std::filesystem;
using namespace vellox;

namespace {

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Something like a photograph: smooth shapes and light grain, so neither
// codec meets a best or a worst case.
images::Raster photo(std::uint32_t w, std::uint32_t h, std::uint32_t seed, int grain_level = 6) {
  images::Raster r;
  r.width = w, r.height = h, r.channels = 3;
  r.data.resize(r.row_bytes() * h);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grain(-grain_level, grain_level);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const double fx = double(x) / w, fy = double(y) / h;
      const double v[3] = {128 + 90 * std::sin(6.3 * fx + 2 * fy), 128 + 80 * std::cos(4.1 * fy - 3 * fx * fy),
                           128 + 70 * std::sin(9.0 * (fx + fy))};
      for (int c = 0; c < 3; ++c)
        r.data[(std::size_t(y) * w + x) * 3 + c] = static_cast<std::uint8_t>(std::clamp(v[c] + grain(rng), 0.0, 255.0));
    }
  return r;
}

std::string jpeg(const images::Raster& r, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = r.width;
  cinfo.image_height = r.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < r.height) {
    JSAMPROW row = const_cast<JSAMPROW>(r.data.data() + r.row_bytes() * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  free(out);
  return bytes;
}

// The storage folder, opened once as the app opens the storage it connects.
std::shared_ptr<const platform::RootFolder> open_root(const fs::path& root) {
  auto folder = platform::RootFolder::open(root);
  if (!folder) die("cannot open the storage folder " + root.string());
  return std::move(folder).value();
}

int prepare(const fs::path& dir) {
  write_file(dir / "photo-12mp.jpg", jpeg(photo(4000, 3000, 1), 90));
  auto png = images::encode_png(photo(4000, 3000, 2));
  if (!png) die(png.error());
  write_file(dir / "wide-4000.png", *png);
  // A storage whose memo shows twenty different pictures.
  const fs::path root = dir / "export-storage";
  fs::create_directories(root);
  const auto folder = open_root(root);
  std::vector<std::string> lines = {"# 사진 스무 장", "여행 기록입니다. https://example.com 참고."};
  for (std::uint32_t i = 0; i < 20; ++i) {
    auto stored = images::store_image(*folder, root, jpeg(photo(1600, 1200, 100 + i), 85));
    if (!stored) die("store failed");
    lines.push_back("![사진 " + std::to_string(i + 1) + "](.assets/" + *stored + ")");
    lines.push_back("**" + std::to_string(i + 1) + "번째** 사진 설명");
  }
  memo::CreatedStamp stamp;
  write_file(root / "memo.md", memo::render_memo_text(lines, stamp));
  return 0;
}

int preview(const fs::path& root, const fs::path& image, const fs::path& cache) {
  fs::create_directories(root);
  // Stored and read beneath the storage's folder, as the import and the
  // image route do.
  const auto folder = open_root(root);
  auto stored = images::store_image(*folder, root, read_file(image));
  if (!stored) die("store failed");
  const fs::path stored_path = root / ".assets" / *stored;
  const auto p = images::resolve_preview(
      *stored, [&] { return platform::read_file(*folder, stored_path); }, cache);
  if (p.kind != images::Preview::Kind::Thumbnail) die("no thumbnail was made");
  return 0;
}

// What a phone camera writes for a 12-megapixel picture of a busy scene:
// strong grain at a high quality.
int camera(const fs::path& file) {
  write_file(file, jpeg(photo(4000, 3000, 7, 26), 95));
  return 0;
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The export beside its floor: reading the same image files and writing a
// file of the document's size.
int export_bench(const fs::path& root, const std::string& memo, const fs::path& target, int reps) {
  const fs::path app_data = *storage::app_data_dir();
  // Connected as the app connects it (XDG_CONFIG_HOME points at the bench's
  // own folder).
  if (auto opened = storage::connect_storage_folder(app_data, root, true); !opened)
    die("open failed: " + app_error_diagnostic(opened.error()));
  const auto connected = storage::connected_storage_root(app_data);
  if (!connected) die("no storage: " + app_error_diagnostic(connected.error()));
  std::vector<double> ours, floor;
  for (int i = 0; i < reps; ++i) {
    fs::remove(target);
    auto t = std::chrono::steady_clock::now();
    auto written = write_memo_html_document(*connected, memo, target);
    ours.push_back(ms_since(t));
    if (!written) die("export failed: " + app_error_diagnostic(written.error()));
    const auto size = fs::file_size(target);

    t = std::chrono::steady_clock::now();
    std::string all;
    for (const auto& e : fs::directory_iterator(root / ".assets")) all += read_file(e.path());
    all.resize(size, 'x');
    (void)platform::write_new_file(platform::outside, target.string() + ".floor", all);
    floor.push_back(ms_since(t));
    fs::remove(target.string() + ".floor");
  }
  std::printf("%.2f %.2f %llu\n", median(ours), median(floor), static_cast<unsigned long long>(fs::file_size(target)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "prepare") return prepare(args[1]);
  if (args.size() == 4 && args[0] == "preview") return preview(args[1], args[2], args[3]);
  if (args.size() == 2 && args[0] == "camera") return camera(args[1]);
  if (args.size() == 5 && args[0] == "export") return export_bench(args[1], args[2], args[3], std::stoi(args[4]));
  die("usage: vellox-image-bench prepare <dir> | preview <root> <image> <cache> | export <root> <memo> <target> <reps> | camera <file>");
}
