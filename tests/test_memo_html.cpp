// A memo as HTML: the line renderer byte for byte, images embedded or
// replaced by their placeholder, the plain title, and memo texts that try
// to become markup or script rendered inert.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "images/html.h"
#include "images/html_document.h"
#include "platform/root_folder.h"
#include "support/image_samples.h"
#include "support/temp_dir.h"

namespace vellox {
namespace {

namespace fs = std::filesystem;
using images::render_line_html;

TEST(MemoHtml, TextLinesByteForByte) {
  struct Case {
    std::string line;
    bool title, links;
    std::string html;
  };
  // The title flag turns a plain line or a lower heading into h1, but leaves an empty line and a
  // created line as paragraphs. A link leaves out the full stop or closing bracket after it, and
  // needs a host. Bold opens before a non-space and closes after one: in "** b** **b ** ****" the
  // run opens at index 7, passes the marks at 11 and 14 because a space precedes them, and closes
  // at 15, leaving one star over.
  const Case cases[] = {
      {"", false, false, "<p><br></p>"},
      {"", true, true, "<p><br></p>"},
      {"# ", false, false, "<h1></h1>"},
      {"- ", false, false, "<p><span class=\"bullet\">●</span></p>"},
      {"-", false, false, "<p>-</p>"},
      {"#### word", false, false, "<p>#### word</p>"},
      {"#word", false, false, "<p>#word</p>"},
      {"###", false, false, "<p>###</p>"},
      {"## Sub", true, false, "<h1>Sub</h1>"},
      {"## Sub", false, false, "<h2>Sub</h2>"},
      {"###  two spaces", false, false, "<h3> two spaces</h3>"},
      {"plain first line", true, false, "<h1>plain first line</h1>"},
      {"# - not a bullet", false, false, "<h1>- not a bullet</h1>"},
      {"- # not a heading", false, false, "<p><span class=\"bullet\">●</span># not a heading</p>"},
      {"a & b < c > d \" e ' f 한글", false, false, "<p>a &amp; b &lt; c &gt; d &quot; e &#39; f 한글</p>"},
      {"see https://example.com/a.", false, true, "<p>see <a href=\"https://example.com/a\">https://example.com/a</a>.</p>"},
      {"see https://example.com/a.", false, false, "<p>see https://example.com/a.</p>"},
      {"(http://x.org/한글)」", false, true, "<p>(<a href=\"http://x.org/한글\">http://x.org/한글</a>)」</p>"},
      {"HTTPS://EXAMPLE.COM/Path", false, true, "<p><a href=\"HTTPS://EXAMPLE.COM/Path\">HTTPS://EXAMPLE.COM/Path</a></p>"},
      {"xhttp://a.b", false, true, "<p>x<a href=\"http://a.b\">http://a.b</a></p>"},
      {"http:// https:///x http://?q http://#f http://.", false, true,
       "<p>http:// https:///x http://?q http://#f http://.</p>"},
      {"**b**", false, false, "<p><strong>b</strong></p>"},
      {"** b** **b **", false, false, "<p>** b** **b **</p>"},
      {"****", false, false, "<p>****</p>"},
      {"** b** **b ** ****", false, false, "<p>** b** <strong>b ** *</strong>*</p>"},
      {"***a***", false, false, "<p><strong>*a</strong>*</p>"},
      {"**bold words https://x.com/a**", false, true,
       "<p><strong>bold words </strong><a href=\"https://x.com/a\"><strong>https://x.com/a</strong></a></p>"},
      {"**bold words https://x.com/a**", false, false, "<p><strong>bold words https://x.com/a</strong></p>"},
      {"https://x.com/**word**", false, true, "<p><a href=\"https://x.com/**word\">https://x.com/**word</a>**</p>"},
      {"<!-- vellox created: 2024-01-01 10:00 -->", true, true,
       "<p>&lt;!-- vellox created: 2024-01-01 10:00 --&gt;</p>"},
      {"<!-- vellox created: -->", false, false, "<p>&lt;!-- vellox created: --&gt;</p>"},
      {"<!-- vellox created: **x** https://a.b -->", false, true,
       "<p>&lt;!-- vellox created: **x** https://a.b --&gt;</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(render_line_html(c.line, c.title, c.links), c.html);
  }
}

TEST(MemoHtml, BoldRunsAndPlainTitles) {
  using Runs = std::vector<std::pair<std::size_t, std::size_t>>;
  // A run covers its marks as well as its text: "**a**" is 0 to 5. In "***a***" the run closes at
  // the first pair after the letter, so the seventh character is left outside.
  EXPECT_EQ(images::split_bold_runs("**a**"), (Runs{{0, 5}}));
  EXPECT_EQ(images::split_bold_runs("***a***"), (Runs{{0, 6}}));
  EXPECT_EQ(images::split_bold_runs("****"), Runs{});
  EXPECT_EQ(images::split_bold_runs("** a**"), Runs{});
  // Unlike the title found when a memo is decoded, this one loses its heading, bullet and bold
  // marks.
  EXPECT_EQ(images::plain_title({"", "## **Bold** - other"}), "Bold - other");
  EXPECT_EQ(images::plain_title({"- **x** y"}), "x y");
  // The plain title is not escaped, so whoever puts it into HTML must do that. Six heading marks
  // are stripped here, although the line renderer shows four as plain text.
  EXPECT_EQ(images::plain_title({"###### six <b>"}), "six <b>");
  EXPECT_EQ(images::plain_title({"![a](b.png)", "  "}), "제목 없음");
}

TEST(MemoHtml, Base64AndWebUrls) {
  EXPECT_EQ(images::encode_base64(""), "");
  // One byte, 0x66, splits into 25 and 32, which are Z and g, and two padding signs fill the group
  // of four.
  EXPECT_EQ(images::encode_base64("f"), "Zg==");
  EXPECT_EQ(images::encode_base64("fo"), "Zm8=");
  EXPECT_EQ(images::encode_base64("foo"), "Zm9v");
  // These bytes yield the values 62 and above that only the last signs of the alphabet cover: the
  // slash shows that the standard alphabet is used, not the one for URLs.
  EXPECT_EQ(images::encode_base64("\xff\xfe\xfd\xfc"), "//79/A==");
  EXPECT_TRUE(images::is_web_url("HTTP://x"));
  // Only the scheme is looked at, in either case, so an address without a host passes here even
  // though the line renderer makes no link of it.
  EXPECT_TRUE(images::is_web_url("https://"));
  EXPECT_FALSE(images::is_web_url("javascript:alert(1)"));
  EXPECT_FALSE(images::is_web_url("ftp://x"));
}

class MemoImages : public ::testing::Test {
 protected:
  // Must be declared before the opened folder, whose initializer uses its path. Members are
  // destroyed in reverse, so the folder is released before the directory.
  testing::TempDir dir;
  // The folder plays a storage: images are read beneath it.
  std::shared_ptr<const platform::RootFolder> folder = platform::RootFolder::open(dir.path()).value();
  fs::path root() const { return dir.path(); }
  // Renders one image line with the memo lying in the storage root, and drops the flag for web
  // images; tests that need the flag call the renderer directly.
  std::string figure(const std::string& line, bool export_mode = false) const {
    return images::render_image_line(*folder, root(), line, export_mode).html;
  }
  // The placeholder as it stands in place of an image that cannot be shown: visible, hence the
  // false.
  static std::string placeholder_figure(const std::string& message) {
    return "<figure class=\"image\">" + images::render_no_image_placeholder(message, false) + "</figure>";
  }
};

TEST_F(MemoImages, EmbedsFilesOfAssetsWhateverTheLinksFolder) {
  const std::string gif = testing::gif_bytes(2, 2);
  testing::write_bytes(root() / ".assets/n.gif", gif);
  const std::string expected =
      "<figure class=\"image\"><img src=\"data:image/gif;base64," + images::encode_base64(gif) + "\" alt=\"a &quot;b\"></figure>";
  // Only the last part of the target counts, and it is looked up in the assets folder. A backslash
  // separates parts just as a slash does, so all four targets reach the same file.
  for (const std::string target : {".assets/n.gif", "n.gif", "../.assets/n.gif", "x\\y\\n.gif"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(figure("![a \"b](" + target + ")"), expected);
  }
  // A JPEG under a .png name is embedded as what it is.
  testing::write_bytes(root() / ".assets/j.png", testing::jpeg_bytes(2, 2));
  EXPECT_NE(figure("![](j.png)").find("data:image/jpeg;base64,"), std::string::npos);
}

TEST_F(MemoImages, PlaceholdersForWhatCannotBeEmbedded) {
  testing::write_bytes(root() / ".assets/text.png", "not an image");
  fs::create_directories(root() / ".assets/folder.png");
  testing::write_bytes(root() / "memo.gif", testing::gif_bytes(2, 2));
  // The link points to a valid GIF inside the storage, so the placeholder expected for it can only
  // come from its being a link.
  fs::create_symlink(root() / "memo.gif", root() / ".assets/link.gif");
  struct Case {
    std::string line, message;
  };
  // The message depends on the kind of target: a name with no regular file behind it is not found,
  // a file whose content is no image is unsupported, and another scheme or a drive path counts as
  // outside the storage. The web address gets its own message because this is not export mode.
  for (const Case& c : {Case{"![](missing.png)", "이미지를 찾을 수 없습니다"}, Case{"![](folder.png)", "이미지를 찾을 수 없습니다"},
                        Case{"![](link.gif)", "이미지를 찾을 수 없습니다"}, Case{"![](a/..)", "이미지를 찾을 수 없습니다"},
                        Case{"![](text.png)", "지원하지 않는 형식입니다"},
                        Case{"![](https://example.com/a.png)", "웹 주소 이미지를 불러올 수 없습니다"},
                        Case{"![](file:///etc/passwd)", "저장 폴더 밖의 이미지는 넣을 수 없습니다"},
                        Case{"![](C:\\x.png)", "저장 폴더 밖의 이미지는 넣을 수 없습니다"},
                        Case{"![](javascript:alert(1\\))", "저장 폴더 밖의 이미지는 넣을 수 없습니다"}}) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(figure(c.line), placeholder_figure(c.message));
  }
  // The placeholder with its fixed icon.
  EXPECT_EQ(images::render_no_image_placeholder("m", true).size(),
            std::string("<div class=\"no-image\" role=\"img\" aria-label=\"m\" hidden><span>m</span></div>").size() + 303);
}

// A ".assets" that is a link to a folder outside the storage holds none of
// its images: what lies there is not embedded.
TEST_F(MemoImages, AnAssetsFolderLeadingOutOfTheStorageIsNotRead) {
  testing::TempDir elsewhere;
  // A valid image under the very name the memo asks for, so the refusal must come from where the
  // folder leads.
  testing::write_bytes(elsewhere.path() / "n.gif", testing::gif_bytes(2, 2));
  fs::create_directory_symlink(elsewhere.path(), root() / ".assets");
  const auto html = images::render_memo_html(*folder, root(), {"![](n.gif)"}, true).html;
  // Export mode is on, yet the placeholder is the visible one: it is hidden only when it
  // accompanies a web image. The renderer ends each memo line with a line feed.
  EXPECT_EQ(html, placeholder_figure("저장 폴더 밖의 이미지는 넣을 수 없습니다") + "\n");
}

TEST_F(MemoImages, WebImagesAreReferencedOnlyInExport) {
  // The address holds an ampersand and quotes, which must be escaped in src or the attribute would
  // end early.
  const auto rendered = images::render_image_line(*folder, root(), "![](http://e.com/a.png?x=1&y=\"2\")", true);
  EXPECT_TRUE(rendered.uses_web_images);
  EXPECT_EQ(rendered.html, "<figure class=\"image\"><img class=\"web-image\" src=\"http://e.com/a.png?x=1&amp;y=&quot;2&quot;\" "
                           "alt=\"웹 주소 이미지를 불러올 수 없습니다\" referrerpolicy=\"no-referrer\">" +
                               images::render_no_image_placeholder("웹 주소 이미지를 불러올 수 없습니다", true) + "</figure>");
  const auto whole = images::render_memo_html(*folder, root(), {"![pic](https://e.com/a.png)", "text"}, true);
  EXPECT_TRUE(whole.uses_web_images);
  EXPECT_TRUE(whole.html.ends_with("<p>text</p>\n"));  // an image first: no title line
  // Outside export the same line becomes a placeholder, so the flag must stay false; the document
  // is given a script and a wider policy only when it is true.
  EXPECT_FALSE(images::render_memo_html(*folder, root(), {"![pic](https://e.com/a.png)"}, false).uses_web_images);
  EXPECT_EQ(images::render_memo_html(*folder, root(), {}, true).html, "");
}

// Every '<' of the output opens one of the renderer's own elements, and every
// attribute value ends where the renderer ends it.
void expect_inert(const std::string& html) {
  // Entries that end without a closing bracket are prefixes, because values vary after them. Links
  // are listed only with http or HTTP, so a link with any other scheme, or with mixed case, is
  // reported.
  static const std::vector<std::string> own = {
      "<p>", "</p>", "<h1>", "</h1>", "<h2>", "</h2>", "<h3>", "</h3>", "<br>", "<strong>", "</strong>",
      "<a href=\"http", "<a href=\"HTTP", "</a>", "<span class=\"bullet\">", "<span>", "</span>",
      "<figure class=\"image\">", "</figure>", "<img src=\"data:image/", "<img class=\"web-image\" src=\"http",
      "<div class=\"no-image\"", "</div>", "<svg ", "<rect ", "<circle ", "<path ", "</svg>"};
  // Looks at each opening bracket, wherever it stands. Text from the memo must have it as an
  // entity, so a raw one has to begin an element from the list.
  for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    const bool known = std::any_of(own.begin(), own.end(), [&](const std::string& t) { return html.compare(at, t.size(), t) == 0; });
    EXPECT_TRUE(known) << "unexpected markup at " << at << ": " << html.substr(at, 40);
  }
  for (const std::string attr : {" href=\"", " src=\"", " alt=\"", " aria-label=\""}) {
    for (std::size_t at = html.find(attr); at != std::string::npos; at = html.find(attr, at + 1)) {
      // A quote from the memo appears as an entity, so the next raw quote must be the one the
      // renderer wrote.
      const std::size_t end = html.find('"', at + attr.size());
      ASSERT_NE(end, std::string::npos);
      const std::string value = html.substr(at + attr.size(), end - at - attr.size());
      EXPECT_EQ(value.find_first_of("<>'"), std::string::npos) << value;
      if (attr == " href=\"") {
        EXPECT_TRUE(images::is_web_url(value)) << value;
      }
      const char after = html[end + 1];
      EXPECT_TRUE(after == '>' || after == ' ') << html.substr(end, 20);
      if (after == ' ') {
        // Twelve characters are enough to tell the attributes apart, which is why referrerpolicy
        // is cut to "referrerpoli". An injected onerror after a space fails here. An attribute
        // newly added by the renderer after one of those checked must be added to this list.
        const std::string next = html.substr(end + 2, 12);
        EXPECT_TRUE(next.starts_with("alt=") || next.starts_with("referrerpoli") || next.starts_with("hidden"))
            << next;
      }
    }
  }
}

TEST_F(MemoImages, HostileMemoTextsRenderInert) {
  // A real image, so that the line with quotes in its alternative text gets as far as an img
  // element instead of ending as a placeholder.
  testing::write_bytes(root() / ".assets/a.png", testing::png_bytes(testing::gradient(1, 1)));
  const std::vector<std::string> hostile = {
      "<script>alert(1)</script>",
      "# <img src=x onerror=alert(1)>",
      "- \"><svg onload=alert(1)>",
      "[click](javascript:alert(1))",
      "javascript:alert(document.cookie)",
      "https://e.com/\"onmouseover=\"alert(1)",
      "https://e.com/'><script>x</script>",
      "**<b>bold</b>** https://a.b/<i>",
      "![x\" onerror=\"alert(1)](a.png)",
      "![a](https://e.com/x.png\" onerror=\"alert(1))",
      "![a](javascript:alert(1\\))",
      "![<script>](data:text/html,<script>alert(1)</script>)",
      "<!-- vellox created: --><script>x</script> -->",
      "</main><script>alert(1)</script>",
  };
  // Both modes are needed: the web image with quotes in its address becomes an img element only in
  // export, and a placeholder otherwise.
  for (bool export_mode : {false, true}) {
    const auto rendered = images::render_memo_html(*folder, root(), hostile, export_mode);
    SCOPED_TRACE(export_mode ? "export" : "print");
    expect_inert(rendered.html);
    EXPECT_EQ(rendered.html.find("<script"), std::string::npos);
  }
}

TEST(HtmlDocument, PolicyAndScriptFollowTheWebImages) {
  // The exact text of this policy is compared below, as part of the whole document; here only its
  // length is fixed.
  EXPECT_EQ(images::export_policy(false).size(), 60u);
  // The title is escaped by the document renderer, so it takes plain text. Without web images the
  // page holds no script, and the policy names no script source, so the default of none applies to
  // scripts.
  const std::string plain = images::render_html_document("<t>", "", false);
  EXPECT_EQ(plain,
            "<!DOCTYPE html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src data:; style-src 'unsafe-inline'\">\n"
            "<title>&lt;t&gt;</title>\n<style>" +
                std::string(images::kExportStyle) + "</style>\n</head>\n<body>\n<main class=\"memo\">\n</main>\n</body>\n</html>\n");
  // Fixed lengths make an accidental edit of the style or script fail here. A deliberate change
  // needs new numbers.
  EXPECT_EQ(images::kExportStyle.size(), 1116u);
  EXPECT_EQ(images::kWebImageScript.size(), 202u);
  const std::string web = images::render_html_document("t", "<p>x</p>\n", true);
  EXPECT_NE(web.find("<script>" + std::string(images::kWebImageScript) + "</script>\n</head>"), std::string::npos);
  // The script's SHA-256, base64: what a browser checks against the policy.
  EXPECT_NE(web.find("script-src 'sha256-"), std::string::npos);
  // The hash covers the exact bytes between the script tags, so changing even one space in the
  // script changes this value, and a browser would refuse to run the script under the old one. The
  // policy with web images also opens img-src to http and https.
  EXPECT_EQ(images::export_policy(true),
            "default-src 'none'; img-src data: http: https:; style-src 'unsafe-inline'; "
            "script-src 'sha256-jVHxoCvzn685JycClt+jpvvZQb68ca8uUo8eGaCGKbM='");
}

}  // namespace
}  // namespace vellox
