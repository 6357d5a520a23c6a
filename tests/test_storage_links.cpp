// Links inside the storage that lead out of it: the image folder, the trash
// folder or a folder on the way pointing at a folder outside, and the
// storage's own link pointed at another folder after it was opened. No
// command reads, writes, moves or deletes through them; each answers a
// clear error and the folder outside stays as it was.
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "commands/images.h"
#include "platform/time.h"
#include "support/image_samples.h"
#include "support/storage_fixture.h"
#include "support/system_trash.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using testing::CommandReply;

[[maybe_unused]] const bool kTrash = testing::use_program_system_trash();

constexpr std::int64_t kDay = 24LL * 60 * 60 * 1000;

Bytes image_body(const std::string& folder, const std::string& image) {
  std::string all = folder + '\0' + image;
  return Bytes(all.begin(), all.end());
}

class StorageLinks : public testing::StorageTest {
 public:
  StorageLinks() {
    outside = place("outside");
    testing::write_bytes(outside / "old.png", testing::png_bytes(testing::gradient(2, 2)));
    testing::write_bytes(outside / "m.md", testing::memo_bytes({"# 밖", "밖의 글"}));
    put("m.md", testing::memo_bytes({"# 안", "안의 글"}));
    testing::clear_program_system_trash();
  }
  // A link inside the storage at rel to the outside folder.
  void link_out(const std::string& rel) {
    fs::create_directories((root / rel).parent_path());
    fs::create_directory_symlink(outside, root / rel);
  }
  bool system_trash_is_empty() const {
    const fs::path files = testing::program_system_trash() / "files";
    return !fs::exists(files) || fs::is_empty(files);
  }

  fs::path outside;
};

struct LinkCase {
  const char* name;
  std::function<void(StorageLinks&)> prepare;
  std::function<CommandReply(StorageLinks&)> act;
  const char* code;     // the error the command answers; none: it answers ok, having done nothing
  const char* message;  // its message
};

const LinkCase kCases[] = {
    {"an image folder outside is never cleaned into the system trash",
     [](StorageLinks& t) { t.link_out(".assets"); },
     [](StorageLinks& t) -> CommandReply {
       auto result = clean_unused_images(t.app_data(), t.connected_storage(), platform::now_ms() + 3 * kDay);
       if (result) return CommandReply{true, cleanup_result_to_json(*result)};
       return CommandReply{false, app_error_to_json(result.error())};
     },
     nullptr, nullptr},
    {"moving to a trash folder outside is refused",
     [](StorageLinks& t) { t.link_out(".trash"); },
     [](StorageLinks& t) { return t.call("move_to_trash", Json{{"path", "m.md"}}); },
     "OUTSIDE_STORAGE", "저장 폴더 밖의 경로입니다"},
    {"the image store does not write into an image folder outside",
     [](StorageLinks& t) { t.link_out(".assets"); },
     [](StorageLinks& t) {
       return t.call_with("import_image_data", image_body("", testing::gif_bytes(2, 2)));
     },
     "OUTSIDE_STORAGE", "저장 폴더 밖의 경로입니다"},
    {"a memo below a folder that leads outside is not saved",
     [](StorageLinks& t) { t.link_out("mid"); },
     [](StorageLinks& t) {
       return t.call("save_memo_content",
                     Json{{"path", "mid/m.md"}, {"lines", Json::array({"# 새", "덮어쓰기"})}, {"version", nullptr}});
     },
     "OUTSIDE_STORAGE", "저장 폴더 밖의 경로입니다"},
    {"a memo is not made in a folder that leads outside",
     [](StorageLinks& t) { t.link_out("mid"); },
     [](StorageLinks& t) { return t.call("create_memo", Json{{"folder", "mid"}, {"lines", Json::array({"# 새"})}}); },
     "OUTSIDE_STORAGE", "저장 폴더 밖의 경로입니다"},
};

void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.name; }

class StorageLinkCases : public StorageLinks, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(StorageLinkCases, NothingOutsideIsTouched) {
  const LinkCase& c = GetParam();
  c.prepare(*this);
  const auto outside_before = testing::tree_snapshot(outside);
  const auto memo_before = bytes_of("m.md");

  CommandReply reply = c.act(*this);

  if (c.code) {
    EXPECT_FALSE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["code"], c.code) << reply.value.dump();
    EXPECT_EQ(reply.value["message"], c.message) << reply.value.dump();
  } else {
    // The daily clean-up takes an image folder it cannot read as empty.
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["cleaned"], 0) << reply.value.dump();
  }
  EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
  EXPECT_EQ(bytes_of("m.md"), memo_before);
  EXPECT_TRUE(system_trash_is_empty());
}

INSTANTIATE_TEST_SUITE_P(Links, StorageLinkCases, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// The storage was opened through a link; the link is then pointed at a
// folder that is no storage. Nothing of that folder is listed, read or
// written: the storage is missing.
class RepointedStorageLink : public testing::StorageTest {
 protected:
  RepointedStorageLink() : testing::StorageTest(testing::StorageOptions().recorded("real", "repointed-id")) {}
};

TEST_F(RepointedStorageLink, AnswersStorageMissing) {
  put("m.md", testing::memo_bytes({"# 안", "안의 글"}));
  const fs::path link = place("link-parent") / "store";
  fs::create_directory_symlink(root, link);
  set_current_storage(link, "repointed-id");
  ASSERT_TRUE(call("load_tree").ok);
  ASSERT_TRUE(call("read_memo_content", Json{{"path", "m.md"}}).ok);

  const fs::path other = place("other");
  testing::write_bytes(other / "m.md", testing::memo_bytes({"# 남의 것", "남의 글"}));
  fs::remove(link);
  fs::create_directory_symlink(other, link);
  const auto other_before = testing::tree_snapshot(other);

  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"load_tree", Json::object()},
           {"read_memo_content", Json{{"path", "m.md"}}},
           {"save_memo_content", Json{{"path", "m.md"}, {"lines", Json::array({"# 새", "덮어쓰기"})}, {"version", nullptr}}},
           {"create_memo", Json{{"folder", ""}, {"lines", Json::array({"# 새"})}}},
       }) {
    SCOPED_TRACE(command);
    CommandReply reply = call(command, args);
    EXPECT_FALSE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value["code"], "STORAGE_MISSING") << reply.value.dump();
    EXPECT_EQ(reply.value["message"], "저장 폴더를 찾을 수 없습니다") << reply.value.dump();
  }
  EXPECT_EQ(testing::tree_snapshot(other), other_before);
  EXPECT_EQ(bytes_of("m.md"), testing::memo_bytes({"# 안", "안의 글"}));
}

}  // namespace
}  // namespace vellox
