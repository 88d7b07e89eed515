// The reference store: one file per content, the type from the first bytes, the size bound, and
// writes that never leave a torn file under the final name.
#include "imagen/ref_images.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "imaging/imaging.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace fs = std::filesystem;
namespace imagen = quelt_lib::imagen;

// Each test drives store_ref_image inside a temporary home of its own and checks two things
// against each other: the record it returns and what is on disk under imagen_refs_dir(). The
// helpers work out the expected contents and names apart from the store, so a change in its naming
// scheme shows up here. Most inputs are only a signature plus filler, which is enough to be typed
// but has no dimensions. The last two tests belong together: a file under the final name is taken
// as it is, so an interrupted write must not leave one there.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first 16 hex digits of the SHA-256, that is 64 bits. Ids ("ref_" plus hash), file names
// (hash plus extension) and fallback display names ("ref-" plus file name) are all built on it.
std::string hash16(const std::string& bytes) { return quelt_lib::core::sha256_hex(bytes).substr(0, 16); }

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

TEST(RefImages, OneContentUnderTwoNamesIsStoredOnce) {
  TempHome home;
  auto first = imagen::store_ref_image(kPng, "a/b/cat.png");
  ASSERT_TRUE(first.ok()) << first.error();
  const fs::path file = first->path;
  // Moved back an hour so that a rewrite by the second store would change the time even where the
  // file system keeps coarse timestamps.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Read back rather than computed, since the file system may round the time that was set.
  const auto written = fs::last_write_time(file);
  auto second = imagen::store_ref_image(kPng, "dog.png");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->id, "ref_" + hash16(kPng));
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(second->mime, "image/png");
  EXPECT_EQ(first->name, "cat.png");
  // The name belongs to the returned record, not to the shared file: the same id and path come
  // back with the name given in this call.
  EXPECT_EQ(second->name, "dog.png");
  EXPECT_EQ(file, imagen::imagen_refs_dir() / (hash16(kPng) + ".png"));
  EXPECT_EQ(fs::last_write_time(file), written);  // the second store wrote nothing
  EXPECT_TRUE(first->url.empty());
}

TEST(RefImages, TheTypeAndNameComeFromTheContentsFirstBytes) {
  struct Case {
    std::string bytes;
    const char* name;
    const char* mime;
    const char* ext;
    // True when the given name has no usable last component (empty, only blanks, or ending in
    // ".."). The display name is then "ref-" plus the stored file's name.
    bool namedByHash;
  };
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0 jfif", "", "image/jpeg", "jpg", true},
      {"GIF89a....", "x.gif", "image/gif", "gif", false},
      {"RIFF\x10\x01\x01\x01WEBPVP8 ", "x.webp", "image/webp", "webp", false},
      {kPng + "ab", "two", "image/png", "png", false},
      {kPng + "  ", "  \t ", "image/png", "png", true},
      {kPng + "text", "notes/..", "image/png", "png", true},
  };
  for (const Case& c : cases) {
    TempHome home;
    // Despite its name, the function is given the contents here, not a path.
    EXPECT_EQ(imagen::mime_for_image_path(c.bytes), c.mime) << c.name;
    auto ref = imagen::store_ref_image(c.bytes, c.name);
    ASSERT_TRUE(ref.ok()) << ref.error();
    const std::string file = hash16(c.bytes) + "." + c.ext;
    EXPECT_EQ(ref->mime, c.mime);
    EXPECT_EQ(fs::path(ref->path).filename(), file);
    EXPECT_EQ(ref->name, c.namedByHash ? "ref-" + file : std::string(c.name));
    EXPECT_EQ(ref->width, 0u);  // no decodable header
    EXPECT_EQ(ref->height, 0u);
    EXPECT_EQ(slurp(ref->path), c.bytes);
  }
}

TEST(RefImages, ContentThatIsNoImageIsRefusedNamingItsFileAndNothingIsWritten) {
  TempHome home;
  // The message shows the name trimmed but with its directories, unlike a stored name, which is
  // cut to its last part. The contents include near misses: six of PNG's eight signature bytes,
  // "GIF8" without its version, and a RIFF container holding WAVE instead of WEBP.
  const struct {
    std::string bytes;
    const char* name;
    const char* shown;
  } cases[] = {
      {"root:x:0:0:root:/root:/bin/sh\n", "/etc/passwd", "/etc/passwd"},
      {"just text, named as a picture", " /tmp/in/fake.png ", "/tmp/in/fake.png"},
      {"RIFF\x10\x01\x01\x01WAVEfmt ", "a.wav", "a.wav"},
      {std::string("\x89PNG\r\n", 6), "short.png", "short.png"},
      {"GIF8", "x.gif", "x.gif"},
      {"ab", "", "（未命名）"},
  };
  for (const auto& c : cases) {
    auto ref = imagen::store_ref_image(c.bytes, c.name);
    ASSERT_FALSE(ref.ok()) << c.name;
    EXPECT_EQ(ref.error(), std::string(imagen::kRefNotImage) + c.shown);
  }
  EXPECT_FALSE(fs::exists(imagen::imagen_refs_dir()));
}

TEST(RefImages, ARealImageGetsItsSizeFromItsHeader) {
  if (auto loaded = quelt_lib::imaging::available(); !loaded) GTEST_SKIP() << loaded.error();
  TempHome home;
  // Three by two pixels at four bytes each, so 24 bytes of RGBA.
  auto png = quelt_lib::imaging::encode_png_rgba(std::string(3 * 2 * 4, '\x7f'), 3, 2);
  ASSERT_TRUE(png.ok()) << png.error();
  auto ref = imagen::store_ref_image(*png, "/some/where/pic.png");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(ref->width, 3u);
  EXPECT_EQ(ref->height, 2u);
  EXPECT_EQ(ref->name, "pic.png");
}

TEST(RefImages, EmptyAndOversizedContentIsRefusedBeforeAnythingIsWritten) {
  TempHome home;
  EXPECT_EQ(imagen::store_ref_image("", "a.png").error(), "参考图内容为空");
  // One byte over the bound in total, signature included, so the size alone is the reason for the
  // refusal.
  const std::string big = kPng + std::string(imagen::kMaxRefImageBytes + 1 - kPng.size(), 'x');
  EXPECT_EQ(imagen::store_ref_image(big, "a.png").error(), "参考图超过体积上限（最大 24 MB）");
  EXPECT_FALSE(fs::exists(imagen::imagen_refs_dir()));
  // Without the last byte the content is exactly kMaxRefImageBytes long, which is still accepted:
  // the bound is inclusive.
  auto at_limit = imagen::store_ref_image(std::string_view(big).substr(0, big.size() - 1), "a.png");
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(fs::file_size(at_limit->path), imagen::kMaxRefImageBytes);
}

TEST(RefImages, AFileAlreadyUnderTheNameIsUsedAsItIs) {
  TempHome home;
  const fs::path target = imagen::imagen_refs_dir() / (hash16(kPng) + ".png");
  // The planted bytes do not match the hash in the name, which shows that the store goes by the
  // name and does not compare contents.
  ASSERT_TRUE(quelt_lib::core::atomic_write(target, "older bytes").ok());
  auto ref = imagen::store_ref_image(kPng, "a.png");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(fs::path(ref->path), target);
  EXPECT_EQ(slurp(target), "older bytes");
}

// A store killed after writing part of its bytes leaves nothing under the content's name, so the
// next store of that content writes it whole.
TEST(RefImages, AnInterruptedWriteLeavesNothingUnderTheFinalName) {
  TempHome home;
  // The write is cut off by ending a whole process, so it runs in a child. There ::_exit skips
  // destructors and gtest's reporting, leaving the temporary home and the results to the parent.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set in the child only, so the parent's store further down runs without the hook.
    quelt_lib::core::set_save_step_hook([](quelt_lib::core::SaveStep step, const fs::path&) {
      // Status 0 means that the hook was reached. If the store returns without getting there, the
      // child ends with 1 and the parent's assertion fails.
      if (step == quelt_lib::core::SaveStep::TempWritten) ::_exit(0);
    });
    (void)imagen::store_ref_image(kPng, "a.png");
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the store did not reach its write";
  const fs::path target = imagen::imagen_refs_dir() / (hash16(kPng) + ".png");
  EXPECT_FALSE(fs::exists(target));
  auto ref = imagen::store_ref_image(kPng, "a.png");
  ASSERT_TRUE(ref.ok());
  EXPECT_EQ(slurp(target), kPng);
}

}  // namespace
}  // namespace quelt_test
