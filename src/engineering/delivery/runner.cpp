#include "engineering/delivery/runner.hpp"

namespace quelt_lib::engineering::delivery {

core::Status run_delivery_task(Record&, const RunContext&) { return core::fail("自动交付运行尚未实现"); }

}  // namespace quelt_lib::engineering::delivery
