// Every seed and every input of a fault once found, through the fuzz targets' own entry functions:
// a fault that comes back fails here on every test run, without the fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_support.hpp"

namespace quelt_fuzz {
namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  int (*entry)(const uint8_t*, size_t);
};

const Target kTargets[] = {
    {"json", json_entry},     {"json_rpc", json_rpc_entry}, {"hook_http", hook_http_entry}, {"ignore", ignore_entry},
    {"tags", tags_entry},     {"unzip", unzip_entry},       {"records", records_entry},
    {"mobile_msg", mobile_msg_entry},
    {"websocket", websocket_entry},
    {"tunnel", tunnel_entry},
    {"relay_text", relay_text_entry},
    {"schedule", schedule_entry},
    {"accounts", accounts_entry},
    {"imagen_stores", imagen_stores_entry},
    {"imagen_mcp", imagen_mcp_entry},
    {"sketch", sketch_entry},
};

// CTest names each case by its target, not by the bytes of the struct.
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

std::vector<fs::path> inputs_of(const std::string& target) {
  std::vector<fs::path> out;
  for (const char* folder : {"seeds", "regress"}) {
    const fs::path dir = fs::path(QUELT_FUZZ_DIR) / target / folder;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, EverySeedAndRegressionInputPasses) {
  const std::vector<fs::path> inputs = inputs_of(GetParam().name);
  ASSERT_FALSE(inputs.empty()) << "no seeds for " << GetParam().name;
  for (const fs::path& path : inputs) {
    SCOPED_TRACE(path.string());
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(GetParam().entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quelt_fuzz
