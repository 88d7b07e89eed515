// Reading what a phone sends: the kinds, each field type and presence rule, the array form, the
// nesting bound, and the relay's control messages.
#include <gtest/gtest.h>

#include <set>

#include "core/ids.hpp"
#include "mobile/client_msg.hpp"

using namespace quelt_lib::mobile;

TEST(ClientMsg, TheFiftyThreeKindsHaveDistinctNamesInTheirFixedOrder) {
  std::set<std::string_view> names;
  // The set drops repeated names, so its size reaches kMsgKinds only when all of them differ.
  for (size_t i = 0; i < kMsgKinds; ++i) names.insert(msg_spec(static_cast<MsgKind>(i)).type);
  EXPECT_EQ(names.size(), kMsgKinds);
  EXPECT_EQ(msg_spec(MsgKind::Hello).type, "hello");
  EXPECT_EQ(msg_spec(MsgKind::GitDiff).type, "gitDiff");
  // Pins the numbers of the enum, so inserting or moving a kind before these two fails the test.
  // Counting starts at 0, which makes Ping, at 52, the fifty-third.
  EXPECT_EQ(static_cast<int>(MsgKind::GitDiff), 38);
  EXPECT_EQ(msg_spec(MsgKind::Ping).type, "ping");
  EXPECT_EQ(static_cast<int>(MsgKind::Ping), 52);
}

// Reading gives a whole message or nothing: one bad field drops the message, with no partial
// result. Integer fields go by the written form as well as the value, so 80 is accepted for cols
// while 80.0 and 8e1, which are equal to it, are not.
TEST(ClientMsg, WhatIsAMessageAndWhatIsDropped) {
  struct Case {
    const char* text;
    // peer-offline is dropped here although it is a real type: it belongs to the relay, whose
    // messages are classified separately further down.
    std::optional<MsgKind> kind;  // none: dropped
  };
  // In the array form the kind comes first and the values follow by position, without keys.
  // ["resize","t",80,24] would fill tabId, cols and rows, so a fifth element has no field and the
  // message is dropped; a missing required value does the same.
  const Case cases[] = {
      // The envelope.
      {R"({"type":"ping"})", MsgKind::Ping},
      {R"( {"x":1,"type":"ping"} )", MsgKind::Ping},
      {"\t\r\n{\"type\":\"ping\"}\n", MsgKind::Ping},
      {R"({"type":"Ping"})", std::nullopt},
      {R"({"type":"ping","type":"ping"})", std::nullopt},
      {R"({"type":7})", std::nullopt},
      {R"({"x":"ping"})", std::nullopt},
      {R"({"type":"ping"} x)", std::nullopt},
      {R"({"type":"ping"}{})", std::nullopt},
      {R"("ping")", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"type":"peer-offline"})", std::nullopt},
      // Keys the kind does not define are skipped, even repeated; its own keys may not repeat.
      {R"({"type":"listDir","path":"/a","other":1,"other":2})", MsgKind::ListDir},
      {R"({"type":"listDir","path":"/a","path":"/b"})", std::nullopt},
      // string: required, null refused, defaulted string refuses null too.
      {R"({"type":"listDir"})", std::nullopt},
      {R"({"type":"listDir","path":null})", std::nullopt},
      {R"({"type":"listDir","path":1})", std::nullopt},
      {R"({"type":"history","projectPath":"/p","sessionId":"s","reqId":null})", std::nullopt},
      {R"({"type":"history","projectPath":"/p","sessionId":"s"})", MsgKind::History},
      // bool
      {R"({"type":"fsCreate","path":"/a","isDir":true})", MsgKind::FsCreate},
      {R"({"type":"fsCreate","path":"/a","isDir":1})", std::nullopt},
      // unsigned integers: range, sign, fraction and exponent forms.
      {R"({"type":"resize","tabId":"t","cols":80,"rows":24})", MsgKind::Resize},
      {R"({"type":"resize","tabId":"t","cols":65535,"rows":0})", MsgKind::Resize},
      {R"({"type":"resize","tabId":"t","cols":80.0,"rows":24})", std::nullopt},
      {R"({"type":"resize","tabId":"t","cols":8e1,"rows":24})", std::nullopt},
      {R"({"type":"resize","tabId":"t","cols":70000,"rows":24})", std::nullopt},
      {R"({"type":"resize","tabId":"t","cols":-1,"rows":24})", std::nullopt},
      {R"({"type":"remoteKey","kind":"k","mods":255})", MsgKind::RemoteKey},
      {R"({"type":"remoteKey","kind":"k","mods":256})", std::nullopt},
      {R"({"type":"remoteAck","fps":4294967295,"seq":18446744073709551615})", MsgKind::RemoteAck},
      {R"({"type":"remoteAck","fps":4294967296})", std::nullopt},
      {R"({"type":"remoteAck","seq":18446744073709551616})", std::nullopt},
      // f64 takes any number; point lists are pairs of numbers.
      {R"({"type":"remoteInput","kind":"move","x":-1.5,"y":2e3,"pts":[[1,2],[3.5,-4]]})", MsgKind::RemoteInput},
      {R"({"type":"remoteInput","kind":"move","x":"1"})", std::nullopt},
      {R"({"type":"remoteInput","kind":"move","pts":[[1,2,3]]})", std::nullopt},
      {R"({"type":"remoteInput","kind":"move","pts":[["1",2]]})", std::nullopt},
      // string lists
      {R"({"type":"fsZip","paths":["/a","/b"],"dest":"/z.zip"})", MsgKind::FsZip},
      {R"({"type":"fsZip","paths":["/a",1],"dest":"/z.zip"})", std::nullopt},
      {R"({"type":"fsZip","paths":"/a","dest":"/z.zip"})", std::nullopt},
      // optional fields: absent or null.
      {R"({"type":"queueAdd","tabId":"t","text":"x","sendAt":null})", MsgKind::QueueAdd},
      {R"({"type":"queueAdd","tabId":"t","text":"x","sendAt":"soon"})", std::nullopt},
      {R"({"type":"answer","tabId":"t","choice":"y"})", MsgKind::Answer},
      {R"({"type":"answer","tabId":"t","promptId":"p"})", std::nullopt},
      {R"({"type":"gitDiff"})", MsgKind::GitDiff},
      // The array form.
      {R"(["listDir","/a"])", MsgKind::ListDir},
      {R"(["listDir"])", std::nullopt},
      {R"(["ping"])", MsgKind::Ping},
      {R"(["ping",1])", std::nullopt},
      {R"(["resize","t",80,24,1])", std::nullopt},
      {R"(["fsWriteText","/a","text"])", MsgKind::FsWriteText},
      {R"([])", std::nullopt},
      {R"([7])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ClientMsg> got = deserialize_client_msg(c.text);
    // Stops the test on a mismatch, so c.kind holds a value whenever got does below.
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    if (got) EXPECT_EQ(got->kind, *c.kind);
  }
}

TEST(ClientMsg, FieldsCarryTheirValuesAndDefaults) {
  // The keys come in neither the array form's order nor with the type first; the values must still
  // be found by name.
  auto write = deserialize_client_msg(R"({"content":"hi","path":"/a","type":"fsWriteText"})");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->text("path"), "/a");
  EXPECT_EQ(write->text("content"), "hi");
  // The field was not sent and reads as its default, 0.
  EXPECT_EQ(write->number("expectedMtimeMs"), 0u);

  auto add = deserialize_client_msg(R"({"type":"queueAdd","tabId":"t","text":"x","sendAt":null})");
  ASSERT_TRUE(add);
  // An explicit null reads as no value, the same as a field left out.
  EXPECT_FALSE(add->opt_number("sendAt"));
  // After the kind the positions are tabId, text and sendAt, so the fourth element is the time.
  add = deserialize_client_msg(R"(["queueAdd","t","x",1700000000000])");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->opt_number("sendAt"), 1700000000000u);

  auto hello = deserialize_client_msg(R"({"type":"hello","token":"t","kind":"video"})");
  ASSERT_TRUE(hello);
  // opt_text returns a pointer, null when the field was not sent, so it must be checked before it
  // is read.
  ASSERT_NE(hello->opt_text("kind"), nullptr);
  EXPECT_EQ(*hello->opt_text("kind"), "video");
  EXPECT_EQ(hello->opt_text("link"), nullptr);

  auto diff = deserialize_client_msg(R"({"type":"gitDiff"})");
  ASSERT_TRUE(diff);
  // gitDiff has no required field; the strings that were not sent read as empty.
  EXPECT_EQ(diff->text("tabId"), "");
  EXPECT_EQ(diff->text("projectPath"), "");
  EXPECT_EQ(diff->text("reqId"), "");

  auto input = deserialize_client_msg(R"({"type":"remoteInput","kind":"m","pts":[[1,2],[3.5,-4]]})");
  ASSERT_TRUE(input);
  ASSERT_EQ(input->points("pts").size(), 2u);
  // Points keep the order and the fractions in which they were sent.
  EXPECT_EQ(input->points("pts")[1], (Point{3.5, -4}));
  EXPECT_EQ(input->real("x"), 0.0);
}

TEST(ClientMsg, NestingIsBoundedAt127Levels) {
  auto nested = [](int levels) {
    // The message object is the outer level; a field the kind skips holds the rest.
    std::string inner;
    // Both loops start at 1 because the message object is itself a level: nested(127) writes 126
    // arrays inside it. An off-by-one here would move the limit being tested.
    for (int i = 1; i < levels; ++i) inner += "[";
    for (int i = 1; i < levels; ++i) inner += "]";
    return R"({"type":"ping","x":)" + (levels > 1 ? inner : std::string("0")) + "}";
  };
  // The field "x" is unknown to ping and its value is thrown away, yet its depth counts all the
  // same.
  EXPECT_TRUE(deserialize_client_msg(nested(127)));
  EXPECT_FALSE(deserialize_client_msg(nested(128)));
  EXPECT_FALSE(deserialize_client_msg(nested(100000)));  // refused while reading, not after
}

// Two characters of base64 data can carry spare bits. "hi" ends in k, whose last two bits are
// zero; l has the same leading bits and a 1 at the end, so a lenient decoder would read "aGl=" as
// "hi" too. The strict one refuses it, as it does missing padding and spaces.
TEST(ClientMsg, InputBytesAreBase64InItsCanonicalForm) {
  // The message keeps the text; its handler decodes it with core's decoder, which takes only the
  // canonical form.
  struct Case {
    const char* data;
    // No value means that decoding must fail, which differs from the empty text, a valid encoding
    // of no bytes.
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"aGk=", "hi"}, {"aGk", std::nullopt}, {"aGl=", std::nullopt}, {"aG k=", std::nullopt}, {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto input = deserialize_client_msg(std::string(R"({"type":"input","tabId":"t","data":")") + c.data + "\"}");
    // The message is accepted even when its data is not valid base64; the fault shows only on
    // decoding.
    ASSERT_TRUE(input);
    auto decoded = quelt_lib::core::base64_decode(input->text("data"));
    ASSERT_EQ(decoded.ok(), c.bytes.has_value());
    if (c.bytes) EXPECT_EQ(*decoded, *c.bytes);
  }
}

// Only the type of an object decides: other keys and their order do not matter, and going online
// or offline gives the same class. Unlike phone messages, the array form is not recognised, and
// text that does not parse gives None.
TEST(ClientMsg, RelayControlMessages) {
  const std::pair<const char*, RelayControl> cases[] = {
      {R"({"type":"error","message":"x"})", RelayControl::RelayError},
      {R"({"type":"registered"})", RelayControl::Registered},
      {R"({"type":"peer-online"})", RelayControl::PeerPresence},
      {R"({"role":"guest","type":"peer-offline"})", RelayControl::PeerPresence},
      {R"({"type":"Peer-online"})", RelayControl::None},
      {R"({"type":1})", RelayControl::None},
      {R"(["error"])", RelayControl::None},
      {"{", RelayControl::None},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(classify_relay_control(text), want);
  }
}

// Every field type of the twenty request bodies against every kind of JSON value: only its own
// kind converts, integers within their width only, null only where the field is optional.
TEST(ClientMsg, EachFieldTypeTakesOnlyItsOwnJsonKind) {
  // The texts are pasted into the message as they stand, which is why the strings carry their own
  // quotes. -0, 80.0 and 1e2 are whole numbers in value but not in form, so they separate integer
  // fields from number fields.
  const std::vector<std::string> values = {
      R"("s")", R"("")", "0", "1", "-1", "-0", "1.5", "80.0", "1e2", "true", "false", "null", "[]", "{}", "[[1,2]]",
  };
  struct Host {
    const char* type;
    // Ends in a comma when not empty, because the tested key follows directly. With the required
    // keys filled in, only the tested value can cause a refusal.
    const char* rest;  // the message's other required keys
    const char* key;
    std::set<std::string> accepted;
  };
  const std::set<std::string> strings = {R"("s")", R"("")"};
  // Of the values above only these two are plain digits without sign, fraction or exponent, so one
  // set serves all widths.
  const std::set<std::string> integers = {"0", "1"};
  const std::set<std::string> numbers = {"0", "1", "-1", "-0", "1.5", "80.0", "1e2"};
  // Takes its set by value, so adding null leaves the shared sets unchanged.
  auto with_null = [](std::set<std::string> s) {
    s.insert("null");
    return s;
  };
  const Host hosts[] = {
      {"close", "", "tabId", strings},                                         // string, required
      {"image", R"("tabId":"t","data":"",)", "name", strings},                 // string, default
      {"remoteStart", R"("hwnd":1,)", "link", with_null(strings)},             // optional string
      {"tunnelToggle", R"("id":"i",)", "enabled", {"true", "false"}},          // bool
      {"remoteKey", R"("kind":"k",)", "mods", integers},                       // u8
      {"resize", R"("tabId":"t","rows":1,)", "cols", integers},                // u16
      {"remoteAck", "", "fps", integers},                                      // u32
      {"remoteStart", "", "hwnd", integers},                                   // u64
      {"queueRemove", R"("tabId":"t",)", "index", integers},                   // index
      {"queueAdd", R"("tabId":"t","text":"x",)", "sendAt", with_null(integers)},  // optional u64
      {"remoteInput", R"("kind":"k",)", "x", numbers},                         // number
      {"remoteInput", R"("kind":"k",)", "pts", {"[]", "[[1,2]]"}},             // point list
  };
  for (const Host& h : hosts) {
    for (const std::string& v : values) {
      // For the host remoteKey and the value 1 this gives
      // {"type":"remoteKey","kind":"k","mods":1}.
      const std::string text = std::string(R"({"type":")") + h.type + R"(",)" + h.rest + "\"" + h.key + "\":" + v + "}";
      SCOPED_TRACE(text);
      // Accepted exactly when the value is in the host's set. With 12 hosts and 15 values that
      // makes 180 messages, so an unexpected acceptance fails just like an unexpected refusal.
      EXPECT_EQ(deserialize_client_msg(text).has_value(), h.accepted.count(v) == 1);
    }
  }
}

TEST(ClientMsg, IntegersReachTheEdgeOfTheirWidthAndNoFurther) {
  struct Case {
    const char* type;
    const char* rest;
    const char* key;
    // Kept as text, because the value past the 64-bit limit does not fit any standard C++ integer
    // type. The limits are 255 for 8 bits, 65535 for 16, 4294967295 for 32 and
    // 18446744073709551615 for 64.
    const char* max;
    const char* past;
  };
  const Case cases[] = {
      {"remoteKey", R"("kind":"k",)", "mods", "255", "256"},
      {"resize", R"("tabId":"t","rows":1,)", "cols", "65535", "65536"},
      {"tunnelAdd", R"("subdomain":"s",)", "localPort", "65535", "65536"},
      {"remoteAck", "", "fps", "4294967295", "4294967296"},
      {"remoteAck", "", "seq", "18446744073709551615", "18446744073709551616"},
      {"queueRemove", R"("tabId":"t",)", "index", "18446744073709551615", "18446744073709551616"},
      {"queueAdd", R"("tabId":"t","text":"x",)", "sendAt", "18446744073709551615", "18446744073709551616"},
  };
  for (const Case& c : cases) {
    const std::string head = std::string(R"({"type":")") + c.type + R"(",)" + c.rest + "\"" + c.key + "\":";
    SCOPED_TRACE(head);
    auto at_max = deserialize_client_msg(head + c.max + "}");
    ASSERT_TRUE(at_max);
    // The digits must come back exactly. Going through a double would turn 18446744073709551615
    // into 18446744073709551616. The 0 for a missing value matches none of the limits, so a lost
    // field fails too.
    EXPECT_EQ(std::to_string(at_max->opt_number(c.key).value_or(0)), c.max);
    EXPECT_FALSE(deserialize_client_msg(head + c.past + "}"));
    // Twenty-three digits are too many for 64 bits, so this must be refused for every width and
    // not cut down to a number that happens to fit.
    EXPECT_FALSE(deserialize_client_msg(head + "99999999999999999999999}"));
  }
}

// The type may come last, so the other keys have to be kept until the kind is known. Which keys
// count depends on that kind: a repeated unknown key is ignored, a repeated known one drops the
// message.
TEST(ClientMsg, BodiesAreReadKeyByKeyInDocumentOrder) {
  struct Case {
    const char* text;
    // With "TabId" alone the required tabId is missing and the message fails; adding a proper
    // "tabId" makes it pass, since the misspelt key is merely skipped.
    bool decodes;
  };
  // A default fills in only for a key that was not sent: "model":7 and "h264":null are refused
  // although both fields may be left out. A point must be an array of exactly two numbers, so [1],
  // [] and an object with x and y all fail.
  const Case cases[] = {
      // `type` anywhere; unknown keys skipped whatever they hold, also twice.
      {R"({"data":"aGk=","tabId":"t","type":"image"})", true},
      {R"({"type":"close","tabId":"t","extra":{"a":[1,{"b":null}]},"extra":[]})", true},
      // A known key twice fails, even with the same value; a key spelt in another case is unknown.
      {R"({"type":"queueClear","tabId":"t","tabId":"t"})", false},
      {R"({"type":"close","TabId":"t"})", false},
      {R"({"type":"close","TabId":"t","tabId":"u"})", true},
      {R"({"type":"remoteAck","fps":1,"fps":1})", false},
      // The first missing required field fails, whichever others came.
      {R"({"type":"answer","choice":"y"})", false},
      {R"({"type":"tunnelUpdate","id":"i","localPort":1})", false},
      // A wrong value is never replaced by the default.
      {R"({"type":"new","projectPath":"/p","model":7})", false},
      {R"({"type":"remoteStart","hwnd":1,"h264":null})", false},
      // Point shapes.
      {R"({"type":"remoteInput","kind":"k","pts":[[1]]})", false},
      {R"({"type":"remoteInput","kind":"k","pts":[[1,2],[]]})", false},
      {R"({"type":"remoteInput","kind":"k","pts":[1,2]})", false},
      {R"({"type":"remoteInput","kind":"k","pts":[[1,null]]})", false},
      {R"({"type":"remoteInput","kind":"k","pts":[{"x":1,"y":2}]})", false},
      {R"({"type":"remoteInput","kind":"k","pts":[[-1e2,0.5]]})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(deserialize_client_msg(c.text).has_value(), c.decodes);
  }
}

TEST(ClientMsg, AbsentNullAndEmptyAreThreeDifferentThings) {
  // rest starts with its own comma, so an empty rest still gives valid JSON.
  auto start = [](const char* rest) { return deserialize_client_msg(std::string(R"({"type":"remoteStart","hwnd":9)") + rest + "}"); };
  auto absent = start("");
  auto null = start(R"(,"link":null)");
  auto empty = start(R"(,"link":"")");
  ASSERT_TRUE(absent && null && empty);
  // For an optional field, absent and null both read as a null pointer, while an empty string
  // gives a pointer to empty text. A caller that tests only for the pointer treats "" as a value
  // that was sent.
  EXPECT_EQ(absent->opt_text("link"), nullptr);
  EXPECT_EQ(null->opt_text("link"), nullptr);
  ASSERT_NE(empty->opt_text("link"), nullptr);
  EXPECT_EQ(*empty->opt_text("link"), "");
  // Flags and defaulted strings have no "not sent" state: they read as false and as empty text.
  EXPECT_FALSE(absent->flag("h264"));
  EXPECT_EQ(absent->text("quality"), "");
  EXPECT_EQ(absent->number("hwnd"), 9u);

  auto fresh = deserialize_client_msg(R"({"type":"new","projectPath":"/p"})");
  ASSERT_TRUE(fresh);
  // None of the five was sent, so each reads as empty text; projectPath alone is enough for this
  // kind.
  for (const char* key : {"model", "effort", "mode", "permissionMode", "extraArgs"}) EXPECT_EQ(fresh->text(key), "") << key;

  auto image = deserialize_client_msg(R"({"type":"image","tabId":"t","data":"aGk="})");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->text("name"), "");
  // Here null differs from absent: name may be left out and then reads as empty, but an explicit
  // null is not a string and drops the message.
  EXPECT_FALSE(deserialize_client_msg(R"({"type":"image","tabId":"t","data":"aGk=","name":null})"));

  // The two bodies without a required key.
  auto ack = deserialize_client_msg(R"({"type":"remoteAck"})");
  // An empty body is still a message; both counters read as 0, so a reader cannot tell them from
  // zeros that were sent.
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->number("fps"), 0u);
  EXPECT_EQ(ack->number("seq"), 0u);
  auto diff = deserialize_client_msg(R"({"reqId":"r","type":"gitDiff"})");
  ASSERT_TRUE(diff);
  // Sending one of the optional keys leaves the others at their defaults.
  EXPECT_EQ(diff->text("tabId"), "");
  EXPECT_EQ(diff->text("reqId"), "r");

  auto input = deserialize_client_msg(R"({"type":"remoteInput","kind":"scroll","x":10,"y":10.5,"dy":-3,"pts":[]})");
  ASSERT_TRUE(input);
  // x was written as the integer 10 and y as 10.5; real() returns both as floating-point values.
  EXPECT_EQ(input->real("x"), 10.0);
  EXPECT_EQ(input->real("y"), 10.5);
  EXPECT_EQ(input->real("dy"), -3.0);
  // An empty list is a valid value for the field and gives no points.
  EXPECT_TRUE(input->points("pts").empty());
}
