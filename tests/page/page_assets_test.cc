// The program serves the page from memory: the table must hold the built files
// byte for byte, in the layout the window and the headless bridge expect.
#include "page_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "testutil/testutil.h"

namespace velkaris::shell {
namespace {

namespace fs = std::filesystem;

// The value of attr="./..." in the first tag that starts with open.
std::string AttrOf(const std::string& html, const std::string& open, const std::string& attr) {
  auto tag = html.find(open);
  if (tag == std::string::npos) return "";
  auto end = html.find('>', tag);
  auto at = html.find(attr + "=\"./", tag);
  if (at == std::string::npos || at > end) return "";
  at += attr.size() + 4;
  return html.substr(at, html.find('"', at) - at);
}

TEST(PageAssets, HoldsEveryBuiltFileByteForByte) {
  std::set<std::string> onDisk;
  for (const auto& e : fs::recursive_directory_iterator(VELKARIS_PAGE_DIST)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), VELKARIS_PAGE_DIST).generic_string();
    onDisk.insert(rel);
    const PageAsset* a = FindPageAsset(rel);
    ASSERT_NE(a, nullptr) << rel;
    EXPECT_EQ(a->Text(), testutil::ReadFile(e.path())) << rel;
  }
  std::set<std::string> inTable;
  for (const auto& a : PageAssets()) inTable.insert(std::string(a.path));
  EXPECT_EQ(inTable, onDisk);
}

TEST(PageAssets, IsOnePageOneScriptOneStyleSheet) {
  const PageAsset* index = FindPageAsset("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");

  std::string html(index->Text());
  std::string script = AttrOf(html, "<script", "src");
  std::string style = AttrOf(html, "<link rel=\"stylesheet\"", "href");
  EXPECT_TRUE(script.starts_with("assets/") && script.ends_with(".js")) << script;
  EXPECT_TRUE(style.starts_with("assets/") && style.ends_with(".css")) << style;

  const PageAsset* js = FindPageAsset(script);
  const PageAsset* css = FindPageAsset(style);
  ASSERT_NE(js, nullptr) << script;
  ASSERT_NE(css, nullptr) << style;
  EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(css->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(PageAssets().size(), 3u);
  // A module script would need CORS from the window's own URI scheme.
  EXPECT_EQ(html.find("type=\"module\""), std::string::npos);
}

TEST(PageAssets, FetchesNothingFromOutside) {
  // Namespace names of SVG and MathML appear in the page library as plain strings.
  for (const auto& a : PageAssets()) {
    std::string_view text = a.Text();
    for (std::string_view scheme : {"http://", "https://"}) {
      for (auto at = text.find(scheme); at != std::string_view::npos; at = text.find(scheme, at + 1)) {
        std::string_view rest = text.substr(at + scheme.size());
        EXPECT_TRUE(rest.starts_with("www.w3.org/")) << a.path << ": " << text.substr(at, 60);
      }
    }
    EXPECT_EQ(text.find("@import"), std::string_view::npos) << a.path;
  }
}

TEST(PageAssets, LookUp) {
  struct Case {
    const char* name;
    const char* path;
    const char* want;  // null: not found
  };
  const Case cases[] = {
      {"empty is the page", "", "index.html"},
      {"root is the page", "/", "index.html"},
      {"leading slash ignored", "/index.html", "index.html"},
      {"unknown file", "assets/missing.js", nullptr},
      {"directory alone", "assets", nullptr},
      {"no climbing out", "../index.html", nullptr},
  };
  for (const auto& c : cases) {
    const PageAsset* a = FindPageAsset(c.path);
    if (c.want == nullptr) {
      EXPECT_EQ(a, nullptr) << c.name;
    } else {
      ASSERT_NE(a, nullptr) << c.name;
      EXPECT_EQ(a->path, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace velkaris::shell
