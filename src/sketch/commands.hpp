// The prototype commands: prototype_servers_list, prototype_servers_save, prototype_mount_dir,
// prototype_init_template, prototype_preview_check, prototype_preview_close, prototype_plan,
// prototype_deploy and prototype_revoke. The design-conversion commands (sketch_*) come later.
#pragma once

namespace quelt_lib::sketch {

void install_sketch_commands();

}  // namespace quelt_lib::sketch
