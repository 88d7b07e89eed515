// Images through libvips: encoding refusals, a PNG decoded back to its pixels, and scaling.
#include "imaging/imaging.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelt_test {
namespace {

namespace imaging = quelt_lib::imaging;

std::string rgba(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
  return std::string{static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), static_cast<char>(a)};
}

// width × height pixels of one colour.
std::string solid(uint32_t width, uint32_t height, const std::string& pixel) {
  std::string out;
  for (uint32_t i = 0; i < width * height; ++i) out += pixel;
  return out;
}

class Imaging : public testing::Test {
 protected:
  void SetUp() override {
    if (auto loaded = imaging::available(); !loaded) GTEST_SKIP() << "libvips cannot be loaded: " << loaded.error();
  }
};

TEST(ImagingEncode, PngEncodingRefusesBadSizes) {
  EXPECT_FALSE(imaging::encode_png_rgba("", 0, 0).ok());
  EXPECT_FALSE(imaging::encode_png_rgba(std::string(12, 'x'), 2, 2).ok());  // 16 bytes needed
  auto one = imaging::encode_png_rgba(std::string(4, '\xff'), 1, 1);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->substr(1, 3), "PNG");
}

TEST_F(Imaging, APngDecodesToItsOwnPixels) {
  // Two rows of three: every pixel different, one half transparent.
  const std::string pixels = rgba(255, 0, 0, 255) + rgba(0, 255, 0, 255) + rgba(0, 0, 255, 255) +
                             rgba(10, 20, 30, 128) + rgba(0, 0, 0, 0) + rgba(255, 255, 255, 255);
  auto png = imaging::encode_png_rgba(pixels, 3, 2);
  ASSERT_TRUE(png.ok()) << png.error();
  auto decoded = imaging::decode_image(*png);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->width, 3u);
  EXPECT_EQ(decoded->height, 2u);
  EXPECT_EQ(decoded->pixels, pixels);
}

TEST_F(Imaging, DecodingRefusesWhatIsNoImage) {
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
  for (int row = 0; row < 4; ++row) pixels += solid(4, 1, rgba(255, 0, 0, 255)) + solid(4, 1, rgba(0, 0, 255, 255));
  auto png = imaging::encode_png_rgba(pixels, 8, 4);
  ASSERT_TRUE(png.ok()) << png.error();
  auto decoded = imaging::decode_image(*png);
  ASSERT_TRUE(decoded.ok()) << decoded.error();

  auto half = imaging::scale_image(*decoded, 4, 2);
  ASSERT_TRUE(half.ok()) << half.error();
  EXPECT_EQ(half->width, 4u);
  EXPECT_EQ(half->height, 2u);
  ASSERT_EQ(half->pixels.size(), 4u * 2 * 4);
  EXPECT_EQ(half->pixels.substr(0, 4), rgba(255, 0, 0, 255));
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
  auto one = imaging::scale_image({2, 1, pixels}, 1, 1);
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_EQ(one->pixels.size(), 4u);
  EXPECT_EQ(static_cast<unsigned char>(one->pixels[0]), 0) << "no red from the transparent pixel";
  EXPECT_EQ(static_cast<unsigned char>(one->pixels[1]), 255);
  EXPECT_LT(static_cast<unsigned char>(one->pixels[3]), 255);
}

TEST_F(Imaging, ScalingRefusesBadSizes) {
  const imaging::RgbaImage image{2, 2, solid(2, 2, rgba(1, 2, 3, 4))};
  EXPECT_EQ(imaging::scale_image(image, 0, 1).error(), "图像宽度或高度为 0");
  EXPECT_EQ(imaging::scale_image({2, 2, "short"}, 1, 1).error(), "图像数据长度不符");
  EXPECT_EQ(imaging::scale_image(image, 65536, 65536).error(), "图像过大");
}

}  // namespace
}  // namespace quelt_test
