// Pictures for the page: the thumbnail cache, the large views, reference images from files, data
// and links, and the folder check of the reference readers. Pictures are made with libvips.
#include "imagen/image_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/ids.hpp"
#include "imagen/ref_images.hpp"
#include "imagen/worker.hpp"
#include "page_support.hpp"
#include "support.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace imagen = quelt_lib::imagen;
namespace imaging = quelt_lib::imaging;
using quelt_lib::core::base64_decode;
using quelt_lib::core::base64_encode;

// The tests write pictures to disk, call a page command or an imagen function directly, and decode
// the base64 in the answer again to measure what came out.
class ImagenFiles : public ImagenPageTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body, so nothing below
    // runs without the library.
    if (!imaging::available()) GTEST_SKIP() << "libvips cannot be loaded";
  }
  // A task whose images are these files in the generated-image folder.
  void add_images(const std::string& id, const std::vector<std::string>& pictures) {
    // The position in the list is the index the commands take. An id with a slash puts its file in
    // a subfolder of the images folder.
    imagen::ImagenTask t = make_task(id, "succeeded");
    for (size_t i = 0; i < pictures.size(); ++i) {
      const fs::path file = imagen::imagen_images_dir() / (id + "-" + std::to_string(i));
      write_whole(file, pictures[i]);
      // The recorded mime is image/png whatever the bytes are, so a JPEG or plain text is stored
      // under it too. The undecodable picture further down relies on this.
      t.images.push_back({file.string(), "image/png", "", 0, 0, 0, false});
    }
    add_task(t);
  }
  // This returns a value, so it can only use EXPECT, as ASSERT needs a void function. On a failure
  // it goes on with an empty string or a default header, and nothing empty is dereferenced.
  static imaging::ImageHeader header_of_base64(const std::string& base64) {
    auto bytes = base64_decode(base64);
    EXPECT_TRUE(bytes);
    auto header = imaging::read_image_header(bytes ? *bytes : "");
    EXPECT_TRUE(header);
    return header ? *header : imaging::ImageHeader{};
  }
  // The id is pasted in without JSON escaping, so it must hold no quote or backslash. A slash is
  // fine.
  std::string args(const std::string& id, size_t index) {
    return R"({"taskId":")" + id + R"(","index":)" + std::to_string(index) + "}";
  }
};

constexpr std::string_view kJpegPrefix = "data:image/jpeg;base64,";

TEST_F(ImagenFiles, TheThumbnailIsBuiltOnceAndServedFromTheCacheAfterThat) {
  // The long side goes from 1600 to 512, a factor of 0.32, so 1200 becomes 384.
  add_images("t", {make_jpeg(1600, 1200)});
  const fs::path cache = imagen::imagen_thumbs_dir() / "t-0.jpg";
  // The thumbs folder does not exist until the first thumbnail is asked for, so the cache file
  // read below can only come from that call.
  EXPECT_FALSE(fs::exists(imagen::imagen_thumbs_dir()));

  auto first = call("imagen_thumbnail", args("t", 0));
  ASSERT_TRUE(first) << first.error();
  const std::string url = first->get<std::string>();
  ASSERT_TRUE(url.starts_with(kJpegPrefix));
  // The answer carries exactly the bytes of the cache file, not a second encoding of them.
  EXPECT_EQ(*base64_decode(url.substr(kJpegPrefix.size())), read_whole(cache));
  imaging::ImageHeader h = header_of_base64(url.substr(kJpegPrefix.size()));
  EXPECT_EQ(h.width, 512u);
  EXPECT_EQ(h.height, 384u);

  // The source changes; the cache stands, and no temporary is left beside it.
  write_whole(imagen::imagen_images_dir() / "t-0", make_jpeg(300, 300));
  // A thumbnail of the new 300x300 source would give another URL, so an equal one proves the cache
  // was used.
  EXPECT_EQ(call("imagen_thumbnail", args("t", 0))->get<std::string>(), url);
  // With the source removed, a cached thumbnail must be served without opening the picture at all.
  fs::remove(imagen::imagen_images_dir() / "t-0");
  EXPECT_EQ(call("imagen_thumbnail", args("t", 0))->get<std::string>(), url);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(imagen::imagen_thumbs_dir())) ++files;
  EXPECT_EQ(files, 1u);

  // An id that cannot be a file name is answered, but never cached.
  add_images("a/b", {make_jpeg(64, 48)});
  auto uncached = call("imagen_thumbnail", args("a/b", 0));
  ASSERT_TRUE(uncached) << uncached.error();
  EXPECT_TRUE(uncached->get<std::string>().starts_with(kJpegPrefix));
  files = 0;
  // The walk is recursive because a cache path built from "a/b" would land in a subfolder. Folders
  // count as entries too, so even an empty "a" would raise the number above one.
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(imagen::imagen_thumbs_dir())) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(ImagenFiles, APictureWithAlphaThumbnailsAsPngBehindTheJpegPrefix) {
  // Four bands mean RGB with alpha. The thumbnail keeps PNG bytes, yet the URL still starts with
  // the JPEG prefix, so a reader has to go by the bytes and not by the prefix.
  add_images("a", {make_png(600, 300, 4)});
  auto thumb = call("imagen_thumbnail", args("a", 0));
  ASSERT_TRUE(thumb) << thumb.error();
  const std::string url = thumb->get<std::string>();
  ASSERT_TRUE(url.starts_with(kJpegPrefix));
  EXPECT_TRUE(base64_decode(url.substr(kJpegPrefix.size()))->starts_with("\x89PNG"));

  // The reference thumbnail takes a path instead of a task and an index, and a picture in the
  // generated-image folder is accepted.
  auto ref = call("imagen_ref_thumbnail", R"({"path":")" + (imagen::imagen_images_dir() / "a-0").string() + "\"}");
  ASSERT_TRUE(ref) << ref.error();
  const std::string refUrl = ref->get<std::string>();
  ASSERT_TRUE(refUrl.starts_with("data:image/png;base64,"));
  // The PNG prefix checked above is 22 characters long. The reference thumbnail is bounded at 320,
  // not 512: 600x300 becomes 320x160.
  imaging::ImageHeader h = header_of_base64(refUrl.substr(22));
  EXPECT_EQ(h.width, 320u);
  EXPECT_EQ(h.height, 160u);
}

TEST_F(ImagenFiles, LargeViewsAreScaledDownAndSmallOnesReEncoded) {
  const std::string small = make_jpeg(800, 600);
  add_images("v", {make_jpeg(4000, 1000), small, "not a picture at all"});
  struct Case {
    size_t index;
    // The wide picture shrinks by 2048/4000 = 0.512, so 1000 becomes 512. The 800x600 one is under
    // the bound and keeps its size.
    uint32_t width, height;
  } cases[] = {{0, 2048, 512}, {1, 800, 600}};
  for (const Case& c : cases) {
    auto view = call("imagen_read_image", args("v", c.index));
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ((*view)["mime"], "image/jpeg");
    EXPECT_EQ((*view)["path"], (imagen::imagen_images_dir() / ("v-" + std::to_string(c.index))).string());
    imaging::ImageHeader h = header_of_base64((*view)["base64"].get<std::string>());
    EXPECT_EQ(h.width, c.width) << c.index;
    EXPECT_EQ(h.height, c.height) << c.index;
  }
  // Equal dimensions alone would also fit a file passed through untouched; the differing bytes
  // show that the small picture was encoded again.
  EXPECT_NE(*base64_decode((*call("imagen_read_image", args("v", 1)))["base64"].get<std::string>()), small);

  // What cannot be decoded comes back as it is.
  auto raw = call("imagen_read_image", args("v", 2));
  EXPECT_EQ((*raw)["base64"], base64_encode("not a picture at all"));
  // The mime is the one add_images recorded, not the image/jpeg that goes with a re-encoded view.
  EXPECT_EQ((*raw)["mime"], "image/png");

  for (const char* command : {"imagen_read_image", "imagen_thumbnail"}) {
    // Indexes count from zero, so with three pictures 3 is the first one out of range.
    EXPECT_EQ(text(command, args("v", 3)), "error: 图片不存在: #3") << command;
    EXPECT_EQ(text(command, args("none", 0)), "error: 任务不存在: none") << command;
  }

  // A deleted image's file is gone: the read says so.
  ASSERT_TRUE(call("imagen_delete_image", args("v", 0)));
  // The error is a failed read and not the "no such picture" answer above, so index 0 still exists
  // in the task after the delete.
  EXPECT_TRUE(text("imagen_read_image", args("v", 0)).starts_with("error: 读取图片失败: ")) << text("imagen_read_image", args("v", 0));
}

TEST_F(ImagenFiles, DataAndDataUrlsStoreOneReference) {
  const std::string png = make_png(3, 2, 3);
  const std::string plain = base64_encode(png);
  auto a = imagen::add_ref_bytes("cat.png", plain);
  // The leading blank, the blank after the comma and the final newline must all be dropped before
  // decoding, or the two calls would not agree.
  auto b = imagen::add_ref_bytes("cat.png", " data:image/png;base64, " + plain + "\n");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(a->path, b->path);
  // The id is made from the decoded bytes and not from the name or the base64 text, which is why
  // equal content gives one reference.
  EXPECT_EQ(a->id, "ref_" + quelt_lib::core::sha256_hex(png).substr(0, 16));
  EXPECT_EQ(a->width, 3u);
  EXPECT_EQ(a->height, 2u);
  EXPECT_EQ(a->mime, "image/png");

  EXPECT_EQ(imagen::add_ref_bytes("x", "data:image/png;base64,").error(), "参考图内容为空");
  // This data URL names no type, and its payload is not base64.
  EXPECT_TRUE(imagen::add_ref_bytes("x", "data:,%%%").error().starts_with("图片解码失败: "));

  // The stored name has a hyphen after "ref", while the id has an underscore; both use the same 16
  // hex digits.
  const std::string stored = "ref-" + quelt_lib::core::sha256_hex(png).substr(0, 16) + ".png";
  struct Name {
    const char* hint;
    std::string name;
  } names[] = {{"", stored}, {"   ", stored}, {"..", stored}, {"a/b/..", stored}, {"folder/dog.png", "dog.png"},
               {" 小猫.png ", "小猫.png"}};
  // Blank hints and hints whose last part is ".." fall back to the stored name; others are trimmed
  // and cut to their last path part. The content is already stored under "cat.png" by now, so the
  // name follows each call's hint and not the first one.
  for (const Name& n : names) EXPECT_EQ(imagen::add_ref_bytes(n.hint, plain)->name, n.name) << n.hint;

  // The store's limit, exactly and one byte past it.
  std::string limit = png + std::string(imagen::kMaxRefImageBytes - png.size(), 'x');
  // The limit counts decoded bytes: the base64 text is about a third longer and still passes. The
  // padding follows a whole PNG, so the data is still recognised as an image.
  EXPECT_TRUE(imagen::add_ref_bytes("big", base64_encode(limit)));
  limit.push_back('x');
  EXPECT_EQ(imagen::add_ref_bytes("big", base64_encode(limit)).error(), "参考图超过体积上限（最大 24 MB）");

  auto through = call("imagen_add_ref_bytes", R"({"name":"n.png","base64":")" + plain + "\"}");
  ASSERT_TRUE(through) << through.error();
  EXPECT_EQ((*through)["id"], a->id);
}

TEST_F(ImagenFiles, FilesAreRefusedBySizeUnreadAndStoredOnceByContent) {
  const fs::path pic = home.root() / "in" / "pic.jpg";
  write_whole(pic, make_jpeg(40, 30));
  // The blanks around the path are trimmed before it is opened.
  auto first = call("imagen_add_ref_file", R"({"path":"  )" + pic.string() + " \"}");
  auto second = call("imagen_add_ref_file", R"({"path":")" + pic.string() + "\"}");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["id"], (*second)["id"]);
  EXPECT_EQ((*first)["path"], (*second)["path"]);
  EXPECT_EQ((*first)["name"], "pic.jpg");
  EXPECT_EQ((*first)["mime"], "image/jpeg");
  EXPECT_EQ((*first)["width"], 40);
  size_t stored = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(imagen::imagen_refs_dir())) ++stored;
  // Two adds of the same content leave one file in the refs folder.
  EXPECT_EQ(stored, 1u);

  // A sparse file of 8 GiB: refused by its size at once, without filling memory.
  const fs::path huge = home.root() / "in" / "huge.png";
  write_whole(huge, std::string("\x89PNG\r\n\x1a\n", 8));
  // Growing the file with truncate leaves a hole, so the 8 GiB take up almost no disk space on
  // file systems with sparse files.
  ASSERT_EQ(::truncate(huge.c_str(), 8ll << 30), 0);
  EXPECT_EQ(text("imagen_add_ref_file", R"({"path":")" + huge.string() + "\"}"),
            "error: 参考图超过体积上限（最大 24 MB）");
  ASSERT_EQ(::truncate(huge.c_str(), imagen::kMaxRefImageBytes), 0);
  // At exactly the limit the file is accepted, though it holds only the PNG signature and zeros:
  // adding a file does not require that it decodes.
  EXPECT_TRUE(call("imagen_add_ref_file", R"({"path":")" + huge.string() + "\"}"));
  // A text file is refused whatever its name says, naming the file.
  const fs::path fake = home.root() / "in" / "fake.png";
  write_whole(fake, "root:x:0:0:root:/root:/bin/sh\n");
  EXPECT_EQ(text("imagen_add_ref_file", R"({"path":")" + fake.string() + "\"}"),
            "error: " + std::string(imagen::kRefNotImage) + fake.string());

  EXPECT_EQ(text("imagen_add_ref_file", R"({"path":"   "})"), "error: 文件路径不能为空");
  EXPECT_TRUE(text("imagen_add_ref_file", R"({"path":")" + (home.root() / "missing").string() + "\"}")
                  .starts_with("error: 读取文件失败: "));
  EXPECT_EQ(text("imagen_add_ref_file", R"({"path":"in/pic.jpg"})"), "error: 只接受绝对路径: in/pic.jpg");
}

TEST_F(ImagenFiles, LinksAreNamedFromTheirLastSegmentAndNeverFetched) {
  struct Case {
    // The name rows show the query being cut off before the last slash is looked for, or
    // "?size=/big/x" would give "x". An empty last segment gives "remote-image.png", and a long
    // name is cut to 48 characters, losing its ending. The scheme must be in lower case.
    const char* url;
    const char* name;  // nullptr: refused
    // The URL expected back; nullptr means it equals the input, as only the padded row changes.
    const char* kept;
  } cases[] = {
      {"  https://a.example/p/cat.png  ", "cat.png", "https://a.example/p/cat.png"},
      {"https://a.example/p/cat.png?size=/big/x", "cat.png", nullptr},
      {"https://a.example/dir/", "remote-image.png", nullptr},
      {"http://", "remote-image.png", nullptr},
      {"https://a.example/0123456789012345678901234567890123456789012345678901234567890.png",
       "012345678901234567890123456789012345678901234567", nullptr},
      {"HTTPS://a.example/cat.png", nullptr, nullptr},
      {"ftp://a.example/cat.png", nullptr, nullptr},
      {"a.example/cat.png", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto ref = call("imagen_add_ref_url", std::string(R"({"url":")") + c.url + "\"}");
    if (c.name == nullptr) {
      EXPECT_EQ(answer_text(ref), "error: 仅支持 http:// 或 https:// 图片链接") << c.url;
      continue;
    }
    ASSERT_TRUE(ref) << c.url << ": " << ref.error();
    EXPECT_EQ((*ref)["name"], c.name) << c.url;
    EXPECT_EQ((*ref)["url"], c.kept ? c.kept : c.url);
    EXPECT_EQ((*ref)["path"], "");
    // The mime is image/png for every accepted link, even one without a file name.
    EXPECT_EQ((*ref)["mime"], "image/png");
  }
  auto a = (*call("imagen_add_ref_url", R"({"url":"https://x/y.png"})"))["id"].get<std::string>();
  auto b = (*call("imagen_add_ref_url", R"({"url":"https://x/y.png"})"))["id"].get<std::string>();
  // Unlike stored pictures, two references to one link get separate ids.
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 14u) << id;
    EXPECT_TRUE(id.starts_with("url_"));
    // The 14 characters are "url_", eight more, the hyphen at index 12 and one last character.
    EXPECT_EQ(id[12], '-') << id;
  }
  // No refs folder was created, so no link left a file behind.
  EXPECT_FALSE(fs::exists(imagen::imagen_refs_dir()));
}

TEST_F(ImagenFiles, ReferenceReadersAcceptOnlyTheImageFolders) {
  const std::string png = make_png(4, 4, 3);
  const fs::path images = imagen::imagen_images_dir();
  write_whole(images / "g.png", png);
  // No refs folder yet: the generated-image folder is still allowed.
  ASSERT_FALSE(fs::exists(imagen::imagen_refs_dir()));
  EXPECT_TRUE(imagen::resolve_ref_path((images / "g.png").string()));

  // Storing a picture creates the refs folder, which the symlinks below need.
  auto ref = imagen::store_ref_image(png, "r.png");
  ASSERT_TRUE(ref);
  const fs::path refs = imagen::imagen_refs_dir();
  // This folder's path begins with the text of the refs path, so a comparison of plain strings
  // would let it in; the check has to stop at a folder boundary.
  const fs::path sibling = refs.string() + "2";
  write_whole(sibling / "s.png", png);
  write_whole(home.root() / "away.png", png);
  // This link lies in the refs folder but leads out of it, and the next one leads to the other
  // allowed folder. The first is refused and the second accepted, so what counts is where the path
  // ends up.
  fs::create_symlink(home.root() / "away.png", refs / "out.png");
  fs::create_symlink(images / "g.png", refs / "in.png");

  const std::string outside = "拒绝访问：目标路径不在文生图素材目录内";
  struct Case {
    fs::path path;
    std::string error;  // empty: accepted
  } cases[] = {
      {ref->path, ""},
      {images / "g.png", ""},
      {refs / "in.png", ""},
      {refs / ".." / "refs" / fs::path(ref->path).filename(), ""},
      {refs / ".." / ".." / ".." / ".." / "away.png", outside},
      {sibling / "s.png", outside},
      {refs / "out.png", outside},
      {home.root() / "away.png", outside},
  };
  for (const Case& c : cases) {
    auto resolved = imagen::resolve_ref_path(c.path.string());
    EXPECT_EQ(resolved ? "" : resolved.error(), c.error) << c.path;
    // The caller gets the canonical path, with links and ".." resolved, and not the text it passed
    // in.
    if (resolved) EXPECT_EQ(*resolved, fs::canonical(c.path)) << c.path;
  }
  // A missing file inside an allowed folder gets its own error, not the one for paths outside.
  auto missing = imagen::resolve_ref_path((refs / "gone.png").string());
  EXPECT_TRUE(!missing && missing.error().starts_with("参考图不存在: ")) << (missing ? "" : missing.error());

  auto view = call("imagen_read_ref_image", R"({"path":")" + (refs / ".." / "images" / "g.png").string() + "\"}");
  ASSERT_TRUE(view) << view.error();
  // The command also answers with the resolved path, so "refs/../images" does not appear in it.
  EXPECT_EQ((*view)["path"], fs::canonical(images / "g.png").string());
  EXPECT_EQ((*view)["mime"], "image/jpeg");
  EXPECT_EQ(text("imagen_ref_thumbnail", R"({"path":")" + (home.root() / "away.png").string() + "\"}"),
            "error: " + outside);
}

}  // namespace
}  // namespace quelt_test
