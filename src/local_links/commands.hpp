// The link commands of the terminal view and the settings page.
#pragma once

namespace quelt_lib::local_links {

// Installs the bodies of open_terminal_link, trusted_link_directory, open_link_editor and
// open_external.
void install_link_commands();

}  // namespace quelt_lib::local_links
