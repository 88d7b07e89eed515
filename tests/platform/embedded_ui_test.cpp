// The embedded front end: request paths to table keys, content types, and inflating the files.
#include "platform/embedded_ui.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelt_lib::platform {
namespace {

// Packs bytes in zlib format at level 9. compressBound gives the largest size the output can need;
// compress2 then sets size to the length really written, and without the resize the string would
// keep trailing zero bytes.
std::string deflate(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                      9),
            Z_OK);
  out.resize(size);
  return out;
}

// Only the last extension counts, in either letter case: app.js.map is JSON, not JavaScript. A dot
// in a folder name or at the start of a file name makes no extension, so assets.dir/file and
// .hidden get the generic type, as does an unknown extension.
TEST(EmbeddedUi, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-1a2b.js", "text/javascript; charset=utf-8"},
      {"assets/worker.mjs", "text/javascript; charset=utf-8"},
      {"assets/index-1a2b.css", "text/css; charset=utf-8"},
      {"INDEX.HTML", "text/html; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"icon.png", "image/png"},
      {"photo.JPG", "image/jpeg"},
      {"fonts/mono.woff2", "font/woff2"},
      {"tree-sitter.wasm", "application/wasm"},
      {"manifest.json", "application/json"},
      {"assets/app.js.map", "application/json"},
      {"README", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"archive.tar.zst", "application/octet-stream"},
      {"assets.dir/file", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
}

// Escapes are decoded before the path is judged, so %2e%2e is refused just like "..", and %5C like
// a backslash. A path must start with "/", and empty or dot segments, NUL bytes and incomplete or
// non-hex escapes give no key. "/" alone maps to index.html.
TEST(EmbeddedUi, RequestPathsBecomeTableKeys) {
  struct Case {
    const char* uri_path;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/index-1a2b.js", "assets/index-1a2b.js"},
      {"/assets/a%20b.js", "assets/a b.js"},
      {"/%E9%A1%B9%E7%9B%AE.svg", "\xE9\xA1\xB9\xE7\x9B\xAE.svg"},
      {"", std::nullopt},
      {"index.html", std::nullopt},
      {"/../etc/passwd", std::nullopt},
      {"/assets/../index.html", std::nullopt},
      {"/assets/%2e%2e/index.html", std::nullopt},
      {"/./index.html", std::nullopt},
      {"//index.html", std::nullopt},
      {"/assets/", std::nullopt},
      {"/a\\b.js", std::nullopt},
      {"/a%5Cb.js", std::nullopt},
      {"/a%00.js", std::nullopt},
      {"/a%2", std::nullopt},
      {"/a%zz.js", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(asset_key(c.uri_path), c.key) << '"' << c.uri_path << '"';
}

// The inputs cover the empty string, which still has a zlib header and checksum when packed, and
// 100003 bytes that shrink to very few, so the output is far larger than the input.
TEST(EmbeddedUi, InflatesWhatWasDeflated) {
  for (const std::string& raw : {std::string(), std::string("<!doctype html>"),
                                 std::string(100000, 'x') + "end"}) {
    core::Result<std::string> back = inflate_zlib(deflate(raw), raw.size());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, raw);
  }
}

TEST(EmbeddedUi, RefusesDamagedOrMislabelledBytes) {
  std::string packed = deflate("hello, world");
  std::string damaged = packed;
  // Flips four bits of one byte in the middle of the stream, leaving the length as it was.
  damaged[damaged.size() / 2] ^= 0x55;
  EXPECT_FALSE(inflate_zlib(damaged, 12));
  // A zlib stream ends with a 4-byte checksum, so cutting 3 bytes leaves the text's data whole but
  // the stream unfinished.
  EXPECT_FALSE(inflate_zlib(packed.substr(0, packed.size() - 3), 12));
  // The text is 12 bytes long, so 11 and 20 are both wrong although the stream itself is intact.
  EXPECT_FALSE(inflate_zlib(packed, 11));  // more bytes than the table says
  EXPECT_FALSE(inflate_zlib(packed, 20));  // fewer
  EXPECT_FALSE(inflate_zlib("not zlib at all", 12));
}

// Builds a table from files packed at run time. The entries point into the strings in stored_, so
// every add has to come before table(): growing the vector can move the strings and leave the
// pointers dangling.
class AssetTableTest : public ::testing::Test {
 protected:
  struct Stored {
    std::string path;
    std::string packed;
    size_t raw_size;
  };
  void add(std::string path, const std::string& raw) {
    stored_.push_back({std::move(path), deflate(raw), raw.size()});
  }
  // The bytes are not a zlib stream, so whatever size is stated, inflating them must fail.
  void add_damaged(std::string path) { stored_.push_back({std::move(path), "garbage", 5}); }
  AssetTable table() {
    std::vector<EmbeddedFile> files;
    for (const Stored& s : stored_) {
      // Passes the packed length beside the pointer, because packed data can contain zero bytes
      // and cannot be measured as a C string.
      files.push_back({s.path.c_str(), reinterpret_cast<const unsigned char*>(s.packed.data()),
                       s.packed.size(), s.raw_size});
    }
    return AssetTable(files);
  }
  std::vector<Stored> stored_;
};

TEST_F(AssetTableTest, ServesFilesWithTheirTypes) {
  add("index.html", "<!doctype html><p>hi</p>");
  add("assets/app.js", "export const x = 1;");
  AssetTable assets = table();
  struct Case {
    const char* uri_path;
    const char* bytes;
    const char* mime;
  };
  const Case cases[] = {
      {"/", "<!doctype html><p>hi</p>", "text/html; charset=utf-8"},
      {"/index.html", "<!doctype html><p>hi</p>", "text/html; charset=utf-8"},
      {"/assets/app.js", "export const x = 1;", "text/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // The result has two layers: an error means a stored file could not be inflated, an empty
    // optional means no such file. Both are checked before the asset is read.
    core::Result<std::optional<Asset>> found = assets.find(c.uri_path);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value()) << c.uri_path;
    EXPECT_EQ((*found)->bytes, c.bytes) << c.uri_path;
    EXPECT_EQ((*found)->mime, c.mime) << c.uri_path;
  }
  // A second look gives the same bytes, from the same place.
  core::Result<std::optional<Asset>> again = assets.find("/assets/app.js");
  core::Result<std::optional<Asset>> first = assets.find("/assets/app.js");
  ASSERT_TRUE(again && first && again->has_value() && first->has_value());
  // Comparing the addresses, not just the contents, shows that repeated lookups share one buffer
  // instead of inflating into a new one.
  EXPECT_EQ((*again)->bytes.data(), (*first)->bytes.data());
}

// Unknown and refused paths look the same to the caller: success with no asset. Keys are
// case-sensitive, unlike extensions, so /ASSETS/app.js is not found, and a folder such as /assets
// is not a file.
TEST_F(AssetTableTest, MissingAndUnsafePathsFindNothing) {
  add("index.html", "<p>hi</p>");
  add("assets/app.js", "1");
  AssetTable assets = table();
  for (const char* path : {"/missing.js", "/assets", "/assets/", "/ASSETS/app.js",
                           "/assets/../index.html", "/index.html/", ""}) {
    core::Result<std::optional<Asset>> found = assets.find(path);
    ASSERT_TRUE(found) << path;
    EXPECT_FALSE(found->has_value()) << path;
  }
}

// The table can still be built with a damaged entry; the error appears when the file is looked up,
// here through "/" as index.html.
TEST_F(AssetTableTest, DamagedFileIsAnErrorNotAnEmptyPage) {
  add_damaged("index.html");
  AssetTable assets = table();
  core::Result<std::optional<Asset>> found = assets.find("/");
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("嵌入文件解压失败"), std::string::npos) << found.error();
}

}  // namespace
}  // namespace quelt_lib::platform
