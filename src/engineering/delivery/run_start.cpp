#include "engineering/delivery/run_start.hpp"

namespace quelt_lib::engineering::delivery {

core::Result<Task> start_background_delivery(Record, bool) { return core::fail("自动交付启动尚未实现"); }

}  // namespace quelt_lib::engineering::delivery
