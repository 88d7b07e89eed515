// Images through libvips: encoding refusals, a PNG decoded back to its pixels, and scaling.
#include "imaging/imaging.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "support/png_fixture.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace imaging = quelt_lib::imaging;

// The casts keep the bit pattern of values above 127, and the brace list makes a string of exactly
// four bytes, zero bytes included. A C string would end at the first zero, so rgba(0, 0, 0, 0)
// would come out empty.
std::string rgba(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
  return std::string{static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), static_cast<char>(a)};
}

// width × height pixels of one colour.
std::string solid(uint32_t width, uint32_t height, const std::string& pixel) {
  std::string out;
  // The product is taken in 32 bits, so width times height must stay below 2^32.
  for (uint32_t i = 0; i < width * height; ++i) out += pixel;
  return out;
}

class Imaging : public testing::Test {
 protected:
  // Skips the decoding and scaling tests on machines without libvips. The encoder's refusals use
  // plain TEST, so they run there too.
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and the test body is then not run.
    if (auto loaded = imaging::available(); !loaded) GTEST_SKIP() << "libvips cannot be loaded: " << loaded.error();
  }
};

TEST(ImagingEncode, PngEncodingRefusesBadSizes) {
  // An empty string is just the length that 0 × 0 pixels need, so the refusal has to come from the
  // zero size, not from a length check.
  EXPECT_FALSE(imaging::encode_png_rgba("", 0, 0).ok());
  EXPECT_FALSE(imaging::encode_png_rgba(std::string(12, 'x'), 2, 2).ok());  // 16 bytes needed
  auto one = imaging::encode_png_rgba(std::string(4, '\xff'), 1, 1);
  ASSERT_TRUE(one.ok()) << one.error();
  // A PNG file opens with the byte 0x89 and then the letters, hence the offset of 1.
  EXPECT_EQ(one->substr(1, 3), "PNG");
}

TEST_F(Imaging, APngDecodesToItsOwnPixels) {
  // Two rows of three: every pixel different, one half transparent.
  const std::string pixels = rgba(255, 0, 0, 255) + rgba(0, 255, 0, 255) + rgba(0, 0, 255, 255) +
                             rgba(10, 20, 30, 128) + rgba(0, 0, 0, 0) + rgba(255, 255, 255, 255);
  // Width and height differ, so a swap of the two would show in the checks below.
  auto png = imaging::encode_png_rgba(pixels, 3, 2);
  ASSERT_TRUE(png.ok()) << png.error();
  auto decoded = imaging::decode_image(*png);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  // PNG is lossless, so the bytes must match exactly. The pixel 10, 20, 30 at alpha 128 also
  // proves that colours come back without being multiplied by their alpha.
  EXPECT_EQ(decoded->pixels, pixels);
}

TEST_F(Imaging, DecodingRefusesWhatIsNoImage) {
  // Empty input, plain text, and a PNG signature with nothing after it: a good signature alone
  // must not count as an image.
  for (std::string bytes : {std::string(), std::string("not an image"), std::string("\x89PNG\r\n\x1a\n", 8)}) {
    SCOPED_TRACE(bytes);
    auto decoded = imaging::decode_image(bytes);
    ASSERT_FALSE(decoded.ok());
    EXPECT_FALSE(decoded.error().empty());
  }
}

TEST_F(Imaging, ScalingGivesTheAskedSizeAndKeepsColours) {
  // Left half opaque red, right half opaque blue; halved, each half stays its colour.
  std::string pixels;
  // Each row is four red and then four blue pixels, which makes 8 × 4 pixels in all.
  for (int row = 0; row < 4; ++row) pixels += solid(4, 1, rgba(255, 0, 0, 255)) + solid(4, 1, rgba(0, 0, 255, 255));
  auto png = imaging::encode_png_rgba(pixels, 8, 4);
  ASSERT_TRUE(png.ok()) << png.error();
  auto decoded = imaging::decode_image(*png);
  ASSERT_TRUE(decoded.ok()) << decoded.error();

  auto half = imaging::scale_image(*decoded, 4, 2);
  ASSERT_TRUE(half.ok()) << half.error();
  EXPECT_EQ(half->width, 4u);
  EXPECT_EQ(half->height, 2u);
  // This has to be an ASSERT: substr throws when its start lies past the end of a shorter buffer.
  ASSERT_EQ(half->pixels.size(), 4u * 2 * 4);
  EXPECT_EQ(half->pixels.substr(0, 4), rgba(255, 0, 0, 255));
  // Pixel 3 of the first row starts at byte 12. Only the two outer pixels of the row are compared;
  // the inner two lie at the border between red and blue, where a scaling filter may mix them.
  EXPECT_EQ(half->pixels.substr(3 * 4, 4), rgba(0, 0, 255, 255));

  // Up and in one direction only.
  auto wide = imaging::scale_image(*decoded, 16, 4);
  ASSERT_TRUE(wide.ok()) << wide.error();
  EXPECT_EQ(wide->width, 16u);
  EXPECT_EQ(wide->height, 4u);
  EXPECT_EQ(wide->pixels.size(), 16u * 4 * 4);
}

TEST_F(Imaging, TransparentPixelsLendNoColourWhenScaled) {
  // Opaque green beside fully transparent red: the mix must stay green, only less opaque.
  const std::string pixels = rgba(0, 255, 0, 255) + rgba(255, 0, 0, 0);
  // A plain average of the two pixels would give a red of about 127. Weighting each colour by its
  // alpha gives the transparent pixel no say, so red must be 0 and green 255.
  auto one = imaging::scale_image({2, 1, pixels}, 1, 1);
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_EQ(one->pixels.size(), 4u);
  // The cast is needed where char is signed, since 255 would otherwise read as -1.
  EXPECT_EQ(static_cast<unsigned char>(one->pixels[0]), 0) << "no red from the transparent pixel";
  EXPECT_EQ(static_cast<unsigned char>(one->pixels[1]), 255);
  // Only an upper bound, so the test does not depend on how the filter rounds; an even mix of 255
  // and 0 would be near 128.
  EXPECT_LT(static_cast<unsigned char>(one->pixels[3]), 255);
}

TEST_F(Imaging, ScalingRefusesBadSizes) {
  const imaging::RgbaImage image{2, 2, solid(2, 2, rgba(1, 2, 3, 4))};
  EXPECT_EQ(imaging::scale_image(image, 0, 1).error(), "图像宽度或高度为 0");
  // 2 × 2 pixels need 16 bytes and the string has 5.
  EXPECT_EQ(imaging::scale_image({2, 2, "short"}, 1, 1).error(), "图像数据长度不符");
  // Each side fits in 32 bits, but their product is 2^32, one more than a 32-bit count can hold.
  EXPECT_EQ(imaging::scale_image(image, 65536, 65536).error(), "图像过大");
}

// ---- Scaling files for display -------------------------------------------------------------------

class ScaledFile : public Imaging {
 protected:
  // Gives back the full path, ready for load_image_scaled. The check is an EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  std::string write(const std::string& name, const std::string& bytes) {
    const auto path = dir / name;
    EXPECT_TRUE(quelt_lib::core::atomic_write(path, bytes).ok());
    return path.string();
  }
  TempDir dir;
};

TEST_F(ScaledFile, ShrinksReencodesOrHandsOnUnchanged) {
  const std::string photo = write("photo.png", make_png(4000, 3000, 3));
  // edge bounds the longer side and the other side follows by the same factor: 4000 × 3000 at 512
  // gives 3000 × 512 / 4000 = 384. An image already within the edge keeps its size.
  struct Case {
    const char* what;
    std::string path;
    uint32_t edge;
    const char* mime;
    uint32_t width;
    uint32_t height;
  };
  // Images with alpha come out as PNG and the others as JPEG. For the strip, 10 × 320 / 10000 =
  // 0.32 would round to 0 and is raised to 1; for the last case, 3 × 500 / 1000 = 1.5 becomes 2.
  const Case cases[] = {
      {"photo to a thumbnail", photo, 512, "image/jpeg", 512, 384},
      {"photo to a preview", photo, 2048, "image/jpeg", 2048, 1536},
      {"small, kept but re-encoded", write("small.png", make_png(300, 200, 3)), 512, "image/jpeg", 300, 200},
      {"alpha stays PNG", write("alpha.png", make_png(1000, 500, 4)), 320, "image/png", 320, 160},
      {"grey and alpha", write("ga.png", make_png(64, 32, 2)), 16, "image/png", 16, 8},
      {"16-bit grey to JPEG", write("g16.png", make_png(40, 80, 1, 16)), 20, "image/jpeg", 10, 20},
      {"16-bit RGBA", write("rgba16.png", make_png(30, 30, 4, 16)), 50, "image/png", 30, 30},
      {"a strip keeps one pixel", write("strip.png", make_png(10000, 10, 3)), 320, "image/jpeg", 320, 1},
      {"halves round away from zero", write("half.png", make_png(1000, 3, 3)), 500, "image/jpeg", 500, 2},
  };
  std::string jpeg;
  for (const Case& c : cases) {
    auto scaled = imaging::load_image_scaled(c.path, c.edge, 85);
    ASSERT_TRUE(scaled.ok()) << c.what << ": " << scaled.error();
    EXPECT_EQ(scaled->mime, c.mime) << c.what;
    auto bytes = quelt_lib::core::base64_decode(scaled->data);
    ASSERT_TRUE(bytes.ok()) << c.what;
    // The type is read from the bytes as well, so a right label on wrongly encoded data would
    // still fail.
    EXPECT_EQ(imaging::sniff_image_mime(*bytes), c.mime) << c.what;
    auto header = imaging::read_image_header(*bytes);
    ASSERT_TRUE(header.ok()) << c.what;
    EXPECT_EQ(header->width, c.width) << c.what;
    EXPECT_EQ(header->height, c.height) << c.what;
    // Keeps the first JPEG result, the 512 × 384 thumbnail, as input for the step after the loop.
    // The sizes expected there depend on that case staying first.
    if (jpeg.empty() && scaled->mime == std::string("image/jpeg")) jpeg = *bytes;
  }
  // A JPEG is shrunk on load as well.
  auto again = imaging::load_image_scaled(write("photo.jpg", jpeg), 100, 80);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->mime, "image/jpeg");
  auto header = imaging::read_image_header(*quelt_lib::core::base64_decode(again->data));
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->width, 100u);
  // 384 × 100 / 512 = 75.
  EXPECT_EQ(header->height, 75u);
}

TEST_F(ScaledFile, WhatDoesNotDecodeComesBackAsItIs) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* mime;
  };
  // Bytes with a known signature keep their own type even when the rest is broken; bytes with
  // none, such as plain text, are labelled image/png.
  const Case cases[] = {
      {"GIF", "GIF89a\x01\x00\x01\x00\x80\x00\x00", "image/gif"},
      {"text", "just some text", "image/png"},
      {"a broken PNG", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage", "image/png"},
      {"a broken JPEG", std::string("\xFF\xD8\xFF\xE0", 4) + "garbage", "image/jpeg"},
  };
  for (const Case& c : cases) {
    // All cases share one file name without an extension, so the type can only come from the
    // content.
    auto scaled = imaging::load_image_scaled(write("f", c.bytes), 512, 80);
    ASSERT_TRUE(scaled.ok()) << c.what << ": " << scaled.error();
    EXPECT_EQ(scaled->mime, c.mime) << c.what;
    EXPECT_EQ(scaled->data, quelt_lib::core::base64_encode(c.bytes)) << c.what;
  }
}

TEST_F(ScaledFile, MissingFilesAndHugeImagesFailWithTheReadError) {
  auto missing = imaging::load_image_scaled((dir / "none.png").string(), 512, 80);
  ASSERT_FALSE(missing.ok());
  // Only the start is compared, which leaves room for more text after the system's message.
  EXPECT_TRUE(missing.error().starts_with("读取图片失败: No such file or directory")) << missing.error();

  // A few hundred bytes that would decode to 1.6 billion pixels.
  const std::string small = make_png_header_only(40000, 40000);
  // Proves that the file itself is tiny, so the refusal below must rest on the size its header
  // declares.
  ASSERT_LT(small.size(), 200u);
  auto huge = imaging::load_image_scaled(write("huge.png", small), 512, 80);
  // Unlike the undecodable files above, an image that is too large is an error and is not handed
  // back unchanged.
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "读取图片失败: 图像尺寸过大（40000×40000）");
}

}  // namespace
}  // namespace quelt_test
