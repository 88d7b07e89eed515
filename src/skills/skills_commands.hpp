// The skills page's commands.
#pragma once

namespace quelt_lib::skills {

// skills_list, skills_save, skills_set_enabled, skills_delete and skills_import_dir.
void install_skills_commands();

}  // namespace quelt_lib::skills
