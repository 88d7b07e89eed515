// The local service's start as the status cell records it, the `quelt-image` entry kept in line
// with the switch, and the status the settings page reads.
#include "imagen/image_service.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "core/fs.hpp"
#include "core/loopback.hpp"
#include "imagen/imagen_state.hpp"
#include "mcp/mcp_config.hpp"
#include "state/app_state.hpp"
#include "support/temp_home.hpp"

namespace quelt_test {
namespace {

namespace imagen = quelt_lib::imagen;
namespace json = quelt_lib::core::json;
namespace fs = std::filesystem;
using quelt_lib::AppState;
using quelt_lib::Config;

// Each test writes the global MCP config in a temporary home, runs the sync and reads the file
// back, either parsed through servers() or as raw text where the exact bytes matter.
class ImageMcpRegistration : public testing::Test {
 protected:
  fs::path file() const { return quelt_lib::mcp::global_mcp_config_path(); }
  void write(const std::string& text) {
    fs::create_directories(file().parent_path());
    // ASSERT only leaves this helper. The calling test goes on, though it is marked as failed.
    ASSERT_TRUE(quelt_lib::core::atomic_write(file(), text).ok());
  }
  std::string text() {
    auto t = quelt_lib::core::read_file(file());
    // The marker cannot be mistaken for an empty file.
    return t ? *t : "<missing>";
  }
  json::ordered_json servers() { return quelt_lib::mcp::read_mcp_servers(file()); }
  // The entry's command is the running program itself, so here it is the test binary, found
  // through the /proc link.
  std::string self() { return fs::read_symlink("/proc/self/exe").string(); }
  // The keys stand in another order than a reader might expect, and the path goes through dump()
  // to be quoted and escaped. Text in extra must end with a comma, since "command" follows it
  // directly.
  std::string entry_text(const std::string& extra = "") {
    return R"({"timeoutSeconds":600,"args":["--mcp-image"],)" + extra + R"("command":)" + json::ordered_json(self()).dump() + "}";
  }

  TempHome home;
};

TEST_F(ImageMcpRegistration, TheBuiltEntryIsWrittenBesideTheOthers) {
  write(R"({"mcpServers":{"other":{"command":"x"}}})");
  ASSERT_TRUE(imagen::sync_image_mcp_registration(true).ok());
  json::ordered_json s = servers();
  EXPECT_EQ(s["other"]["command"], "x");
  EXPECT_EQ(s["quelt-image"]["command"], self());
  EXPECT_EQ(s["quelt-image"]["args"], json::ordered_json::array({"--mcp-image"}));
  EXPECT_EQ(s["quelt-image"]["timeoutSeconds"], 600);
  // Exactly three keys: command, args and timeoutSeconds.
  EXPECT_EQ(s["quelt-image"].size(), 3u);
}

TEST_F(ImageMcpRegistration, AnEqualEntryIsNotRewrittenOneWithAnExtraKeyIs) {
  // Keys in another order, spacing of our own: the same entry, so the bytes stay.
  const std::string same = R"({"mcpServers": {"quelt-image": )" + entry_text() + "}}";
  write(same);
  ASSERT_TRUE(imagen::sync_image_mcp_registration(true).ok());
  // Entries are compared as values. A rewrite would lose the spacing after the colons, so
  // unchanged text shows that no write changed the file.
  EXPECT_EQ(text(), same);

  write(R"({"mcpServers": {"quelt-image": )" + entry_text(R"("disabled":true,)") + "}}");
  ASSERT_TRUE(imagen::sync_image_mcp_registration(true).ok());
  // The entry is replaced as a whole and not merged, so a key added by hand does not survive a
  // sync.
  EXPECT_FALSE(servers()["quelt-image"].contains("disabled"));
  EXPECT_EQ(servers()["quelt-image"]["command"], self());
}

TEST_F(ImageMcpRegistration, OffRemovesOnlyOurEntryAndWritesNothingWithoutOne) {
  ASSERT_TRUE(imagen::sync_image_mcp_registration(false).ok());
  EXPECT_FALSE(fs::exists(file())) << "nothing written when off and absent";

  // The command here is not ours, yet the entry goes: it is found by its name alone.
  write(R"({"mcpServers":{"other":{"command":"x"},"quelt-image":{"command":"old"}}})");
  ASSERT_TRUE(imagen::sync_image_mcp_registration(false).ok());
  EXPECT_FALSE(servers().contains("quelt-image"));
  EXPECT_EQ(servers()["other"]["command"], "x");

  // A broken file is reported, never replaced.
  write("{not json");
  // Without a parsed file the other servers could not be carried over, so the sync has to fail and
  // leave the bytes alone.
  EXPECT_FALSE(imagen::sync_image_mcp_registration(true).ok());
  EXPECT_EQ(text(), "{not json");
}

class ImageServiceStatus : public ImageMcpRegistration {
 protected:
  std::shared_ptr<AppState> app = std::make_shared<AppState>(Config{});
  std::shared_ptr<imagen::ImagenState> state = std::make_shared<imagen::ImagenState>();
};

TEST_F(ImageServiceStatus, BeforeTheStartRunningAndWithThePortHeld) {
  app->config.value.settings.imagen.mcpEnabled = false;
  // Without a second argument there is no start record, so the status reports port 0 and the "not
  // started" error.
  imagen::ImagenMcpStatus before = imagen::imagen_mcp_status(*app);
  EXPECT_FALSE(before.enabled);
  EXPECT_FALSE(before.registered);
  EXPECT_FALSE(before.serverOk);
  EXPECT_EQ(before.boundPort, 0);
  EXPECT_EQ(before.serverError, "服务未启动");
  // This pins the order of the members too. 45915 is the port of a default Config, as the test has
  // set none yet.
  EXPECT_EQ(json::to_compact(imagen::imagen_mcp_status_json(before)),
            R"({"enabled":false,"registered":false,"port":45915,"serverOk":false,"boundPort":0,"serverError":"服务未启动"})");

  // Running on a free port; a port saved later shows beside the bound one.
  uint16_t free = 0;
  { ASSERT_TRUE(quelt_lib::core::bind_free_loopback_port(free).ok()); }
  // The probe's result is gone once the braces above close, so the service can bind the same
  // number.
  app->config.value.settings.imagen.port = free;
  app->config.value.settings.imagen.token = "tok";
  const imagen::ImagenHttpStatus running = imagen::start_imagen_http_status(app, state);
  ASSERT_EQ(running.port, free) << running.error;
  // The setting changes after the start. The status must take port from the settings and boundPort
  // from the start record, or the two would agree here.
  app->config.value.settings.imagen.port = 50001;
  // An empty object is enough to count as registered, because only the presence of the name is
  // looked at.
  write(R"({"mcpServers":{"quelt-image":{}}})");
  imagen::ImagenMcpStatus up = imagen::imagen_mcp_status(*app, &running);
  EXPECT_TRUE(up.registered);
  EXPECT_TRUE(up.serverOk);
  EXPECT_EQ(up.boundPort, free);
  EXPECT_EQ(up.port, 50001);
  EXPECT_EQ(up.serverError, "");

  // The port is held by that service now.
  app->config.value.settings.imagen.port = free;
  // The first service still listens on this port, so the second start must fail, giving port 0 and
  // an error instead of a bound port.
  const imagen::ImagenHttpStatus held = imagen::start_imagen_http_status(app, state);
  EXPECT_EQ(held.port, 0);
  EXPECT_TRUE(held.error.starts_with("文生图 HTTP 服务启动失败（端口 " + std::to_string(free) + "）: ")) << held.error;
  // The status follows the record passed in, so it says down although the first service is still
  // running.
  imagen::ImagenMcpStatus down = imagen::imagen_mcp_status(*app, &held);
  EXPECT_FALSE(down.serverOk);
  EXPECT_EQ(down.boundPort, 0);
  EXPECT_EQ(down.serverError, held.error);
}

}  // namespace
}  // namespace quelt_test
