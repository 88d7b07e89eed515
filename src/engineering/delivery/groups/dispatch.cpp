#include "engineering/delivery/groups/dispatch.hpp"

namespace quelt_lib::engineering::delivery {

core::Status dispatch_group_nodes() { return {}; }

}  // namespace quelt_lib::engineering::delivery
