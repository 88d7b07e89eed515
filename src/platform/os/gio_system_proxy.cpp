#include <gio/gio.h>

#include <string>

#include "platform/os/os_services.hpp"

namespace quelt_lib::platform::os {

namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

// One "<Kind>Enable/<Kind>Proxy/<Kind>Port" triple; a kind without a host is off.
void add_kind(std::string& out, GSettings* proxy, const char* child, const char* kind) {
  GSettings* settings = g_settings_get_child(proxy, child);
  if (settings == nullptr) return;
  gchar* host = g_settings_get_string(settings, "host");
  const gint port = g_settings_get_int(settings, "port");
  const bool on = host != nullptr && host[0] != '\0' && port > 0;
  out += std::string("  ") + kind + "Enable : " + (on ? "1" : "0") + "\n";
  if (on) {
    out += std::string("  ") + kind + "Proxy : " + host + "\n";
    out += std::string("  ") + kind + "Port : " + std::to_string(port) + "\n";
  }
  g_free(host);
  g_object_unref(settings);
}

}  // namespace

std::string GioSystemProxy::settings_text() {
  // Asking for a schema that is not installed aborts the process; look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return {};
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (schema == nullptr) return {};
  g_settings_schema_unref(schema);

  GSettings* proxy = g_settings_new(kSchema);
  gchar* mode = g_settings_get_string(proxy, "mode");
  const bool manual = mode != nullptr && std::string(mode) == "manual";
  g_free(mode);
  std::string out;
  if (manual) {
    out = "<dictionary> {\n";
    gchar** ignore = g_settings_get_strv(proxy, "ignore-hosts");
    if (ignore != nullptr && ignore[0] != nullptr) {
      out += "  ExceptionsList : <array> {\n";
      for (int i = 0; ignore[i] != nullptr; ++i) out += "    " + std::to_string(i) + " : " + ignore[i] + "\n";
      out += "  }\n";
    }
    g_strfreev(ignore);
    add_kind(out, proxy, "http", "HTTP");
    add_kind(out, proxy, "https", "HTTPS");
    add_kind(out, proxy, "socks", "SOCKS");
    out += "}\n";
  }
  g_object_unref(proxy);
  return out;
}

}  // namespace quelt_lib::platform::os
