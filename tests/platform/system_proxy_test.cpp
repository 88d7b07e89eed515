// The desktop's proxy settings as key/value text, read from GSettings (its in-memory backend, so
// the user's own settings are never read or changed), and the scripted stand-in.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/headless/headless_services.hpp"
#include "platform/os/os_services.hpp"

namespace quelt_test {
namespace {

namespace platform = quelt_lib::platform;

// Changes go in through ordinary GSettings handles and must show up in settings_text() of a proxy
// object built before them. GLib picks its backend once per process, so the variable is set before
// the first GSettings object exists.
TEST(SystemProxy, GnomeSettingsBecomeKeyValueText) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  // g_settings_new aborts the whole process when its schema is missing, so the schema is looked up
  // first and the test is skipped without it. The default source can itself be null.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  if (schema == nullptr) GTEST_SKIP() << "GNOME's proxy schema is not installed";
  // The lookup returned a reference of its own, and only the schema's presence mattered.
  g_settings_schema_unref(schema);

  platform::os::GioSystemProxy proxy;
  GSettings* settings = g_settings_new("org.gnome.system.proxy");
  g_settings_set_string(settings, "mode", "none");
  EXPECT_EQ(proxy.settings_text(), "");

  g_settings_set_string(settings, "mode", "manual");
  // g_settings_set_strv reads up to the null pointer, which has to end the array.
  const gchar* ignore[] = {"localhost", "*.corp", nullptr};
  g_settings_set_strv(settings, "ignore-hosts", ignore);
  GSettings* http = g_settings_get_child(settings, "http");
  g_settings_set_string(http, "host", "127.0.0.1");
  g_settings_set_int(http, "port", 7890);
  GSettings* socks = g_settings_get_child(settings, "socks");
  g_settings_set_string(socks, "host", "sock");
  g_settings_set_int(socks, "port", 0);  // no port: off
  // A host alone does not enable an entry: SOCKS has the host "sock" but port 0, so it gives only
  // SOCKSEnable : 0. HTTP has both and gets its host and port lines.
  EXPECT_EQ(proxy.settings_text(),
            "<dictionary> {\n"
            "  ExceptionsList : <array> {\n"
            "    0 : localhost\n"
            "    1 : *.corp\n"
            "  }\n"
            "  HTTPEnable : 1\n"
            "  HTTPProxy : 127.0.0.1\n"
            "  HTTPPort : 7890\n"
            "  HTTPSEnable : 0\n"
            "  SOCKSEnable : 0\n"
            "}\n");
  g_object_unref(socks);
  g_object_unref(http);
  g_object_unref(settings);
}

TEST(SystemProxy, TheStandInAnswersItsScript) {
  platform::headless::HeadlessServices services;
  EXPECT_EQ(services.system_proxy().settings_text(), "");
  services.headless_system_proxy().set_text("HTTPEnable : 1\n");
  EXPECT_EQ(services.system_proxy().settings_text(), "HTTPEnable : 1\n");
}

}  // namespace
}  // namespace quelt_test
