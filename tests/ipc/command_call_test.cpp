/*
 * Checks how a CommandCall turns one command's arguments and registered states into typed values,
 * and which message it fails with when it cannot. The fixture builds a call from JSON text over a
 * registry that starts empty in each test, and failure_of turns a thrown ParamError into its text,
 * so one table can hold both successes and failures. Messages are compared whole, so a single
 * changed word in a reader's text fails here.
 */
#include "ipc/command_call.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ipc/answers.hpp"

namespace quelt_lib {
namespace {

namespace json = core::json;
using quelt_test::parse_args;

// The message of the ArgError or StateError that `read` throws, or "" when it throws none.
std::string failure_of(const std::function<void()>& read) {
  // Only ParamError becomes text; an exception of another type leaves the helper and fails the
  // test itself.
  try {
    read();
  } catch (const ParamError& e) {
    return e.what();
  }
  return "";
}

class Call : public ::testing::Test {
 protected:
  CommandCall call(std::string_view args_json) {
    return CommandCall("some_command", parse_args(args_json), registry_);
  }
  StateRegistry registry_;
};

TEST_F(Call, TypedReadersAcceptTheirFormsAndReportTheReadersWords) {
  // The cases all read the key `v`, so one prefix serves them and `want` holds only the reader's
  // part.
  const std::string prefix = "invalid args `v` for command `some_command`: ";
  struct Case {
    const char* args;
    std::function<void(const CommandCall&)> read;
    std::string want;  // "" = read without failure
  } cases[] = {
      {R"({"v":"x"})", [](const CommandCall& c) { EXPECT_EQ(c.arg<std::string>("v"), "x"); }, ""},
      {R"({"v":true})", [](const CommandCall& c) { EXPECT_TRUE(c.arg<bool>("v")); }, ""},
      {R"({"v":65535})", [](const CommandCall& c) { EXPECT_EQ(c.arg<uint16_t>("v"), 65535); }, ""},
      {R"({"v":65536})", [](const CommandCall& c) { c.arg<uint16_t>("v"); },
       "invalid value: integer `65536`, expected u16"},
      {R"({"v":18446744073709551615})",
       [](const CommandCall& c) {
         // The largest 64-bit value must arrive exactly; a detour through a signed integer or a
         // double could not hold it.
         EXPECT_EQ(c.arg<uint64_t>("v"), std::numeric_limits<uint64_t>::max());
       },
       ""},
      {R"({"v":-1})", [](const CommandCall& c) { c.arg<uint64_t>("v"); },
       "invalid value: integer `-1`, expected u64"},
      {R"({"v":-2147483648})",
       [](const CommandCall& c) { EXPECT_EQ(c.arg<int32_t>("v"), -2147483648); }, ""},
      {R"({"v":-9})", [](const CommandCall& c) { EXPECT_EQ(c.arg<int64_t>("v"), -9); }, ""},
      {R"({"v":3})", [](const CommandCall& c) { EXPECT_EQ(c.arg<double>("v"), 3.0); }, ""},
      {R"({"v":"3"})", [](const CommandCall& c) { c.arg<double>("v"); },
       R"(invalid type: string "3", expected f64)"},
      {R"({"v":[1,2]})",
       [](const CommandCall& c) {
         // The outer parentheses keep the comma inside the braces from splitting the macro's
         // arguments.
         EXPECT_EQ(c.arg<std::vector<uint64_t>>("v"), (std::vector<uint64_t>{1, 2}));
       },
       ""},
      {R"({"v":[1,"2"]})", [](const CommandCall& c) { c.arg<std::vector<uint64_t>>("v"); },
       R"(invalid type: string "2", expected u64)"},
      {R"({"v":{}})", [](const CommandCall& c) { c.arg<std::vector<std::string>>("v"); },
       "invalid type: map, expected a sequence"},
      {R"({"v":{"a":[]}})",
       [](const CommandCall& c) { EXPECT_TRUE(c.arg<json::Value>("v").is_object()); }, ""},
      // Any value at all, null included, for an argument that takes anything.
      {R"({"v":null})",
       [](const CommandCall& c) { EXPECT_TRUE(c.arg<json::Value>("v").is_null()); }, ""},
      {R"({"v":null})", [](const CommandCall& c) { c.arg<bool>("v"); },
       "invalid type: null, expected a boolean"},
  };
  for (const Case& c : cases) {
    CommandCall one = call(c.args);
    std::string got = failure_of([&] { c.read(one); });
    // An empty `want` must not become the bare prefix, since failure_of gives "" when nothing was
    // thrown.
    EXPECT_EQ(got, c.want.empty() ? "" : prefix + c.want) << c.args;
  }
}

TEST_F(Call, OptionalArgumentsAreAbsentWhenMissingOrNull) {
  EXPECT_EQ(call("{}").opt_arg<std::string>("v"), std::nullopt);
  EXPECT_EQ(call(R"({"v":null})").opt_arg<uint32_t>("v"), std::nullopt);
  EXPECT_EQ(call(R"({"v":7})").opt_arg<uint32_t>("v"), 7u);
  // Optional covers absence only: a value that is present in the wrong form fails as it does for a
  // required argument.
  EXPECT_EQ(
      failure_of([&] { call(R"({"v":7})").opt_arg<std::string>("v"); }),
      "invalid args `v` for command `some_command`: invalid type: integer `7`, expected a string");
  // A bytes payload has no keys, optional or not.
  CommandCall bytes("some_command", std::string("raw"), registry_);
  EXPECT_EQ(failure_of([&] { bytes.opt_arg<std::string>("v"); }),
            "invalid args `v` for command `some_command`: command some_command expected a value "
            "for key v "
            "but the IPC call used a bytes payload");
}

TEST_F(Call, RecordReadersOfTheirOwnFailLikeTheBuiltInOnes) {
  auto read_point = [](const json::Value& v) {
    json::RecordReader reader(v, "struct Point");
    int64_t x = 0;
    // The callback ignores the key it is handed, which works because only `x` is listed: for
    // {"x":4,"y":5} the result has to be 4, so `y` must not reach it.
    reader.each({"x"},
                [&](std::string_view, const json::Value& value) { x = json::read_i64(value); });
    // Without this check {"y":5} would quietly give the initial 0 instead of the missing-field
    // message.
    reader.require({"x"});
    return x;
  };
  EXPECT_EQ(call(R"({"p":{"x":4,"y":5}})").arg_with("p", read_point), 4);
  EXPECT_EQ(failure_of([&] { call(R"({"p":{"y":5}})").arg_with("p", read_point); }),
            "invalid args `p` for command `some_command`: missing field `x`");
  EXPECT_EQ(call("{}").opt_arg_with("p", read_point), std::nullopt);
}

// The key decides, not the value: the same text is refused under `path` and kept under `content`.
// Case matters as well, since `projectPath` is refused while a key that is just `Path` is not.
TEST_F(Call, ANulByteIsRefusedInPathsNamesAndIdsAndKeptInContent) {
  struct Case {
    const char* key;
    bool refused;
  } cases[] = {
      {"path", true},      {"paths", true},     {"cwd", true},         {"dest", true},
      {"base", true},      {"name", true},      {"title", true},       {"branch", true},
      {"baseRef", true},   {"id", true},        {"projectPath", true}, {"worktreePath", true},
      {"destDir", true},   {"newName", true},   {"sessionId", true},   {"tabIds", true},
      {"content", false},  {"data", false},     {"text", false},       {"query", false},
      {"Path", false},     {"Id", false},
  };
  for (const Case& c : cases) {
    const std::string key = c.key;
    const std::string one = R"({")" + key + R"(":"a\u0000b"})";
    // The NUL sits in the second element, so a check of the first one alone would not pass.
    const std::string list = R"({")" + key + R"(":["ok","a\u0000b"]})";
    const std::string want = c.refused ? "参数 " + key + " 含有空字符(NUL),已拒绝" : "";
    EXPECT_EQ(failure_of([&] { call(one).arg<std::string>(key); }), want) << key;
    EXPECT_EQ(failure_of([&] { call(one).opt_arg<std::string>(key); }), want) << key;
    EXPECT_EQ(failure_of([&] { call(list).arg<std::vector<std::string>>(key); }), want) << key;
    if (!c.refused) {
      // The length 3 is needed because a string built from the bare literal would stop at the NUL
      // and hold just "a".
      EXPECT_EQ(call(one).arg<std::string>(key), std::string("a\0b", 3)) << key;
    }
  }
  EXPECT_EQ(call(R"({"path":"/a/b"})").arg<std::string>("path"), "/a/b");
}

struct Clock {
  int ticks = 0;
};
struct NeverBuilt;  // declared only, as the state types of modules still to come

TEST_F(Call, StateParametersComeFromTheRegistryAndNameTheFieldWhenMissing) {
  CommandCall c = call("{}");
  EXPECT_EQ(
      failure_of([&] { c.state<Clock>("clock"); }),
      "state not managed for field `clock` on command `some_command`. You must call `.manage()` "
      "before using this command");
  // NeverBuilt is incomplete, so the lookup has to compile without the size or destructor of the
  // state type.
  EXPECT_EQ(
      failure_of([&] { c.state<NeverBuilt>("later"); }),
      "state not managed for field `later` on command `some_command`. You must call `.manage()` "
      "before using this command");
  auto clock = std::make_shared<Clock>();
  ASSERT_TRUE(registry_.manage(clock));
  // The call was built while the registry was still empty, so the state must be looked up when it
  // is asked for, not when the call is made.
  EXPECT_EQ(c.state<Clock>("clock"), clock);
}

}  // namespace
}  // namespace quelt_lib
