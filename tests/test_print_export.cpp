// Printing and exporting a memo through the commands: the print body, the
// save dialog of the export, the written document and its errors.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "images/html.h"
#include "images/html_document.h"
#include "platform/fs.h"
#include "support/image_samples.h"
#include "support/storage_fixture.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;

class PrintExport : public testing::StorageTest {
 protected:
  // The answer is queued before the call because the command asks for it while it runs. An empty
  // optional stands for a dialog the user cancelled.
  testing::CommandReply export_to(const std::string& memo, std::optional<std::string> chosen) {
    host->queue_save_answer(SaveDialogAnswer(std::move(chosen)));
    return call("export_memo_html", {{"path", memo}});
  }
  fs::path out(const std::string& name) const { return dirs.home() / name; }
};

TEST_F(PrintExport, PrintGivesThePlainTitleAndTheBodyWithImagesInside) {
  const std::string gif = testing::gif_bytes(2, 2);
  put(".assets/p.gif", gif);
  // The memo lies in f/, so ../.assets/p.gif resolves to the image put at .assets/p.gif above.
  put("f/memo.md", testing::memo_bytes({"## <Title> **b**", "![](../.assets/p.gif)", "https://e.com", "![](https://e.com/x.png)"}));
  auto reply = call("print_memo_body", {{"path", "f/memo.md"}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["title"], "<Title> b");  // not escaped: the page shows it as text
  // The first line becomes the h1 although it is written with two hashes. The stored image is
  // carried inside the page as base64, the bare address stays plain text, and the image on the web
  // gives way to a placeholder.
  EXPECT_EQ(reply.value["html"],
            "<h1>&lt;Title&gt; <strong>b</strong></h1>\n"
            "<figure class=\"image\"><img src=\"data:image/gif;base64," + images::encode_base64(gif) +
                "\" alt=\"\"></figure>\n"
                "<p>https://e.com</p>\n"
                "<figure class=\"image\">" +
                images::render_no_image_placeholder("웹 주소 이미지를 불러올 수 없습니다", false) + "</figure>\n");
}

TEST_F(PrintExport, AnEmptyMemoAndTheErrors) {
  put("empty.md", testing::memo_bytes({}));
  EXPECT_EQ(call("print_memo_body", {{"path", "empty.md"}}).value, (Json{{"title", "제목 없음"}, {"html", ""}}));
  // The last byte, 0xC7, opens a two-byte UTF-8 sequence that ends there, and nine bytes are no
  // whole number of UTF-16 units.
  put("bad.md", "abc\r\nabc\xC7");  // no decoder takes it
  EXPECT_EQ(call("print_memo_body", {{"path", "bad.md"}}).value,
            testing::app_error("UNREADABLE_FORMAT", "이 메모는 읽을 수 없는 형식입니다", "UTF-8·UTF-16·시스템 코드 페이지로 읽지 못함"));
  EXPECT_EQ(call("print_memo_body", {{"path", "missing.md"}}).value["code"], "NOT_FOUND");
  EXPECT_EQ(call("print_memo_body", {{"path", "../x.md"}}).value["code"], "INVALID_INPUT");
}

TEST_F(PrintExport, ExportAsksWhereAndWritesTheDocument) {
  put("sub/회의 메모.md", testing::memo_bytes({"제목 & <b>", "본문"}));
  auto reply = export_to("sub/회의 메모.md", out("회의.HTM").string());
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value, (Json{{"fileName", "회의.HTM"}}));

  const auto dialogs = host->save_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_TRUE(dialogs[0].on_main_thread);
  // The suggested name is the memo's own with .md replaced by .html, without its folder sub/.
  EXPECT_EQ(dialogs[0].options, (SaveDialogOptions{"main", "HTML로 내보내기", "HTML 문서", {"html", "htm"}, "회의 메모.html"}));

  const auto storage = connected_storage();
  // The expected document is put together by the same renderers, so the comparison pins how the
  // export combines them; the title check further down is literal and pins the escaping.
  const std::string body = images::render_memo_html(storage.folder, root, {"제목 & <b>", "본문"}, true).html;
  EXPECT_EQ(testing::read_bytes(out("회의.HTM")), images::render_html_document("제목 & <b>", body, false));
  EXPECT_NE(testing::read_bytes(out("회의.HTM")).find("<title>제목 &amp; &lt;b&gt;</title>"), std::string::npos);

  // The same memo again to the same file leaves it untouched.
  const auto inode = platform::stat_path(platform::outside, out("회의.HTM"))->inode;
  ASSERT_TRUE(export_to("sub/회의 메모.md", out("회의.HTM").string()).ok);
  // Renaming a new file over the old one would give the path another inode, so an equal number
  // shows that no such replacement took place.
  EXPECT_EQ(platform::stat_path(platform::outside, out("회의.HTM"))->inode, inode);
}

TEST_F(PrintExport, AWebImageBringsItsScriptAndPolicy) {
  put("web.md", testing::memo_bytes({"t", "![](https://e.com/x.png)"}));
  ASSERT_TRUE(export_to("web.md", out("web.html").string()).ok);
  const std::string doc = testing::read_bytes(out("web.html"));
  EXPECT_NE(doc.find(images::export_policy(true)), std::string::npos);
  EXPECT_NE(doc.find("<script>" + std::string(images::kWebImageScript) + "</script>"), std::string::npos);
  // Unlike the print body, the export keeps the web address in the image element.
  EXPECT_NE(doc.find("<img class=\"web-image\" src=\"https://e.com/x.png\""), std::string::npos);
}

TEST_F(PrintExport, CancellingOrFailingWritesNothing) {
  put("memo.md", testing::memo_bytes({"x"}));
  // Cancelling is no error: the reply's value is null.
  EXPECT_EQ(export_to("memo.md", std::nullopt).value, Json(nullptr));

  // Here the dialog itself fails, and its text becomes the detail of the error.
  host->queue_save_answer(SaveDialogAnswer(err(std::string("portal gone"))));
  EXPECT_EQ(call("export_memo_html", {{"path", "memo.md"}}).value,
            testing::app_error("IO", "파일 작업 중 오류가 발생했습니다", "portal gone"));

  // Only the last extension counts, so memo.html.txt is refused; .html alone is a file name
  // without an extension, and a bare memo gets none added.
  for (const std::string name : {"memo.txt", "memo.html.txt", ".html", "memo"}) {
    SCOPED_TRACE(name);
    const fs::path target = out(name);
    EXPECT_EQ(export_to("memo.md", target.string()).value,
              (Json{{"code", "INVALID_INPUT"}, {"detail", target.string()}, {"message", "HTML 파일(.html)로만 내보낼 수 있습니다"}}));
    EXPECT_FALSE(fs::exists(target));
  }
  // This one ends in .html, so it is refused for being an address and not for its extension.
  EXPECT_EQ(export_to("memo.md", "sftp://host/x.html").value["code"], "INVALID_INPUT");
  // A missing target folder is reported, not created.
  EXPECT_EQ(export_to("memo.md", out("no/such/folder/x.html").string()).value["code"], "NOT_FOUND");
}

TEST_F(PrintExport, APathThatIsNoMemoFailsBeforeTheDialog) {
  for (const std::string path : {"missing.md", "a.txt", "../x.md"}) {
    EXPECT_FALSE(call("export_memo_html", {{"path", path}}).ok);
  }
  EXPECT_TRUE(host->save_dialogs().empty());
}

}  // namespace
}  // namespace vellox
