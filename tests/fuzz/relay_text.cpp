// The relay's control texts, as the phone link and the tunnel link each read them: a sequence of
// texts into one tunnel session (of the current generation or an older one), and each through the
// phone link's reading. Only a registration answer may change what the tunnel state shows, only of
// the current generation, and only to the strings the answer lists.
#include <string>
#include <vector>

#include "core/json.hpp"
#include "mobile/client_msg.hpp"
#include "tunnel/link_session.hpp"
#include "fuzz_support.hpp"

namespace quelt_fuzz {

namespace {

namespace ql = quelt_lib;
namespace tn = ql::tunnel;
namespace json = ql::core::json;

std::vector<std::string> listed(const json::Value& answer, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* v = answer.find(key); v != nullptr && v->is_array()) {
    for (const json::Value& item : v->items()) {
      if (item.is_string()) out.push_back(item.str());
    }
  }
  return out;
}

std::vector<std::string> copy_of(tn::SubdomainList& list) {
  std::lock_guard lock(list.mu);
  return list.value;
}

}  // namespace

int relay_text_entry(const uint8_t* data, size_t size) {
  InputReader in(data, size);
  const bool stale = (in.take_byte() & 1) != 0;
  tn::TunnelState state;
  tn::TunnelLinkSession session(tn::TunnelLinkMembers::of(state), state.generation->load(),
                                [](std::string_view) { return std::nullopt; }, {},
                                [](tn::TunnelStreamJob, bool) { property_failed("a text opened a stream"); });
  if (stale) state.generation->fetch_add(1);
  bool ended = false;
  while (!in.empty() && !ended) {
    const std::string_view text = in.take_piece();
    const bool wasOnline = state.online->load();
    const std::vector<std::string> active = copy_of(*state.active), conflicts = copy_of(*state.conflicts);

    (void)ql::mobile::deserialize_client_msg(text);
    (void)ql::mobile::classify_relay_control(text);
    auto parsed = json::parse(text, {.keep_duplicates = false, .track_positions = false});
    const json::Value* type = parsed && parsed->is_object() ? parsed->find("type") : nullptr;
    const std::string name = type != nullptr && type->is_string() ? type->str() : std::string();
    const bool goOn = session.on_text(text);
    if (goOn == (name == "error")) property_failed("the tunnel session misreads a relay error", std::string(text));
    ended = !goOn;
    if (name == "tunnel-registered" && !stale) {
      if (!state.online->load()) property_failed("a registration answer did not mark the link online");
      if (copy_of(*state.active) != listed(*parsed, "active") || copy_of(*state.conflicts) != listed(*parsed, "conflicts")) {
        property_failed("a registration answer's lists read differently", std::string(text));
      }
    } else if (state.online->load() != wasOnline || copy_of(*state.active) != active || copy_of(*state.conflicts) != conflicts) {
      property_failed("a text other than a current registration answer changed the tunnel state", std::string(text));
    }
  }
  return 0;
}

}  // namespace quelt_fuzz
