// The event table: ui/src/events.ts lists the same events with the same payload keys, and a
// payload fits its entry only with exactly those keys in that order.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/event_table.hpp"
#include "ipc/ui_events.hpp"

namespace quelt_test {
namespace {

namespace ipc = quelt_lib::ipc;
using quelt_lib::core::json::ordered_json;

// An event as events.ts declares it: "null", "number", or the keys of its interface.
struct Mirrored {
  // Either "null", "number" or "object"; only "object" comes with fields, so the other two compare
  // with an empty list.
  std::string shape;
  std::vector<std::string> fields;
  bool operator==(const Mirrored&) const = default;
};

// A path that cannot be opened gives an empty string, not an exception; the caller has to check
// for it.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The block that follows `head` up to the first line that is just "}".
std::string block_after(const std::string& text, const std::string& head) {
  // The head has to match character for character, brace included. If it is absent the result is
  // empty, so its event ends up with no fields and fails the comparison.
  size_t at = text.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  // Only a brace in the first column ends the block; indented ones stay inside. The text returned
  // starts with the newline after the head, which the patterns in read_mirror need to match the
  // first member.
  size_t end = text.find("\n}", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Joins two parts of the text: the constants give each event's name, and the EventPayloads entries
// give its type, whose interface body is then looked up for the keys.
std::map<std::string, Mirrored> read_mirror(const std::string& text) {
  std::map<std::string, std::string> names;  // constant -> event name
  const std::regex constant(R"(export const ([A-Z_]+) = '([a-z:-]+)';)");
  for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it) {
    names[(*it)[1]] = (*it)[2];
  }
  std::map<std::string, Mirrored> events;
  const std::string table = block_after(text, "export interface EventPayloads {");
  // Takes exactly two spaces of indent and a type of one word, so an entry typed `number | null`
  // would not match and its event would be reported as missing from events.ts.
  const std::regex entry(R"(\n  \[([A-Z_]+)\]: (\w+);)");
  // The two-space indent keeps out the keys of nested objects, and an optional key such as
  // `title?:` is listed without its question mark.
  const std::regex key(R"(\n  (\w+)\??:)");
  for (std::sregex_iterator it(table.begin(), table.end(), entry), end; it != end; ++it) {
    const std::string type = (*it)[2];
    Mirrored m;
    if (type == "null" || type == "number") {
      m.shape = type;
    } else {
      m.shape = "object";
      const std::string body = block_after(text, "export interface " + type + " {");
      for (std::sregex_iterator k(body.begin(), body.end(), key); k != end; ++k) m.fields.push_back((*k)[1]);
    }
    const auto name = names.find((*it)[1]);
    // An entry whose constant was not found is kept under a placeholder name, so that it surfaces
    // as a mismatch instead of vanishing.
    events[name == names.end() ? "<no constant " + std::string((*it)[1]) + ">" : name->second] = m;
  }
  return events;
}

TEST(EventTable, TheFrontEndMirrorListsTheSameEventsAndPayloadKeys) {
  const std::string text = read_text(QUELT_UI_EVENTS_TS);
  ASSERT_FALSE(text.empty()) << QUELT_UI_EVENTS_TS;

  std::map<std::string, Mirrored> table;
  for (const ipc::UiEvent& e : ipc::event_table()) {
    Mirrored m;
    switch (e.shape) {
      case ipc::PayloadShape::Null: m.shape = "null"; break;
      case ipc::PayloadShape::Number: m.shape = "number"; break;
      case ipc::PayloadShape::Object: m.shape = "object"; break;
    }
    for (std::string_view f : e.fields) m.fields.emplace_back(f);
    // emplace leaves the first entry in place and returns false for a repeated name, which would
    // otherwise disappear in the map.
    EXPECT_TRUE(table.emplace(std::string(e.name), m).second) << "listed twice: " << e.name;
  }
  const std::map<std::string, Mirrored> mirror = read_mirror(text);
  // The union of both sides is walked, so an event missing from either one is visited; the two
  // ASSERTs then guard the at() calls, which throw on an absent key.
  std::set<std::string> names;
  for (const auto& [name, m] : table) names.insert(name);
  for (const auto& [name, m] : mirror) names.insert(name);
  for (const std::string& name : names) {
    ASSERT_TRUE(table.count(name)) << name << " is in events.ts only";
    ASSERT_TRUE(mirror.count(name)) << name << " is in the event table only";
    EXPECT_EQ(mirror.at(name).shape, table.at(name).shape) << name;
    EXPECT_EQ(mirror.at(name).fields, table.at(name).fields) << name;
  }
  // Catches an event lost from both sides at once, which the comparison cannot see. The number has
  // to change whenever an event is added or removed.
  EXPECT_EQ(mirror.size(), 16u);
}

TEST(EventTable, APayloadFitsOnlyWithTheEntrysKeysInOrder) {
  struct Case {
    const ipc::UiEvent& event;
    ordered_json payload;
    bool fits;
  } cases[] = {
      {ipc::events::kPtyExit, {{"tabId", "t"}, {"exitCode", 0}, {"ptyGen", 1}}, true},
      {ipc::events::kPtyExit, {{"exitCode", 0}, {"tabId", "t"}, {"ptyGen", 1}}, false},
      {ipc::events::kPtyExit, {{"tabId", "t"}, {"exitCode", 0}}, false},
      {ipc::events::kPtyExit, {{"tabId", "t"}, {"exitCode", 0}, {"ptyGen", 1}, {"extra", 1}}, false},
      {ipc::events::kPtyExit, ordered_json::array(), false},
      {ipc::events::kFsChanged, nullptr, true},
      {ipc::events::kFsChanged, ordered_json::object(), false},
      {ipc::events::kAppQuitting, 3, true},
      {ipc::events::kAppQuitting, "3", false},
  };
  // ordered_json keeps insertion order, so the second case differs from the first only in having
  // exitCode before tabId. For a null event an empty object is not a substitute for null, nor is
  // the string "3" for a number.
  for (const Case& c : cases) {
    EXPECT_EQ(ipc::payload_fits(c.event, c.payload), c.fits) << c.event.name << " " << c.payload.dump();
  }
}

TEST(EventTable, EventsReachTheSinkByTheirTableName) {
  std::vector<std::string> seen;
  ipc::UiSink sink;
  sink.emit = [&](std::string name, std::string json) { seen.push_back(name + " " + json); };
  ipc::set_ui_sink(sink);
  ipc::emit_ui_event(ipc::events::kDeliveryProposal, ordered_json{{"projectPath", "/p"}, {"proposalId", "x"}});
  ipc::emit_ui_event_json(ipc::events::kFsChanged, "null");
  // The sink outlives this test while its lambda refers to the local `seen`, so it has to be taken
  // out before the vector is destroyed.
  ipc::set_ui_sink({});
  EXPECT_EQ(seen, (std::vector<std::string>{R"(delivery-proposal {"projectPath":"/p","proposalId":"x"})",
                                            "fs-changed null"}));
}

}  // namespace
}  // namespace quelt_test
