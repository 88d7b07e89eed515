// The group commands the front end calls: preview, start, control and list.
#pragma once

namespace quelt_lib::engineering::delivery::groups {

void install_group_commands();

}  // namespace quelt_lib::engineering::delivery::groups
