#include "core/ids.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

namespace {

using namespace quelt_lib::core;

TEST(Sha256, KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [data, hex] : cases) {
    EXPECT_EQ(sha256_hex(data), hex);
    std::string raw_as_hex;
    for (unsigned char b : sha256_raw(data)) {
      char two[3];
      snprintf(two, sizeof two, "%02x", b);
      raw_as_hex += two;
    }
    EXPECT_EQ(raw_as_hex, hex);
    // Fed in uneven pieces, across block boundaries, the streaming hasher agrees.
    for (size_t piece : {size_t{1}, size_t{63}, size_t{8192}}) {
      Sha256 h;
      for (size_t at = 0; at < data.size(); at += piece) h.update(std::string_view(data).substr(at, piece));
      EXPECT_EQ(h.finish_hex(), hex) << "piece " << piece;
    }
  }
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00\x3e", 4), "//4APg=="},
  };
  for (const auto& [data, text] : cases) {
    EXPECT_EQ(base64_encode(data), text);
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error();
    EXPECT_EQ(*decoded, data) << text;
  }
}

TEST(Base64, RoundTripsAnyBytesAcrossChunks) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string big;
  // Longer than one internal chunk, and not a multiple of 3, so padding sits after a chunk edge.
  while (big.size() < (3u << 20) + 7) big += all;
  big.resize((3u << 20) + 7);
  for (const std::string& data : {all, big}) {
    std::string text = base64_encode(data);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.size(), (data.size() + 2) / 3 * 4);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(*back == data);
  }
}

// Bit by bit, as the alphabet defines it: the reference for the block encoder's every length
// and starting offset (its wide steps, the bytes it reads ahead and the scalar rest).
std::string base64_bit_by_bit(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : data) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 63];
    }
  }
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST(Base64, EveryLengthAndOffsetMatchesTheBitwiseEncoding) {
  std::string bytes;
  uint32_t x = 12345;
  for (int i = 0; i < 400; ++i) {
    x = x * 1103515245 + 12345;
    bytes += static_cast<char>(x >> 23);
  }
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);  // every value through the wide path
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t n = 0; offset + n <= bytes.size(); n += n < 100 ? 1 : 37) {
      const std::string_view data = std::string_view(bytes).substr(offset, n);
      ASSERT_EQ(base64_encode(data), base64_bit_by_bit(data)) << "offset " << offset << " length " << n;
    }
  }
  std::string out = "x";
  base64_append(out, "foob");
  EXPECT_EQ(out, "xZm9vYg==");
}

TEST(Base64, RejectsAnythingButCanonicalPaddedText) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm9",       // length not a multiple of 4
      "Zm9v\n",    // white space
      " Zm9v",
      "Zm 9v",
      "Zm9v====",  // padding without data
      "====",
      "=Zm9",
      "Zm=v",      // padding in the middle
      "Zg==Zg==",
      "Zh==",      // non-zero trailing bits
      "Zm9=",
      "Zm9-",      // URL-safe alphabet
      "Zm9_",
      "Zm\xC3\xA9",     // not ASCII
  };
  for (const char* text : bad) EXPECT_FALSE(base64_decode(text).ok()) << text;
}

TEST(Fnv1a64, KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
  };
  for (const auto& [data, hex] : cases) {
    EXPECT_EQ(fnv1a64_hex(data), hex) << data;
    EXPECT_EQ(fnv1a64(data), std::stoull(hex, nullptr, 16)) << data;
  }
  // Leading zeros are printed: the hex form is always 16 digits.
  for (const std::string s : {"x", "yy", "zzz", "hello world"}) EXPECT_EQ(fnv1a64_hex(s).size(), 16u);
}

TEST(Random, UuidV4FormAndFreshness) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = uuid_v4(), b = uuid_v4();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(Random, BytesAndHex) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(33).size(), 33u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
  std::string hex = random_hex(16);
  EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{32}"))) << hex;
}

}  // namespace

namespace {

TEST(TokensEqual, MatchOnlyWhole) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view expected;
    std::string_view given;
    bool equal;
  };
  const Case cases[] = {
      {"a1b2c3", "a1b2c3", true},
      {"a1b2c3", "a1b2c4", false},
      {"a1b2c3", "b1b2c3", false},  // the first byte differs
      {"a1b2c3", "a1b2c", false},
      {"a1b2c3", "a1b2c3d", false},
      {"a1b2c3", "", false},
      {"", "", false},  // no token yet: nobody gets in
      {"a\0b"sv, "a\0b"sv, true},
      {"a\0b"sv, "a\0c"sv, false},  // bytes after a NUL count
      {"\xff\x80", "\xff\x80", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens_equal(c.expected, c.given), c.equal) << c.expected << " / " << c.given;
  }
}

}  // namespace
