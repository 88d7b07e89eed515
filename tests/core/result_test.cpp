/*
 * Runs small functions that succeed or fail on demand through QUELT_TRY and QUELT_RETURN_IF_ERROR
 * and checks what reaches the outermost caller. Success carries a value on to the next step;
 * failure returns from the enclosing function with the error text unchanged. Integers passed by
 * reference record how far a chain got before it stopped.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quelt_lib::core {
namespace {

Result<int> number(bool ok) {
  if (!ok) return fail("没有数字");
  return 41;
}

// Counts the call before deciding, so a failing step is counted too: a chain that stops at its
// first step leaves ran at 1.
Status step(bool ok, int& ran) {
  ++ran;
  if (!ok) return fail("步骤失败: 保留原文");
  return {};
}

Result<std::unique_ptr<std::string>> owned(bool ok) {
  if (!ok) return fail("no box");
  return std::make_unique<std::string>("boxed");
}

// The macro is used as an expression: with ok it yields 41 and the sum is 42, otherwise the
// function returns before the addition.
Result<int> add_one(bool ok) { return QUELT_TRY(number(ok)) + 1; }

Status two_steps(bool first, bool second, int& ran) {
  QUELT_TRY(step(first, ran));
  QUELT_TRY(step(second, ran));
  return {};
}

Result<std::string> unbox(bool ok) {
  // A unique_ptr cannot be copied, so this line compiles only if the macro moves the value out of
  // the temporary Result.
  std::unique_ptr<std::string> box = QUELT_TRY(owned(ok));
  return *box;
}

// A named Result is read, not emptied: it stays usable after the TRY.
Result<int> twice(bool ok) {
  Result<int> n = number(ok);
  int first = QUELT_TRY(n);
  return first + *n;
}

// Nested TRYs each take their own slot.
Result<int> nested(bool inner, bool outer) {
  auto plus = [](int base, bool ok) -> Result<int> {
    if (!ok) return fail("外层失败");
    return base + 1;
  };
  // The inner TRY is evaluated as an argument, so its failure leaves nested() before plus is
  // called, and the inner error wins over the outer one.
  return QUELT_TRY(plus(QUELT_TRY(number(inner)), outer));
}

Status checked(bool ok, int& ran) {
  Result<int> n = number(ok);
  QUELT_RETURN_IF_ERROR(n);
  // Reached only on success, so after a failure the caller's variable keeps its earlier value.
  ran = *n;
  return {};
}

TEST(Try, YieldsTheValueOrPassesTheErrorThroughUnchanged) {
  Result<int> good = add_one(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 42);
  Result<int> bad = add_one(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "没有数字");

  Result<int> same = twice(true);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, 82);
  EXPECT_EQ(twice(false).error(), "没有数字");

  struct Case {
    bool inner, outer;
    const char* error;
  };
  // A null error marks the row that must succeed, with 41 + 1 = 42.
  for (const Case& c : {Case{true, true, nullptr}, Case{false, true, "没有数字"}, Case{true, false, "外层失败"}}) {
    Result<int> r = nested(c.inner, c.outer);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, 42);
    }
  }
}

TEST(Try, StatusStopsAtTheFirstFailure) {
  int ran = 0;
  EXPECT_TRUE(two_steps(true, true, ran));
  EXPECT_EQ(ran, 2);
  ran = 0;
  Status s = two_steps(false, true, ran);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "步骤失败: 保留原文");
  EXPECT_EQ(ran, 1);
}

TEST(Try, MovesAMoveOnlyValueOut) {
  Result<std::string> good = unbox(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "boxed");
  EXPECT_EQ(unbox(false).error(), "no box");
}

TEST(Try, ReturnIfErrorLeavesTheResultInPlace) {
  int seen = 0;
  EXPECT_TRUE(checked(true, seen));
  EXPECT_EQ(seen, 41);
  seen = 0;
  Status s = checked(false, seen);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "没有数字");
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace quelt_lib::core
