#include "net/content_types.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

TEST(MimeTypesTest, BuiltInTableCoversTheWebTypes) {
  MimeTable t;
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b/style.css", "text/css; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"photo.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"anim.gif", "image/gif"},
      {"pic.webp", "image/webp"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"doc.pdf", "application/pdf"},
      {"prog.wasm", "application/wasm"},
      {"font.woff2", "font/woff2"},
      {"clip.mp4", "video/mp4"},
      {"song.mp3", "audio/mpeg"},
      {"Makefile", "application/octet-stream"},
      {"dir.d/README", "application/octet-stream"},
      {"archive.unknownext", "application/octet-stream"},
      {"trailingdot.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeFor(c.name, t), c.type) << c.name;
}

TEST(MimeTypesTest, SystemFileOverridesAndExtends) {
  MimeTable t = MimeTable::fromText(
      "# comment line\n"
      "application/javascript\t\t\tjs  # trailing comment\n"
      "text/x-special   spc SPX\n"
      "application/x-no-extensions\n"
      "  \n"
      "garbage\n");
  EXPECT_EQ(t.byExtension(".js"), "application/javascript");
  EXPECT_EQ(t.byExtension(".spc"), "text/x-special; charset=utf-8");
  EXPECT_EQ(t.byExtension(".SPX"), "text/x-special; charset=utf-8");
  EXPECT_EQ(t.byExtension(".png"), "image/png");  // still from the built-in table
  EXPECT_EQ(t.byExtension(""), "");
}

TEST(MimeTypesTest, ExtensionIsTakenAfterTheLastSlash) {
  EXPECT_EQ(fileExtension("a.b/c"), "");
  EXPECT_EQ(fileExtension("a.b/c.tar.gz"), ".gz");
  EXPECT_EQ(fileExtension("index.html"), ".html");
  EXPECT_EQ(fileExtension("noext"), "");
}

TEST(MimeTypesTest, SystemTableKnowsHtml) {
  EXPECT_EQ(contentTypeFor("index.html"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace ambrel
