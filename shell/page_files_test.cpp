/*
 * Checks content types by extension, path lookup of the built-in document and bridge script, and
 * that tests, packages and hidden files are not built in.
 */
#include "shell/page_files.h"

#include <gtest/gtest.h>

#include <string>

namespace shell {
namespace {

TEST(PageFiles, MimeTypesByExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-l9Sc4tot.js", "text/javascript; charset=utf-8"},
      {"bridge.MJS", "text/javascript; charset=utf-8"},
      {"assets/index-BJV7bxWZ.css", "text/css; charset=utf-8"},
      {"assets/logo-CBzm-Q0b.png", "image/png"},
      {"fonts/outfit.woff2", "font/woff2"},
      {"icon.svg", "image/svg+xml"},
      {"data.json", "application/json"},
      {"LICENSE", "application/octet-stream"},
      {"dir.js/blob", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeTypeFor(c.path), c.type) << c.path;
}

TEST(PageFiles, RootIsTheDocumentAndTheBridgeIsBuiltIn) {
  const PageFile* root = FindPageFile("/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->path, "index.html");
  EXPECT_EQ(FindPageFile(""), root);
  EXPECT_EQ(FindPageFile("/index.html"), root);
  std::string html(reinterpret_cast<const char*>(root->bytes.data()), root->bytes.size());
  EXPECT_NE(html.find("<title>Kavrimonde</title>"), std::string::npos);

  const PageFile* bridge = FindPageFile("/bridge.js");
  ASSERT_NE(bridge, nullptr);
  std::string js(reinterpret_cast<const char*>(bridge->bytes.data()), bridge->bytes.size());
  EXPECT_NE(js.find("export function call"), std::string::npos);

  EXPECT_EQ(FindPageFile("/missing.js"), nullptr);
  // Lookup does not normalise: an extra slash or a ".." segment names no built-in file.
  EXPECT_EQ(FindPageFile("//index.html"), nullptr);
  EXPECT_EQ(FindPageFile("/../index.html"), nullptr);
}

TEST(PageFiles, TestsPackagesAndHiddenFilesStayOut) {
  for (const auto& f : PageFiles()) {
    EXPECT_FALSE(f.path.starts_with("node_modules/")) << f.path;
    EXPECT_FALSE(f.path.starts_with("tests/")) << f.path;
    EXPECT_FALSE(f.path.starts_with("package")) << f.path;
    // "/." anywhere in a path would be a hidden file or folder below the root; the next check
    // covers the root itself.
    EXPECT_EQ(f.path.find("/."), std::string_view::npos) << f.path;
    EXPECT_FALSE(f.path.starts_with(".")) << f.path;
  }
}

}  // namespace
}  // namespace shell
