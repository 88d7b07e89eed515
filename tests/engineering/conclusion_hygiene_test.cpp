// Cleaning conclusions before they are remembered.
#include <gtest/gtest.h>

#include <string>

#include "engineering/conclusion_hygiene.hpp"

namespace quelt_test {
namespace {

namespace eng = quelt_lib::engineering;

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string answer(const quelt_lib::core::Result<std::string>& r) { return r ? *r : "error: " + r.error(); }

TEST(ConclusionText, LengthCountsCharactersOfTheTrimmedText) {
  EXPECT_TRUE(eng::check_conclusion_text(" \n\u3000" + repeat("经", 2000) + "\t ").ok());
  EXPECT_EQ(answer(eng::check_conclusion_text(repeat("经", 2001))), "error: 请输入 1 至 2000 字的结论");
  EXPECT_EQ(answer(eng::check_conclusion_text(" \u3000\n")), "error: 请输入 1 至 2000 字的结论");
  EXPECT_EQ(answer(eng::check_conclusion_text(" 保持先验收 ")), "保持先验收");
}

TEST(ConclusionText, PrivateKeysRefuseTheWholeText) {
  for (const char* text : {"line one\nkeep the PRIVATE KEY away", "-----BEGIN OPENSSH PRIVATE KEY-----",
                           "x\n-----begin openssh stuff"}) {
    EXPECT_EQ(answer(eng::check_conclusion_text(text)), "error: 结论中包含私钥，请移除后重试") << text;
  }
}

TEST(ConclusionText, EachRiskyLineIsMaskedAndTheOthersKept) {
  struct Case {
    const char* line;
    bool masked;
  };
  const Case cases[] = {
      {"reset the PassWord first", true},
      {"Bearer", false},
      {"use Bearer abc", true},
      {"Authorization: x", true},
      {"the access token expired", true},
      {"passwd file", true},
      {"client SECRET", true},
      {"api_key / apikey", true},
      {"API-KEY set", true},
      {"access_key id", true},
      {"cookie jar", true},
      {"sk-abc", true},
      {"ghp_abc", true},
      {"github_pat_abc", true},
      {"AKIA1234", true},
      {"用户密码", true},
      {"密钥轮换", true},
      {"令牌过期", true},
      {"口令", true},
      {"see https://example.invalid/x", true},
      {"mail dev@example.invalid", true},
      {"/Users/ana/project", true},
      {"/home/ana/project", true},
      {"C:\\work", true},
      {"\\\\server\\share", true},
      {"tab\tinside", false},
      {"bell\x07inside", true},
      {"del\x7finside", true},
      {"c1\u0085inside", true},
      {"abcdefghijklmnopqrstuvwxyz012345", true},  // 32 characters
      {"abcdefghijklmnopqrstuvwxyz01234", false},  // 31
      {"10.0.0.1", true},
      {"host 10.0.0.1:8080 down", true},
      {"version 1.2.3", false},
      {"release-1.2.3.4", false},
      {"1.2.3.256", false},
      {"001.002.3.4", true},
      {"1.2.+3.4", false},  // "+" ends a segment
      {"a.1.2.3.4", true},
      {"Run migrations before tests", false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("first line\n") + c.line + "\nlast line";
    const std::string expected = std::string("first line\n") + (c.masked ? "[已脱敏]" : c.line) + "\nlast line";
    EXPECT_EQ(answer(eng::check_conclusion_text(text)), expected) << c.line;
  }
}

TEST(ConclusionText, CommonSecretShapesAreMasked) {
  struct Case {
    const char* what;
    std::string line;
    bool masked;
  };
  const Case cases[] = {
      {"cloud secret key with +", "aws wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", true},
      {"short base64 key with =", "key AbCdEfGhIjKlMnOpQrStUvWxYz012+==", true},
      {"pwd=", "pwd=hunter2", true},
      {"pwd :", "PWD : hunter2", true},
      {"pass:", "pass: hunter2", true},
      {"pass=", "db pass=hunter2", true},
      {"basic credential", "send Basic dXNlcjpwYXNz", true},
      {"short chat token", "xoxb-123-456-abc", true},
      {"restricted payment key", "rk_live_51Habc", true},
      {"secret payment key", "sk_live_abc", true},
      {"full-width keyword", "the \uff54\uff4f\uff4b\uff45\uff4e expired", true},
      {"zero-width split keyword", "the to\u200bken expired", true},
      {"soft-hyphen split keyword", "pass\u00adword reset", true},
      // What must stay readable.
      {"tests pass", "all tests pass", false},
      {"the pwd command", "run pwd first", false},
      {"basic word", "a basic fix", false},
      {"address rule unchanged", "1.2.+3.4", false},
      {"full-width prose", "\uff21\uff22\uff23 works", false},
  };
  for (const Case& c : cases) {
    const std::string text = "first line\n" + c.line + "\nlast line";
    const std::string expected = "first line\n" + (c.masked ? std::string("[已脱敏]") : c.line) + "\nlast line";
    EXPECT_EQ(answer(eng::check_conclusion_text(text)), expected) << c.what;
  }
}

TEST(ConclusionText, APemBodyIsMaskedWholeWithItsMarkers) {
  const std::string text =
      "keep this\n-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\nAb+c\n-----END CERTIFICATE-----\nand this";
  EXPECT_EQ(answer(eng::check_conclusion_text(text)),
            "keep this\n[已脱敏]\n[已脱敏]\n[已脱敏]\n[已脱敏]\nand this");
}

TEST(ConclusionText, CarriageReturnsAndEmptyLines) {
  EXPECT_EQ(answer(eng::check_conclusion_text("a\r\n\r\nb")), "a\n\nb");
  EXPECT_EQ(answer(eng::check_conclusion_text("a\rb")), "[已脱敏]");  // a bare CR is a control character
}

}  // namespace
}  // namespace quelt_test
