/*
 * Reads and changes the stored image settings and answers the settings page's commands with a
 * masked view. The command bodies decode the arguments, call a settings function and build the
 * reply from the record it returns; the changing ones also send that view out as an event. The
 * settings functions share one helper that locks the configuration, migrates it, applies a change
 * and saves if asked. Events and the MCP registration wait until it has returned and the lock is
 * free.
 */
#include "imagen/settings_commands.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "config/config.hpp"
#include "config/secrets.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "imagen/connection_test.hpp"
#include "imagen/image_service.hpp"
#include "imagen/image_size.hpp"
#include "imagen/upstream.hpp"
#include "imagen/worker.hpp"
#include "ipc/command_table.hpp"
#include "ipc/event_table.hpp"
#include "ipc/ui_events.hpp"
#include "net/proxy.hpp"
#include "state/app_state.hpp"

namespace quelt_lib::imagen {

namespace {

namespace json = core::json;
using json::ordered_json;

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

bool known_mode(std::string_view mode) { return mode == "sync" || mode == "async" || mode == "gemini"; }

// The checks of an endpoint that need no stored data: mode, proxy, extra body.
core::Status check_endpoint(std::string_view mode, std::string_view proxyUrl, std::string_view extraBody) {
  if (!known_mode(mode)) return core::fail(kModeInvalid);
  // A blank proxy passes without being parsed. This parser and the merge below run only for their
  // errors: the values they give are dropped, and the text is what gets stored.
  if (!core::text::is_blank(proxyUrl)) QUELT_TRY(net::parse_proxy_url(proxyUrl));
  QUELT_TRY(merge_extra_body(extraBody));
  return {};
}

std::string new_profile_id() { return "p_" + core::uuid_v4().substr(0, 8); }

// Held from the migration to the built record, as every reader of the configuration does.
template <class Change>
core::Result<ImagenSettings> under_config(AppState& app, bool save, Change&& change) {
  // The change runs under this lock, so work that needs the lock released, such as the MCP
  // registration, has to wait until this function has returned.
  std::lock_guard lock(app.config.mu);
  Config& config = app.config.value;
  ImagenSettings& s = config.settings.imagen;
  migrate_imagen_providers(s);
  // A failed change returns here and is not saved, but nothing undoes what it has already assigned
  // in memory. A change must therefore finish its checks before its first assignment.
  QUELT_TRY(change(s));
  if (save) {
    // Only an empty token is replaced. One that exists is kept, since a running service goes on
    // comparing requests with the copy it took at its start.
    if (s.token.empty()) s.token = core::uuid_v4();
    QUELT_TRY(save_config_json(config));
  }
  // The copy is made while the lock is still held, so callers can build their view without it.
  return s;
}

// Gives null when no profile has the id. The pointer leads into s.profiles and holds only until
// that vector changes.
const ImagenProviderProfile* find_profile(const ImagenSettings& s, std::string_view id) {
  auto it = std::find_if(s.profiles.begin(), s.profiles.end(), [&](const auto& p) { return p.id == id; });
  return it == s.profiles.end() ? nullptr : &*it;
}

// ---- Command bodies -------------------------------------------------------------------------------

void announce(const ordered_json& view) { ipc::emit_ui_event(ipc::events::kImagenSettingsUpdated, view); }

CommandResult changed(const core::Result<ImagenSettings>& outcome) {
  // A failed outcome returns from here with its message, so no event goes out for it.
  auto view = QUELT_TRY(imagen_settings_reply(outcome));
  announce(view);
  return view;
}

CommandResult get_command(CommandCall& call) {
  auto app = call.state<AppState>("state");
  return imagen_settings_reply(get_imagen_settings(*app));
}

CommandResult save_command(CommandCall& call) {
  SaveRequest req;
  req.settings = call.arg_with("settings", &read_imagen_settings);
  req.clearApiKey = call.opt_arg<bool>("clearApiKey").value_or(false);
  auto app = call.state<AppState>("state");
  // Read now because req is moved away in the next statement.
  const bool mcpEnabled = req.settings.mcpEnabled;
  auto view = QUELT_TRY(imagen_settings_reply(save_imagen_settings(*app, std::move(req))));
  // A failed registration ends the command with its error before the event is sent; the settings
  // saved above stay saved.
  QUELT_TRY(sync_image_mcp_registration(mcpEnabled));
  announce(view);
  return view;
}

CommandResult upsert_command(CommandCall& call) {
  UpsertRequest req;
  req.profile = call.arg_with("profile", &read_imagen_profile);
  req.activate = call.opt_arg<bool>("activate").value_or(false);
  req.clearApiKey = call.opt_arg<bool>("clearApiKey").value_or(false);
  auto app = call.state<AppState>("state");
  return changed(upsert_imagen_profile(*app, std::move(req)));
}

CommandResult activate_command(CommandCall& call) {
  const std::string id = call.arg<std::string>("profileId");
  auto app = call.state<AppState>("state");
  return changed(activate_imagen_profile(*app, id));
}

CommandResult delete_command(CommandCall& call) {
  const std::string id = call.arg<std::string>("profileId");
  auto app = call.state<AppState>("state");
  return changed(delete_imagen_profile(*app, id));
}

CommandResult test_connection_command(CommandCall& call) {
  ConnectionTestRequest req;
  req.baseUrl = call.arg<std::string>("baseUrl");
  req.apiKey = call.arg<std::string>("apiKey");
  req.mode = call.arg<std::string>("mode");
  req.proxyUrl = call.opt_arg<std::string>("proxyUrl");
  req.profileId = call.opt_arg<std::string>("profileId");
  auto app = call.state<AppState>("state");
  return connection_test_json(test_imagen_connection(*app, req));
}

CommandResult mcp_status_command(CommandCall& call) {
  auto app = call.state<AppState>("state");
  return imagen_mcp_status_json(imagen_mcp_status(*app));
}

}  // namespace

ordered_json imagen_settings_view(const ImagenSettings& s) {
  ordered_json j = write_imagen_settings(s, SecretForm::Masked);
  // Only the view is clamped: a stored count of 9 is shown as 4 and stays 9 in the record.
  j["defaultN"] = std::clamp<uint32_t>(s.defaultN, 1, 4);
  return j;
}

core::Result<ordered_json> imagen_settings_reply(const core::Result<ImagenSettings>& outcome) {
  if (!outcome) return core::fail(outcome.error());
  return imagen_settings_view(*outcome);
}

core::Result<ImagenSettings> get_imagen_settings(AppState& app) {
  // The change does nothing and nothing is saved, yet the migration in under_config still runs on
  // the settings in memory.
  return under_config(app, false, [](ImagenSettings&) { return core::Status{}; });
}

core::Result<ImagenSettings> save_imagen_settings(AppState& app, SaveRequest req) {
  const ImagenSettings& n = req.settings;
  if (n.port < 1024) return core::fail(kPortTooLow);
  const std::string size = trimmed(n.size);
  // An empty size skips this check and is stored as empty.
  if (!size.empty() && !resolve_image_size(size)) return core::fail(kSizeInvalid + size);
  return under_config(app, true, [&](ImagenSettings& s) -> core::Status {
    // The request's endpoint fields count only while no profile exists and its base URL is not
    // blank. Otherwise they are ignored and just the global preferences change; existing profiles
    // are edited through upsert_imagen_profile.
    const bool endpoint = s.profiles.empty() && !core::text::is_blank(n.baseUrl);
    if (endpoint) QUELT_TRY(check_endpoint(n.mode, n.proxyUrl, n.extraBody));
    s.size = size;
    // Requests for 0, 3 and 9 are stored as 1, 3 and 4.
    s.defaultN = n.defaultN == 0 ? 1 : std::min<uint32_t>(n.defaultN, 4);
    s.mcpEnabled = n.mcpEnabled;
    s.port = n.port;
    s.stylePresets = n.stylePresets;
    if (endpoint) {
      s.baseUrl = trimmed(n.baseUrl);
      s.model = trimmed(n.model);
      s.mode = n.mode;
      s.proxyUrl = trimmed(n.proxyUrl);
      s.extraBody = n.extraBody;
      // The page is only ever shown a masked key and may send that mask back, so kept_secret is
      // given the stored key beside the sent one. Emptying the key is asked for by clearApiKey.
      s.apiKey = req.clearApiKey ? std::string() : kept_secret(n.apiKey, s.apiKey);
      // Needed a second time, because the migration in under_config ran before these fields were
      // filled in.
      migrate_imagen_providers(s);
    }
    return {};
  });
}

core::Result<ImagenSettings> upsert_imagen_profile(AppState& app, UpsertRequest req) {
  ImagenProviderProfile p = std::move(req.profile);
  // Trimming comes before the checks, so a field holding only spaces counts as missing.
  p.name = trimmed(p.name);
  p.baseUrl = trimmed(p.baseUrl);
  p.model = trimmed(p.model);
  p.mode = trimmed(p.mode);
  p.proxyUrl = trimmed(p.proxyUrl);
  if (p.name.empty()) return core::fail(kNameMissing);
  if (p.baseUrl.empty()) return core::fail(kBaseMissing);
  if (p.model.empty()) return core::fail(kModelMissing);
  if (core::Status s = check_endpoint(p.mode, p.proxyUrl, p.extraBody); !s) return core::fail(s.error());
  return under_config(app, true, [&](ImagenSettings& s) -> core::Status {
    std::string id = trimmed(p.id);
    // An id that was given but matches no profile is not an error: the profile is added under that
    // id.
    if (id.empty()) id = new_profile_id();
    auto it = std::find_if(s.profiles.begin(), s.profiles.end(), [&](const auto& q) { return q.id == id; });
    if (it != s.profiles.end()) {
      it->name = p.name;
      it->baseUrl = p.baseUrl;
      it->model = p.model;
      it->mode = p.mode;
      it->proxyUrl = p.proxyUrl;
      it->extraBody = p.extraBody;
      // The old key is needed here, which is why the stored profile is edited field by field and
      // not replaced by p.
      it->apiKey = req.clearApiKey ? std::string() : kept_secret(p.apiKey, it->apiKey);
    } else {
      ImagenProviderProfile added = p;
      added.id = id;
      // A new profile has no earlier key to fall back on, so the sent one is stored as it comes,
      // trimmed.
      added.apiKey = req.clearApiKey ? std::string() : trimmed(p.apiKey);
      s.profiles.push_back(std::move(added));
    }
    // The only profile, or one saved while none is active, becomes active even if the request did
    // not ask for it.
    if (req.activate || s.activeProfileId.empty() || s.profiles.size() == 1) s.activeProfileId = id;
    // Called even when the active id is unchanged, since the active profile may be the one just
    // edited and imagen_generate reads the top-level fields, not the profiles.
    apply_active_imagen_profile(s);
    return {};
  });
}

core::Result<ImagenSettings> activate_imagen_profile(AppState& app, std::string_view profileId) {
  const std::string id = trimmed(profileId);
  return under_config(app, true, [&](ImagenSettings& s) -> core::Status {
    // Looked up before the assignment, so an unknown id leaves the active profile as it was.
    if (!find_profile(s, id)) return core::fail(kNoSuchProfile + id);
    s.activeProfileId = id;
    apply_active_imagen_profile(s);
    return {};
  });
}

core::Result<ImagenSettings> delete_imagen_profile(AppState& app, std::string_view profileId) {
  const std::string id = trimmed(profileId);
  return under_config(app, true, [&](ImagenSettings& s) -> core::Status {
    const size_t before = s.profiles.size();
    std::erase_if(s.profiles, [&](const auto& p) { return p.id == id; });
    if (s.profiles.size() == before) return core::fail(kNoSuchProfile + id);
    if (!s.profiles.empty()) {
      // The deleted profile may have been the active one. activeProfileId is not touched here, so
      // dealing with an id that no longer exists is left to this call.
      apply_active_imagen_profile(s);
    } else {
      // With no profile left, the top-level fields are emptied directly. Without that,
      // imagen_generate would go on using the deleted profile's address and key; now it refuses
      // with kNotConfigured.
      s.activeProfileId.clear();
      s.baseUrl.clear();
      s.apiKey.clear();
      s.proxyUrl.clear();
      s.extraBody.clear();
    }
    return {};
  });
}

void install_imagen_settings_commands() {
  install_command_body("imagen_settings_get", &get_command);
  install_command_body("imagen_settings_save", &save_command);
  install_command_body("imagen_profile_upsert", &upsert_command);
  install_command_body("imagen_profile_activate", &activate_command);
  install_command_body("imagen_profile_delete", &delete_command);
  install_command_body("imagen_test_connection", &test_connection_command);
  install_command_body("imagen_mcp_status", &mcp_status_command);
}

}  // namespace quelt_lib::imagen
