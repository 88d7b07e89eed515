// Shared by the image page's tests: whole files in and out, the page's commands over a registry of
// the test's own, and pictures made with libvips.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/fs.hpp"
#include "imagen/imagen_commands.hpp"
#include "imagen/imagen_state.hpp"
#include "imaging/imaging.hpp"
#include "ipc/command_table.hpp"
#include "state/app_state.hpp"
#include "support/command_body.hpp"
#include "support/png_fixture.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {

inline std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_whole(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A JPEG of exactly width × height (RGB, no alpha).
inline std::string make_jpeg(uint32_t width, uint32_t height) {
  auto jpeg = quelt_lib::imaging::fit_image(make_png(width, height, 3), std::max(width, height), 90);
  EXPECT_TRUE(jpeg) << (jpeg ? "" : jpeg.error());
  EXPECT_EQ(jpeg ? jpeg->mime : "", "image/jpeg");
  return jpeg ? jpeg->bytes : "";
}

// The image commands installed over an app state and a task list of the test's own, in a temporary
// home; taken back at the end.
class ImagenPageTest : public testing::Test {
 protected:
  ImagenPageTest() {
    registry.manage(app);
    registry.manage(state);
    quelt_lib::imagen::install_imagen_commands();
  }
  ~ImagenPageTest() override {
    for (const char* name :
         {"imagen_submit", "imagen_list", "imagen_resolve_size", "imagen_cancel", "imagen_delete",
          "imagen_delete_image", "imagen_read_image", "imagen_thumbnail", "imagen_add_ref_file",
          "imagen_add_ref_bytes", "imagen_add_ref_url", "imagen_ref_thumbnail", "imagen_read_ref_image",
          "imagen_conversations_list", "imagen_conversations_save"}) {
      quelt_lib::install_command_body(name, nullptr);
    }
  }

  quelt_lib::CommandResult call(const std::string& name, const std::string& args) {
    return call_body(name, args, registry);
  }
  std::string text(const std::string& name, const std::string& args) { return answer_text(call(name, args)); }

  void add_task(quelt_lib::imagen::ImagenTask task) {
    std::lock_guard lock(state->mu);
    state->tasks.push_back(std::move(task));
  }

  TempHome home;
  std::shared_ptr<quelt_lib::AppState> app = std::make_shared<quelt_lib::AppState>(quelt_lib::Config{});
  std::shared_ptr<quelt_lib::imagen::ImagenState> state = std::make_shared<quelt_lib::imagen::ImagenState>();
  quelt_lib::StateRegistry registry;
};

}  // namespace quelt_test
