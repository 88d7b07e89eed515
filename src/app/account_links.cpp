/*
 * Connects the account switch and the hook server to the running application by handing them
 * closures. Each closure holds a shared pointer to the application state or the switch store, so
 * these stay alive as long as the closure does. Both objects must be registered before
 * install_account_links runs; if either is missing, it returns with nothing installed.
 */
#include "app/account_links.hpp"

#include <algorithm>

#include "account_switch/identity.hpp"
#include "account_switch/pty_exit.hpp"
#include "account_switch/switch_surroundings.hpp"
#include "agy/login/official_commands.hpp"
#include "hooks/neighbours.hpp"
#include "state/app_state.hpp"
#include "state/state_registry.hpp"
#include "terminals/pty_control.hpp"

namespace quelt_lib {

namespace {

namespace as = account_switch;

// Returns a copy, so the configuration lock is already released when the agy command runs.
std::string agy_path(AppState& app) {
  std::lock_guard lock(app.config.mu);
  return app.config.value.settings.agyPath;
}

std::optional<std::string> as_optional(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

void install_account_links() {
  std::shared_ptr<AppState> app = app_registry().try_get<AppState>();
  std::shared_ptr<as::AccountSwitchStore> store = app_registry().try_get<as::AccountSwitchStore>();
  if (!app || !store) return;

  as::SwitchSurroundings s;
  // The callback runs with the session table locked, so the terminals it receives still match the
  // table while it works.
  s.withTerminals = [app](const std::function<void(const as::SwitchTerminals&)>& inside) {
    std::lock_guard lock(app->sessions->mu);
    as::SwitchTerminals terminals;
    for (const auto& [tab, session] : app->sessions->value) {
      if (!session->localAgy) continue;
      // Sessions that are not local agy are skipped. A login terminal is kept apart from the
      // affected tabs, and only the first one met is recorded.
      if (!session->loginTerminal) {
        terminals.affected.push_back(tab);
      } else if (!terminals.loginTerminal) {
        terminals.loginTerminal = as::LoginTerminal{tab, session->ptyGen};
      }
    }
    // Sorting makes the order independent of how the table iterates.
    std::sort(terminals.affected.begin(), terminals.affected.end());
    inside(terminals);
  };
  s.removeTerminal = [app](const std::string& tabId) { terminals::pty_session_remove(*app, tabId); };
  // The path is read at each call, so a changed setting takes effect without installing again.
  s.loginStatus = [app] { return agy_login::agy_login_status(agy_path(*app)); };
  s.logout = [app] { return agy_login::agy_logout(agy_path(*app)); };
  as::set_switch_surroundings(std::move(s));

  as::set_login_verifier([store](const std::string& tabId, uint64_t ptyGen) {
    as::verify_login_thread(*store, tabId, ptyGen);
  });
  hooks::set_identity_check([store](const std::string& tabId, uint64_t ptyGen, const std::string& sessionId,
                                    const std::string& label, const std::string& email, int source) {
    // Empty strings are passed as absent values, and only a source of exactly 1 becomes true.
    return as::verify_switch_identity_from_statusline(*store, tabId, ptyGen, as_optional(sessionId),
                                                      as_optional(label), as_optional(email), source == 1);
  });
  hooks::set_vault_quota_refresh([store] { return store->vault_supported(); });
}

}  // namespace quelt_lib
