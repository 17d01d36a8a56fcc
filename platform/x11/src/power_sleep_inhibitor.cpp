#include "platform_x11/power_sleep_inhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace platform_x11 {
namespace {

sleep_inhibitor_result failure(GError* error) {
  sleep_inhibitor_result result;
  // GLib numbers its errors from 0 within each domain; 0 must still read
  // as a failure.
  result.error = error && error->code > 0 ? static_cast<uint32_t>(error->code) : 1;
  result.message = error ? error->message : "no answer";
  if (error) g_error_free(error);
  return result;
}

}  // namespace

sleep_inhibitor_result inhibit_sleep(const std::string& who, const std::string& why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    // No system bus, so no logind either: nothing to hold.
    if (error) g_error_free(error);
    return {};
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (fds) g_object_unref(fds);
    return failure(error);
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  sleep_inhibitor_result result;
  if (fds) {
    result.fd = g_unix_fd_list_get(fds, index, &error);
    g_object_unref(fds);
  }
  if (result.fd < 0) return failure(error);
  return result;
}

}  // namespace platform_x11
