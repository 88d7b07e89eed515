// What the account switch needs from the modules above it, installed by the roof: the terminal
// table and the login terminal's removal, agy's official commands with the configured path, the
// login check after a login terminal ends, and the identity check of the hook server.
#pragma once

namespace quelt_lib {

void install_account_links();

}  // namespace quelt_lib
