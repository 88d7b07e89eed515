/*
 * Maps the user settings and their nested records to and from JSON through tables pairing each key
 * with a member, and checks the relay address. Reading and writing both start at the settings
 * table, which hands nested values to the smaller tables and the image settings to their own
 * functions. The SecretForm given to a write travels down the same path, so the file and the
 * masked reply come from one table.
 */
#include "config/settings.hpp"

#include <cctype>
#include <utility>

#include "core/json_fields.hpp"
#include "core/text.hpp"

namespace quelt_lib {

namespace json = core::json;

namespace {

// Marks keys whose absence is a read error instead of a default.
constexpr json::Presence kRequired = json::Presence::Required;

// A mapping without an id, subdomain or port fails the whole read; only `enabled` may be absent,
// and then counts as true.
const json::Record<TunnelMapping> kTunnelMapping{
    "struct TunnelMapping",
    {
        json::field<&TunnelMapping::id>("id", kRequired),
        json::field<&TunnelMapping::subdomain>("subdomain", kRequired),
        json::field<&TunnelMapping::localPort>("localPort", kRequired),
        json::field<&TunnelMapping::enabled>("enabled"),
    }};

// All keys are optional: an empty object gives a disabled gateway with the default base URL.
const json::Record<WrenkoSettings> kWrenko{"struct WrenkoSettings",
                                           {
                                               json::field<&WrenkoSettings::enabled>("enabled"),
                                               json::field<&WrenkoSettings::baseUrl>("baseUrl"),
                                               json::field<&WrenkoSettings::model>("model"),
                                           }};

// A price left out reads as 0.
const json::Record<ModelPrice> kPrice{"struct ModelPrice",
                                      {
                                          json::field<&ModelPrice::inputPerMillion>("inputPerMillion"),
                                          json::field<&ModelPrice::outputPerMillion>("outputPerMillion"),
                                          json::field<&ModelPrice::cacheReadPerMillion>("cacheReadPerMillion"),
                                      }};

// The image settings write their credentials in the form asked for.
struct ImagenCodec {
  // Reads strictly but does not migrate, so settings from a command arrive with the profiles as
  // they were sent.
  static ImagenSettings read(const json::Value& v) { return read_imagen_settings(v); }
  // Passes the form on, because the image settings hold credentials of their own.
  static json::ordered_json write(const ImagenSettings& s, SecretForm form) { return write_imagen_settings(s, form); }
};

}  // namespace

namespace {

using P = PrototypeServerTarget;
// Also an array of its values, as few as none.
const json::Record<P> kPrototypeServer{"struct PrototypeServerTarget",
                                       {
                                           json::field<&P::id>("id"),
                                           json::field<&P::name>("name"),
                                           json::field<&P::sshHost>("sshHost"),
                                           json::field<&P::sshPort>("sshPort"),
                                           json::field<&P::identityFile>("identityFile"),
                                           json::field<&P::remoteRoot>("remoteRoot"),
                                           json::field<&P::publicBaseUrl>("publicBaseUrl"),
                                       },
                                       json::AlsoSequence{0}};

}  // namespace

// In the array form the position picks the field: ["a", "Lab"] sets id and name and leaves the
// rest at their defaults, such as port 22. An empty array is accepted too.
PrototypeServerTarget read_prototype_server(const json::Value& v) { return kPrototypeServer.read(v); }

json::ordered_json write_prototype_server(const PrototypeServerTarget& t) { return kPrototypeServer.write(t); }

// The member initialisers in the struct are the one place where these defaults are set.
Settings default_settings() { return Settings{}; }

namespace {

using S = Settings;
const json::Record<S, SecretForm> kSettings{
    "struct Settings",
    {
        json::field<&S::theme>("theme", kRequired),
        json::field<&S::closeToTray>("closeToTray", kRequired),
        json::field<&S::preventIdleSleep>("preventIdleSleep"),
        json::field<&S::notifyOnAttention>("notifyOnAttention", kRequired),
        json::field<&S::notifyOnDone>("notifyOnDone", kRequired),
        json::field<&S::notifyOnError>("notifyOnError"),
        json::field<&S::hookPort>("hookPort"),
        json::field<&S::agyPath>("agyPath"),
        json::field<&S::mergeAppSessions>("mergeAppSessions"),
        json::field<&S::indexEnabled>("indexEnabled"),
        json::field<&S::mobileEnabled>("mobileEnabled"),
        json::field<&S::mobileFsEnabled>("mobileFsEnabled"),
        json::field<&S::mobilePort>("mobilePort"),
        json::field<&S::mobileRelayEnabled>("mobileRelayEnabled"),
        json::field<&S::mobileRelayUrl>("mobileRelayUrl"),
        json::field<&S::tunnelEnabled>("tunnelEnabled"),
        json::field<&S::tunnelSecret, SecretCodec>("tunnelSecret"),
        json::field<&S::tunnelMappings, json::ListOf<json::RecordOf<kTunnelMapping>>>("tunnelMappings"),
        json::field<&S::promptOptimizerModel>("promptOptimizerModel"),
        json::field<&S::sendShortcut>("sendShortcut"),
        json::field<&S::queueShortcut>("queueShortcut"),
        json::field<&S::imagen, ImagenCodec>("imagen"),
        json::field<&S::wrenko, json::RecordOf<kWrenko>>("wrenko"),
        json::field<&S::modelPrices, json::MapOf<json::RecordOf<kPrice>>>("modelPrices"),
        json::field<&S::prototypeServers, json::ListOf<json::RecordOf<kPrototypeServer>>>("prototypeServers"),
    }};

}  // namespace

// Checks form only; the relay address has its own check, which callers run when saving.
Settings read_settings(const json::Value& v) { return kSettings.read(v); }

json::ordered_json write_settings(const Settings& s, SecretForm form) { return kSettings.write(s, form); }

core::Status check_mobile_relay_url(std::string_view url) {
  const std::string_view trimmed = core::text::trim(url);
  if (trimmed.empty()) return {};
  for (std::string_view scheme : {std::string_view("ws://"), std::string_view("wss://")}) {
    // Requires at least one character beyond the scheme, which also keeps every index below in
    // range.
    if (trimmed.size() <= scheme.size()) continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size(); ++i) {
      // The cast to unsigned char matters: std::tolower is undefined for negative values, which
      // UTF-8 bytes can be where char is signed.
      same = same && static_cast<char>(std::tolower(static_cast<unsigned char>(trimmed[i]))) == scheme[i];
    }
    // A slash right after the scheme would mean an empty host.
    if (same && trimmed[scheme.size()] != '/') return {};
  }
  return core::fail(kRelayUrlScheme);
}

}  // namespace quelt_lib
