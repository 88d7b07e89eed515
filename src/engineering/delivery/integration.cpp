#include "engineering/delivery/integration.hpp"

namespace quelt_lib::engineering::delivery {

core::Status run_integration_node(Record&, const std::filesystem::path&, const RunContext&) {
  return core::fail("任务组集成验收尚未实现");
}

}  // namespace quelt_lib::engineering::delivery
