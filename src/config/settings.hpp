// `Settings`, the 25 user settings inside `Config`, and its nested records. Copies are plain deep
// copies; nothing is shared between records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/imagen_settings.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quelt_lib {

// One local port published as a tunnel.
struct TunnelMapping {
  std::string id;
  std::string subdomain;
  uint16_t localPort = 0;
  bool enabled = true;
};

// The local model gateway.
struct WrenkoSettings {
  bool enabled = false;
  std::string baseUrl = "http://127.0.0.1:3425";
  std::string model;
};

// Prices of one model, per million tokens.
struct ModelPrice {
  double inputPerMillion = 0;
  double outputPerMillion = 0;
  double cacheReadPerMillion = 0;
};

// One SSH server to which prototypes are published.
struct PrototypeServerTarget {
  std::string id;
  std::string name;
  std::string sshHost;
  uint16_t sshPort = 22;
  std::string identityFile;
  std::string remoteRoot = "/var/www/prototypes";
  std::string publicBaseUrl;
};

// An object (every key optional, others skipped) or an array of at most the seven values in
// field order; strict about types, repeated keys and the port's range.
PrototypeServerTarget read_prototype_server(const core::json::Value& v);
core::json::ordered_json write_prototype_server(const PrototypeServerTarget& t);

// Members in declaration order, which is the written order. A default-constructed record is
// `default_settings()`.
struct Settings {
  std::string theme = "system";
  bool closeToTray = true;
  bool preventIdleSleep = false;
  bool notifyOnAttention = true;
  bool notifyOnDone = true;
  bool notifyOnError = true;
  uint16_t hookPort = 45913;
  std::string agyPath;
  bool mergeAppSessions = false;
  bool indexEnabled = false;
  bool mobileEnabled = false;
  bool mobileFsEnabled = false;
  uint16_t mobilePort = 45920;
  bool mobileRelayEnabled = false;
  std::string mobileRelayUrl;
  bool tunnelEnabled = false;
  std::string tunnelSecret;  // credential
  std::vector<TunnelMapping> tunnelMappings;
  std::string promptOptimizerModel;
  std::string sendShortcut = "Enter";
  std::string queueShortcut = "Mod+Enter";
  ImagenSettings imagen;
  WrenkoSettings wrenko;
  std::map<std::string, ModelPrice> modelPrices;  // byte order of the model keys
  std::vector<PrototypeServerTarget> prototypeServers;
};

Settings default_settings();

// Strict reading of a `settings` object, from config.json or from a command's arguments:
// `theme`, `closeToTray`, `notifyOnAttention` and `notifyOnDone` are required, other keys take
// their defaults, unknown keys are skipped. Throws core::json::ReadError with the reader's message
// ("missing field `theme`", "invalid value: integer `65536`, expected u16 at line 3 column 17" …).
Settings read_settings(const core::json::Value& value);

// All 25 members in order, always; masked, every credential as write_secret puts it.
core::json::ordered_json write_settings(const Settings& settings, SecretForm form = SecretForm::Stored);

// A relay address the phone links can use: blank (no relay), or ws:// or wss:// and a host, spaces
// around it aside. Checked when settings are saved; a loaded file keeps what it holds.
core::Status check_mobile_relay_url(std::string_view url);
inline constexpr const char* kRelayUrlScheme = "中继服务器地址必须以 ws:// 或 wss:// 开头，并写明主机";

}  // namespace quelt_lib
