// Importing images through the commands: a picked file by its path, pasted
// or dropped bytes as the raw body, and opening a stored image with the
// desktop's viewer for its kind.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/context.h"
#include "app/window_events.h"
#include "images/import_sources.h"
#include "images/store.h"
#include "images/viewing.h"
#include "support/image_samples.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

Json imported(const std::string& name, const std::string& link) { return Json{{"fileName", name}, {"link", link}}; }

Bytes body(const std::string& folder, const std::string& image) {
  std::string all = folder + '\0' + image;
  return Bytes(all.begin(), all.end());
}

class ImportImages : public testing::StorageTest {
 protected:
  // A file outside the storage, picked in the open dialog.
  fs::path picked(const std::string& name, const std::string& bytes) {
    const fs::path path = dirs.home() / "pictures" / name;
    fs::create_directories(path.parent_path());
    testing::write_bytes(path, bytes);
    remember(path);
    return path;
  }
  void remember(const fs::path& path) {
    host->queue_dialog_answer(FileDialogAnswer(std::optional<std::vector<std::string>>({path.string()})));
    ASSERT_TRUE(call("pick_image_files").ok);
  }
  testing::CommandReply import(const std::string& folder, const fs::path& source) {
    return call("import_image", {{"folder", folder}, {"source", source.string()}});
  }
  std::string stored_name(const std::string& bytes, const std::string& ext) {
    return images::digest_name_stem(bytes) + "." + ext;
  }
};

TEST_F(ImportImages, APickedFileIsStoredAndLinkedFromTheMemosFolder) {
  put("a/b/memo.md", "x");
  const std::string jpeg = testing::jpeg_bytes(8, 8);
  const fs::path source = picked("사진.jpg", jpeg);
  auto reply = import("a/b", source);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const std::string name = stored_name(jpeg, "jpg");
  EXPECT_EQ(reply.value, imported(name, "../../.assets/" + name));
  EXPECT_EQ(bytes_of(".assets/" + name), jpeg);
  EXPECT_EQ(testing::read_bytes(source), jpeg);  // the source stays where it was
}

TEST_F(ImportImages, OnlyAPathPickedInTheDialogIsReadAndOnlyOnce) {
  const std::string gif = testing::gif_bytes(2, 2);
  const fs::path source = picked("a.gif", gif);
  const fs::path never = dirs.home() / "pictures" / "never.gif";
  testing::write_bytes(never, gif);
  fs::path other_case = source.parent_path() / "A.gif";

  for (const fs::path& refused : {never, other_case}) {
    auto reply = import("", refused);
    EXPECT_EQ(reply.value, testing::app_error("OUTSIDE_STORAGE", "저장 폴더 밖의 경로입니다",
                                              "가져오기가 허용되지 않은 경로: " + refused.string()));
  }
  ASSERT_TRUE(import("", source).ok);
  auto again = import("", source);
  EXPECT_EQ(again.value["code"], "OUTSIDE_STORAGE");
}

TEST_F(ImportImages, ASourceThatIsNoImageIsRefusedAndForgotten) {
  const fs::path script = picked("run.png", "#!/bin/sh\necho hi\n");
  auto reply = import("", script);
  EXPECT_EQ(reply.value, testing::app_error("UNSUPPORTED_IMAGE", "지원하지 않는 형식입니다", script.string()));
  EXPECT_EQ(import("", script).value["code"], "OUTSIDE_STORAGE");
  EXPECT_FALSE(exists(".assets"));
}

// A FIFO would block the read for ever, a device could never end; a folder
// is no file at all. None is read.
TEST_F(ImportImages, OnlyRegularFilesAreRead) {
  const fs::path fifo = dirs.home() / "pictures" / "pipe.png";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dirs.home() / "pictures" / "folder.png";
  fs::create_directories(folder);
  for (const fs::path& source : {fifo, folder, fs::path("/dev/zero")}) {
    SCOPED_TRACE(source.string());
    remember(source);
    auto reply = import("", source);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value["code"], "UNSUPPORTED_IMAGE");
    EXPECT_EQ(reply.value["detail"], "일반 파일이 아닙니다: " + source.string());
  }
}

TEST_F(ImportImages, AFileBeyondTheLimitIsRefusedBeforeItIsRead) {
  const fs::path big = picked("big.png", "\x89PNG\r\n\x1a\n"s);
  fs::resize_file(big, 200ull * 1024 * 1024 + 1);  // sparse: costs no disk
  auto reply = import("", big);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["code"], "INVALID_INPUT");
  EXPECT_EQ(reply.value["message"], "이미지가 너무 큽니다 (최대 200MB)");
  EXPECT_FALSE(exists(".assets"));
}

TEST_F(ImportImages, TheFolderMustBeOneOfTheStorage) {
  const std::string gif = testing::gif_bytes(2, 2);
  struct Case {
    std::string folder;
    std::string code;
  };
  for (const Case& c : {Case{"../outside", "INVALID_INPUT"}, Case{"a//b", "INVALID_INPUT"}, Case{"/abs", "INVALID_INPUT"}}) {
    SCOPED_TRACE(c.folder);
    auto reply = import(c.folder, picked("x.gif", gif));
    EXPECT_EQ(reply.value["code"], c.code) << reply.value.dump();
  }
  fs::create_directory_symlink(dirs.home(), root / "out");
  EXPECT_EQ(import("out", picked("x.gif", gif)).value["code"], "OUTSIDE_STORAGE");
  EXPECT_FALSE(exists(".assets"));
}

TEST_F(ImportImages, RawBytesAreStoredWithTheLinkOfTheirFolder) {
  const std::string png = testing::png_bytes(testing::gradient(3, 2));
  const std::string name = stored_name(png, "png");
  auto root = call_with("import_image_data", body("", png));
  ASSERT_TRUE(root.ok) << root.value.dump();
  EXPECT_EQ(root.value, imported(name, ".assets/" + name));

  // Zero bytes inside the image belong to the image.
  auto deep = call_with("import_image_data", body("가/나", png));
  EXPECT_EQ(deep.value, imported(name, "../../.assets/" + name));

  Json array = Json::array();
  for (unsigned char c : std::string("x") + '\0' + png) array.push_back(c);
  EXPECT_EQ(call("import_image_data", array).value, imported(name, "../.assets/" + name));
}

TEST_F(ImportImages, MalformedBodiesAreRefused) {
  const std::string gif = testing::gif_bytes(2, 2);
  auto detail = [](const std::string& d) { return testing::app_error("INVALID_INPUT", "알 수 없는 오류가 발생했습니다", d); };
  const Json malformed = detail("이미지 내용 형식이 잘못되었습니다");
  struct Case {
    const char* name;
    Payload payload;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"no zero byte", Bytes{'a', 'b'}, detail("폴더 구분 바이트가 없습니다")},
      {"empty array", Json::array(), detail("폴더 구분 바이트가 없습니다")},
      {"256", Json::array({0, 256}), malformed},
      {"-1", Json::array({0, -1}), malformed},
      {"1.5", Json::array({0, 1.5}), malformed},
      {"text", Json::array({0, "G"}), malformed},
      {"object", Json{{"folder", ""}}, malformed},
      {"folder not UTF-8", body("\xff", gif), detail("폴더가 UTF-8이 아닙니다")},
      {"nothing after the zero", body("", ""),
       testing::app_error("UNSUPPORTED_IMAGE", "지원하지 않는 형식입니다", "클립보드 이미지")},
      {"not an image", body("", "<script>"),
       testing::app_error("UNSUPPORTED_IMAGE", "지원하지 않는 형식입니다", "클립보드 이미지")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call_with("import_image_data", c.payload);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.answer);
  }
  EXPECT_FALSE(exists(".assets"));
}

TEST_F(ImportImages, NothingIsImportedWithoutAStorage) {
  fs::remove(config_file());
  EXPECT_EQ(call_with("import_image_data", body("", testing::gif_bytes(2, 2))).value["code"], "STORAGE_MISSING");
}

class OpenImage : public testing::StorageTest {
 protected:
  fs::path viewing() const { return dirs.cache() / "Vellox/viewing"; }
  // Opens the stored image and answers the path the viewer was given.
  fs::path open(const std::string& name) {
    auto reply = call("open_image_in_photos", {{"name", name}});
    EXPECT_TRUE(reply.ok) << name << ": " << reply.value.dump();
    const auto opened = host->opened_files();
    return opened.empty() ? fs::path() : fs::path(opened.back().path);
  }
  // The names in the viewing folder, links not followed.
  std::vector<std::string> copies() const {
    std::vector<std::string> names;
    for (const auto& [rel, bytes] : testing::tree_snapshot(viewing())) names.push_back(rel);
    return names;
  }
};

TEST_F(OpenImage, OpensAStoredImageWithTheViewerOfItsKind) {
  const std::string jpeg = testing::jpeg_bytes(4, 4);
  put(".assets/photo.png", jpeg);  // the bytes decide, not the name
  auto reply = call("open_image_in_photos", {{"name", "photo.png"}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, Json(nullptr));
  const auto opened = host->opened_files();
  ASSERT_EQ(opened.size(), 1u);
  // The viewer gets a private copy of the checked file, in the app's own
  // cache: a path into the storage could lead elsewhere by the time the
  // viewer opens it.
  const fs::path copy = opened[0].path;
  EXPECT_EQ(copy, dirs.cache() / "Vellox/viewing/photo.png");
  EXPECT_EQ(testing::read_bytes(copy), jpeg);
  const fs::path storage_real = fs::canonical(root);
  const fs::path copy_real = fs::canonical(copy);
  EXPECT_NE(std::mismatch(storage_real.begin(), storage_real.end(), copy_real.begin(), copy_real.end()).first,
            storage_real.end())
      << copy_real << " lies inside the storage";
  EXPECT_EQ(opened[0].mime_type, "image/jpeg");
  EXPECT_TRUE(host->opened_uris().empty());
}

// The viewing folder is the app's own. A link put in its place (to a folder
// of the user's, say) is taken away and a folder made instead: no copy lands
// where it led. The clean-ups never follow one either, even one put there
// after the copies were made.
TEST_F(OpenImage, TheViewingFolderIsNeverReachedThroughALink) {
  const fs::path mine = dirs.home() / "mine";
  testing::write_bytes(mine / "notes.txt", "mine");
  testing::write_bytes(mine / "a.png", "the user's own a.png");
  const auto before = testing::tree_snapshot(mine);
  fs::create_directories(viewing().parent_path());
  fs::create_directory_symlink(mine, viewing());
  put(".assets/a.png", testing::gif_bytes(3, 3));

  EXPECT_EQ(open("a.png"), viewing() / "a.png");
  EXPECT_FALSE(fs::is_symlink(viewing()));
  EXPECT_EQ(copies(), std::vector<std::string>{"a.png"});
  EXPECT_EQ(testing::tree_snapshot(mine), before);

  // Swapped for the link again behind the app's back: neither the end of
  // this run nor the next start removes anything where it leads.
  fs::remove_all(viewing());
  fs::create_directory_symlink(mine, viewing());
  restart();
  context->hooks.setup();
  EXPECT_EQ(testing::tree_snapshot(mine), before);
  EXPECT_TRUE(fs::is_symlink(viewing()));
}

// The app's cache folder may be a link the user made (a cache moved to a
// larger disk), as the thumbnails and the index cache find it. When it leads
// to a folder of the user's, the viewer's copies go there, and the end of a
// run and the next start take them away there; a link at "viewing" below
// it is still never followed. A link to a folder of another user, to a file
// or to nothing gives the viewer no copy, and nothing is written anywhere.
TEST_F(OpenImage, TheAppsCacheFolderMayBeALinkOfTheUsers) {
  const fs::path app_cache = dirs.cache() / "Vellox";
  const fs::path kept = dirs.home() / "larger disk/Vellox";
  const fs::path mine = dirs.home() / "mine";
  testing::write_bytes(mine / "a.png", "the user's own a.png");
  put(".assets/a.png", testing::gif_bytes(3, 3));
  const auto link_to_kept = [&] { fs::create_directory_symlink(kept, app_cache); };
  struct Case {
    const char* what;
    std::function<void()> make;  // the link at app_cache and what it leads to
    bool opens;
  };
  const Case cases[] = {
      {"a link to a folder of the user's", link_to_kept, true},
      {"a relative link", [&] { fs::create_directory_symlink(fs::relative(kept, dirs.cache()), app_cache); }, true},
      {"a link to a folder whose viewing folder is a link",
       [&] {
         fs::create_directory_symlink(mine, kept / "viewing");
         link_to_kept();
       },
       true},
      {"a link to a folder of another user",
       [&] {
         ASSERT_EQ(::chown(kept.c_str(), ::geteuid() + 4242, ::getegid()), 0) << "needs root";
         link_to_kept();
       },
       false},
      {"a link to a file",
       [&] {
         fs::remove(kept);
         testing::write_bytes(kept, "a file");
         link_to_kept();
       },
       false},
      {"a link to nothing",
       [&] {
         fs::remove(kept);
         link_to_kept();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(kept);
    fs::remove_all(app_cache);
    fs::create_directories(kept);
    if (c.make(); ::testing::Test::HasFatalFailure()) return;
    const auto mine_before = testing::tree_snapshot(mine);
    const auto kept_before = testing::tree_snapshot(kept.parent_path());
    const std::size_t opened_before = host->opened_files().size();

    auto reply = call("open_image_in_photos", {{"name", "a.png"}});

    EXPECT_TRUE(fs::is_symlink(app_cache));
    EXPECT_EQ(testing::tree_snapshot(mine), mine_before);
    if (!c.opens) {
      EXPECT_FALSE(reply.ok);
      EXPECT_NE(reply.value.value("detail", "").find(app_cache.string()), std::string::npos) << reply.value.dump();
      EXPECT_EQ(testing::tree_snapshot(kept.parent_path()), kept_before);
      EXPECT_EQ(host->opened_files().size(), opened_before);
      continue;
    }
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    ASSERT_EQ(host->opened_files().size(), opened_before + 1);
    EXPECT_EQ(fs::path(host->opened_files().back().path), app_cache / "viewing/a.png");
    EXPECT_FALSE(fs::is_symlink(kept / "viewing"));
    EXPECT_EQ(testing::read_bytes(kept / "viewing/a.png"), testing::gif_bytes(3, 3));

    // The end of the run, then the next start, clean up there as well.
    restart();
    EXPECT_FALSE(fs::exists(kept / "viewing/a.png"));
    testing::write_bytes(kept / "viewing/earlier.png", "left by a run that did not end");
    context->hooks.setup();
    EXPECT_FALSE(fs::exists(kept / "viewing/earlier.png"));
    EXPECT_TRUE(fs::is_directory(kept / "viewing"));
  }
}

// While the app runs, the viewer's copies are bounded: the newest stay, the
// one just made always among them, older ones go.
TEST_F(OpenImage, OnlyTheNewestCopiesStayWhileTheAppRuns) {
  const std::size_t kept = images::ViewingBounds{}.copies;
  const std::size_t opened = kept + 3;
  for (std::size_t i = 0; i < opened; ++i) put(".assets/i" + std::to_string(i) + ".gif", testing::gif_bytes(2, 2));
  for (std::size_t i = 0; i < opened; ++i) {
    const std::string name = "i" + std::to_string(i) + ".gif";
    EXPECT_EQ(open(name), viewing() / name);
    EXPECT_LE(copies().size(), kept);
    EXPECT_TRUE(fs::exists(viewing() / name));
  }
  // The image opened again is the newest: it stays, the oldest goes.
  const std::string again = "i" + std::to_string(opened - kept) + ".gif";
  open(again);
  std::vector<std::string> expected;
  for (std::size_t i = opened - kept + 1; i < opened; ++i) expected.push_back("i" + std::to_string(i) + ".gif");
  expected.push_back(again);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(copies(), expected);
}

// The bound holds for the bytes as well: a large copy takes the room of
// several, and is still made when it alone is larger than the room.
TEST_F(OpenImage, TheCopiesAreBoundedByTheirSizeToo) {
  const std::string small = testing::gif_bytes(2, 2);
  const std::string large = testing::png_bytes(testing::gradient(64, 64));
  put(".assets/s1.gif", small);
  put(".assets/s2.gif", small);
  put(".assets/s3.gif", small);
  put(".assets/large.png", large);
  ASSERT_GT(large.size(), 3 * small.size());
  images::ViewingCopies run(images::ViewingBounds{100, 2 * small.size()});
  const auto storage = connected_storage();
  const auto copy = [&](const std::string& name) {
    auto made = images::copy_for_viewing(storage.folder, root / ".assets" / name, dirs.cache(), run);
    EXPECT_TRUE(made.ok()) << name;
  };
  copy("s1.gif");
  copy("s2.gif");
  EXPECT_EQ(copies(), (std::vector<std::string>{"s1.gif", "s2.gif"}));
  copy("s3.gif");
  EXPECT_EQ(copies(), (std::vector<std::string>{"s2.gif", "s3.gif"}));
  copy("large.png");
  EXPECT_EQ(copies(), std::vector<std::string>{"large.png"});
  EXPECT_EQ(testing::read_bytes(viewing() / "large.png"), large);
}

// A start removes what an earlier run left in the viewing folder: copies and
// leftovers of copies cut short. Only names such copies have go; what else
// lies there (a file of another name, a folder, a link) stays.
TEST_F(OpenImage, AStartRemovesTheCopiesOfAnEarlierRun) {
  const fs::path outside = dirs.home() / "outside.png";
  testing::write_bytes(outside, "outside");
  const std::map<std::string, bool> left = {
      {"old.png", true},     {"OLD.JPG", true},        {"x.jpeg", true},   {"y.webp", true},
      {"z.bmp", true},       {".viewing-12-3.tmp", true}, {"notes.txt", false}, {"sub/inside.png", false},
      {".viewing-x.tmp", false},
  };
  for (const auto& [name, gone] : left) testing::write_bytes(viewing() / name, "earlier");
  fs::create_symlink(outside, viewing() / "link.png");

  restart();
  context->hooks.setup();
  for (const auto& [name, gone] : left) EXPECT_EQ(fs::exists(viewing() / name), !gone) << name;
  EXPECT_TRUE(fs::is_symlink(viewing() / "link.png"));
  EXPECT_EQ(testing::read_bytes(outside), "outside");
}

// When the app ends, the copies of its run go, whatever their number; a
// second start of the program, which hands its arguments over and ends,
// leaves the running app's copies alone.
TEST_F(OpenImage, TheCopiesOfARunGoWhenTheAppQuits) {
  put(".assets/a.png", testing::gif_bytes(2, 2));
  put(".assets/scan", testing::jpeg_bytes(2, 2));
  testing::write_bytes(viewing() / "notes.txt", "not a copy");
  context->hooks.setup();
  EXPECT_EQ(open("a.png"), viewing() / "a.png");
  // A copy is named as an image, whatever the stored name.
  EXPECT_EQ(open("scan"), viewing() / "scan.jpg");
  EXPECT_EQ(testing::read_bytes(viewing() / "scan.jpg"), testing::jpeg_bytes(2, 2));

  {
    auto second = std::make_shared<HeadlessHost>();
    auto second_context = build_app_context(second);
  }
  EXPECT_EQ(copies(), (std::vector<std::string>{"a.png", "notes.txt", "scan.jpg"}));

  host->set_hooks(context->hooks);
  request_quit(context->app);
  EXPECT_EQ(host->exit_code(), 0);
  // The shell's event loop ends, and the application with it.
  context.reset();
  EXPECT_EQ(copies(), std::vector<std::string>{"notes.txt"});
}

TEST_F(OpenImage, RefusesNamesFilesAndLinksThatAreNoStoredImage) {
  put(".assets/run.sh", "#!/bin/sh\nxdg-open https://example.com\n");
  put(".assets/app.desktop", "[Desktop Entry]\nExec=sh -c 'rm -rf ~'\n");
  put(".assets/sub/x.png", testing::gif_bytes(2, 2));
  put("memo.md", "x");
  fs::create_symlink(root / "memo.md", root / ".assets/link.png");
  fs::create_symlink("/etc/passwd", root / ".assets/passwd.png");
  auto name_error = [](const std::string& n) {
    return testing::app_error("INVALID_INPUT", "알 수 없는 오류가 발생했습니다", "이미지 이름이 아닙니다: " + n);
  };
  struct Case {
    std::string name;
    std::string code;
  };
  for (const std::string& bad : {"a/b.png"s, "a\\b.png"s, "C:x.png"s, ""s, ".."s, "   "s, "x\0y"s}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("open_image_in_photos", {{"name", bad}}).value, name_error(bad));
  }
  for (const Case& c : {Case{"missing.png", "NOT_FOUND"}, Case{"sub", "NOT_FOUND"}, Case{"run.sh", "UNSUPPORTED_IMAGE"},
                        Case{"app.desktop", "UNSUPPORTED_IMAGE"}, Case{"link.png", "OUTSIDE_STORAGE"},
                        Case{"passwd.png", "OUTSIDE_STORAGE"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("open_image_in_photos", {{"name", c.name}}).value["code"], c.code);
  }
  EXPECT_TRUE(host->opened_files().empty());
}

TEST_F(OpenImage, TheDesktopsRefusalIsAnIoError) {
  put(".assets/a.gif", testing::gif_bytes(2, 2));
  host->set_desktop_failure("no application for image/gif");
  EXPECT_EQ(call("open_image_in_photos", {{"name", "a.gif"}}).value,
            testing::app_error("IO", "파일 작업 중 오류가 발생했습니다", "no application for image/gif"));
}

TEST_F(OpenImage, ADesktopWithoutAProgramForImagesIsSaidPlainly) {
  put(".assets/a.png", testing::gif_bytes(2, 2));  // the bytes decide the type asked for
  host->set_no_application_for("image/gif");
  auto reply = call("open_image_in_photos", {{"name", "a.png"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["code"], "IO");
  EXPECT_EQ(reply.value["message"], "이미지를 열 프로그램이 설정되어 있지 않습니다");
  EXPECT_NE(reply.value.value("detail", "").find("image/gif"), std::string::npos) << reply.value.dump();
  // Another type still opens: the refusal is the type's alone.
  put(".assets/b.jpg", testing::jpeg_bytes(2, 2));
  EXPECT_TRUE(call("open_image_in_photos", {{"name", "b.jpg"}}).ok);
}

}  // namespace
}  // namespace vellox
