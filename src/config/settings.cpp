#include "config/settings.hpp"

#include <cctype>
#include <utility>

#include "core/text.hpp"

namespace quelt_lib {

namespace json = core::json;

namespace {

TunnelMapping read_tunnel_mapping(const json::Value& v) {
  TunnelMapping m;
  json::RecordReader r(v, "struct TunnelMapping");
  r.each({"id", "subdomain", "localPort", "enabled"}, [&](std::string_view key, const json::Value& val) {
    if (key == "id") m.id = json::read_string(val);
    else if (key == "subdomain") m.subdomain = json::read_string(val);
    else if (key == "localPort") m.localPort = json::read_u16(val);
    else m.enabled = json::read_bool(val);
  });
  r.require({"id", "subdomain", "localPort"});
  return m;
}

WrenkoSettings read_wrenko(const json::Value& v) {
  WrenkoSettings w;
  json::RecordReader r(v, "struct WrenkoSettings");
  r.each({"enabled", "baseUrl", "model"}, [&](std::string_view key, const json::Value& val) {
    if (key == "enabled") w.enabled = json::read_bool(val);
    else if (key == "baseUrl") w.baseUrl = json::read_string(val);
    else w.model = json::read_string(val);
  });
  return w;
}

ModelPrice read_price(const json::Value& v) {
  ModelPrice p;
  json::RecordReader r(v, "struct ModelPrice");
  r.each({"inputPerMillion", "outputPerMillion", "cacheReadPerMillion"},
         [&](std::string_view key, const json::Value& val) {
           const double d = json::read_f64(val);
           if (key == "inputPerMillion") p.inputPerMillion = d;
           else if (key == "outputPerMillion") p.outputPerMillion = d;
           else p.cacheReadPerMillion = d;
         });
  return p;
}

json::ordered_json write_tunnel_mapping(const TunnelMapping& m) {
  json::ordered_json j = json::ordered_json::object();
  j["id"] = m.id;
  j["subdomain"] = m.subdomain;
  j["localPort"] = m.localPort;
  j["enabled"] = m.enabled;
  return j;
}

}  // namespace

PrototypeServerTarget read_prototype_server(const json::Value& v) {
  PrototypeServerTarget t;
  json::read_record_or_sequence(v, "struct PrototypeServerTarget",
                          {"id", "name", "sshHost", "sshPort", "identityFile", "remoteRoot", "publicBaseUrl"}, 0, false,
                          [&](std::string_view key, const json::Value& val) {
                            if (key == "sshPort") {
                              t.sshPort = json::read_u16(val);
                              return;
                            }
                            std::string s = json::read_string(val);
                            if (key == "id") t.id = std::move(s);
                            else if (key == "name") t.name = std::move(s);
                            else if (key == "sshHost") t.sshHost = std::move(s);
                            else if (key == "identityFile") t.identityFile = std::move(s);
                            else if (key == "remoteRoot") t.remoteRoot = std::move(s);
                            else t.publicBaseUrl = std::move(s);
                          });
  return t;
}

json::ordered_json write_prototype_server(const PrototypeServerTarget& t) {
  json::ordered_json j = json::ordered_json::object();
  j["id"] = t.id;
  j["name"] = t.name;
  j["sshHost"] = t.sshHost;
  j["sshPort"] = t.sshPort;
  j["identityFile"] = t.identityFile;
  j["remoteRoot"] = t.remoteRoot;
  j["publicBaseUrl"] = t.publicBaseUrl;
  return j;
}

Settings default_settings() { return Settings{}; }

Settings read_settings(const json::Value& v) {
  Settings s;
  json::RecordReader r(v, "struct Settings");
  r.each({"theme", "closeToTray", "preventIdleSleep", "notifyOnAttention", "notifyOnDone", "notifyOnError",
          "hookPort", "agyPath", "mergeAppSessions", "indexEnabled", "mobileEnabled", "mobileFsEnabled",
          "mobilePort", "mobileRelayEnabled", "mobileRelayUrl", "tunnelEnabled", "tunnelSecret",
          "tunnelMappings", "promptOptimizerModel", "sendShortcut", "queueShortcut", "imagen", "wrenko",
          "modelPrices", "prototypeServers"},
         [&](std::string_view key, const json::Value& val) {
           if (key == "theme") s.theme = json::read_string(val);
           else if (key == "closeToTray") s.closeToTray = json::read_bool(val);
           else if (key == "preventIdleSleep") s.preventIdleSleep = json::read_bool(val);
           else if (key == "notifyOnAttention") s.notifyOnAttention = json::read_bool(val);
           else if (key == "notifyOnDone") s.notifyOnDone = json::read_bool(val);
           else if (key == "notifyOnError") s.notifyOnError = json::read_bool(val);
           else if (key == "hookPort") s.hookPort = json::read_u16(val);
           else if (key == "agyPath") s.agyPath = json::read_string(val);
           else if (key == "mergeAppSessions") s.mergeAppSessions = json::read_bool(val);
           else if (key == "indexEnabled") s.indexEnabled = json::read_bool(val);
           else if (key == "mobileEnabled") s.mobileEnabled = json::read_bool(val);
           else if (key == "mobileFsEnabled") s.mobileFsEnabled = json::read_bool(val);
           else if (key == "mobilePort") s.mobilePort = json::read_u16(val);
           else if (key == "mobileRelayEnabled") s.mobileRelayEnabled = json::read_bool(val);
           else if (key == "mobileRelayUrl") s.mobileRelayUrl = json::read_string(val);
           else if (key == "tunnelEnabled") s.tunnelEnabled = json::read_bool(val);
           else if (key == "tunnelSecret") s.tunnelSecret = json::read_string(val);
           else if (key == "tunnelMappings") {
             for (const json::Value& item : json::read_array(val)) {
               s.tunnelMappings.push_back(read_tunnel_mapping(item));
             }
           } else if (key == "promptOptimizerModel") s.promptOptimizerModel = json::read_string(val);
           else if (key == "sendShortcut") s.sendShortcut = json::read_string(val);
           else if (key == "queueShortcut") s.queueShortcut = json::read_string(val);
           else if (key == "imagen") s.imagen = read_imagen_settings(val);
           else if (key == "wrenko") s.wrenko = read_wrenko(val);
           else if (key == "modelPrices") {
             // A model key given twice is no error: the later entry replaces the earlier.
             for (const json::Member& m : json::read_map(val)) s.modelPrices[m.key] = read_price(m.value);
           } else {
             for (const json::Value& item : json::read_array(val)) {
               s.prototypeServers.push_back(read_prototype_server(item));
             }
           }
         });
  r.require({"theme", "closeToTray", "notifyOnAttention", "notifyOnDone"});
  return s;
}

json::ordered_json write_settings(const Settings& s, SecretForm form) {
  json::ordered_json j = json::ordered_json::object();
  j["theme"] = s.theme;
  j["closeToTray"] = s.closeToTray;
  j["preventIdleSleep"] = s.preventIdleSleep;
  j["notifyOnAttention"] = s.notifyOnAttention;
  j["notifyOnDone"] = s.notifyOnDone;
  j["notifyOnError"] = s.notifyOnError;
  j["hookPort"] = s.hookPort;
  j["agyPath"] = s.agyPath;
  j["mergeAppSessions"] = s.mergeAppSessions;
  j["indexEnabled"] = s.indexEnabled;
  j["mobileEnabled"] = s.mobileEnabled;
  j["mobileFsEnabled"] = s.mobileFsEnabled;
  j["mobilePort"] = s.mobilePort;
  j["mobileRelayEnabled"] = s.mobileRelayEnabled;
  j["mobileRelayUrl"] = s.mobileRelayUrl;
  j["tunnelEnabled"] = s.tunnelEnabled;
  write_secret(j, "tunnelSecret", s.tunnelSecret, form);
  j["tunnelMappings"] = json::array_of(s.tunnelMappings, write_tunnel_mapping);
  j["promptOptimizerModel"] = s.promptOptimizerModel;
  j["sendShortcut"] = s.sendShortcut;
  j["queueShortcut"] = s.queueShortcut;
  j["imagen"] = write_imagen_settings(s.imagen, form);
  json::ordered_json wrenko = json::ordered_json::object();
  wrenko["enabled"] = s.wrenko.enabled;
  wrenko["baseUrl"] = s.wrenko.baseUrl;
  wrenko["model"] = s.wrenko.model;
  j["wrenko"] = std::move(wrenko);
  json::ordered_json prices = json::ordered_json::object();
  for (const auto& [model, p] : s.modelPrices) {
    json::ordered_json price = json::ordered_json::object();
    price["inputPerMillion"] = p.inputPerMillion;
    price["outputPerMillion"] = p.outputPerMillion;
    price["cacheReadPerMillion"] = p.cacheReadPerMillion;
    prices[model] = std::move(price);
  }
  j["modelPrices"] = std::move(prices);
  j["prototypeServers"] = json::array_of(s.prototypeServers, write_prototype_server);
  return j;
}

core::Status check_mobile_relay_url(std::string_view url) {
  const std::string_view trimmed = core::text::trim(url);
  if (trimmed.empty()) return {};
  for (std::string_view scheme : {std::string_view("ws://"), std::string_view("wss://")}) {
    if (trimmed.size() <= scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size(); ++i) {
      same = same && static_cast<char>(std::tolower(static_cast<unsigned char>(trimmed[i]))) == scheme[i];
    }
    if (same && trimmed[scheme.size()] != '/') return {};
  }
  return core::fail(kRelayUrlScheme);
}

}  // namespace quelt_lib
