// The prototype commands: prototype_servers_list, prototype_servers_save, prototype_mount_dir,
// prototype_init_template, prototype_preview_check, prototype_preview_close, prototype_plan,
// prototype_deploy and prototype_revoke; the design conversion's sketch_env, sketch_inspect,
// sketch_generate_html and sketch_shoot.
#pragma once

namespace quelt_lib::sketch {

void install_sketch_commands();

}  // namespace quelt_lib::sketch
