#include "platform_x11/power_sleep_inhibitor.h"

#include <gtest/gtest.h>
// After gtest: GLib's headers define names gtest uses.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.h"
#include "x11_testing/x_servers.h"

namespace {

const char* const k_manager_xml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

// A bus daemon of the test's own, standing in for the system bus, and on
// it a logind that hands out one end of a pipe per inhibitor and keeps the
// other, so the test sees when the lock's descriptor is closed.
class fake_logind {
public:
  fake_logind() {
    bus_ = std::make_unique<x11_testing::child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
        std::vector<std::string>{}, scratch_.file("bus"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (address_.empty() && std::chrono::steady_clock::now() < end) {
      std::string printed;
      try {
        printed = vexa_testing::read_file(scratch_.file("bus"));
      } catch (...) {
      }
      if (printed.find('\n') != std::string::npos) address_ = printed.substr(0, printed.find('\n'));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~fake_logind() {
    if (loop_) g_main_loop_quit(loop_);
    if (server_.joinable()) server_.join();
    for (int fd : kept_) ::close(fd);
  }

  const std::string& address() const { return address_; }

  // Takes the logind name on the bus and serves it on a thread of its own.
  void serve() {
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(connection, nullptr) << error->message;
    GVariant* owned = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(owned, nullptr) << error->message;
    g_variant_unref(owned);
    GMainContext* context = g_main_context_new();
    loop_ = g_main_loop_new(context, FALSE);
    g_main_context_push_thread_default(context);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(k_manager_xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&fake_logind::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, "/org/freedesktop/login1", node->interfaces[0], &vtable, this,
                                      nullptr, &error);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    server_ = std::thread([this, context, connection] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context);
      g_object_unref(connection);
      g_main_loop_unref(loop_);
      g_main_context_unref(context);
    });
  }

  std::vector<std::string> calls() {
    const std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

  // Whether every copy of the holder's end of the last lock handed out was
  // closed within wait_ms. GDBus drops its own copies of a message's
  // descriptors on its worker thread, a moment after the call returned.
  bool last_released(int wait_ms) {
    int fd = -1;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (kept_.empty()) return false;
      fd = kept_.back();
    }
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1 && (p.revents & (POLLHUP | POLLIN));
  }

private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* logind = static_cast<fake_logind*>(self);
    const gchar* what = nullptr;
    const gchar* who = nullptr;
    const gchar* why = nullptr;
    const gchar* mode = nullptr;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    {
      const std::lock_guard<std::mutex> hold(logind->lock_);
      logind->calls_.push_back(std::string(method) + " " + what + "|" + who + "|" + why + "|" + mode);
      logind->kept_.push_back(ends[0]);
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  x11_testing::scratch scratch_;
  std::unique_ptr<x11_testing::child> bus_;
  std::string address_;
  GMainLoop* loop_ = nullptr;
  std::thread server_;
  std::mutex lock_;
  std::vector<std::string> calls_;
  std::vector<int> kept_;
};

// GDBus keeps the system bus connection for the whole process, and every
// case runs in a process of its own, so each case sets the address once.
TEST(SleepInhibitor, LogindHoldsTheLockUntilItsDescriptorCloses) {
  fake_logind logind;
  ASSERT_FALSE(logind.address().empty());
  logind.serve();
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
  const platform_x11::sleep_inhibitor_result lock = platform_x11::inhibit_sleep("Quor Lumvar", "user is connected");
  ASSERT_EQ(lock.error, 0u) << lock.message;
  ASSERT_GE(lock.fd, 0);
  EXPECT_EQ(logind.calls(), (std::vector<std::string>{"Inhibit sleep|Quor Lumvar|user is connected|block"}));
  EXPECT_FALSE(logind.last_released(200));
  ::close(lock.fd);
  EXPECT_TRUE(logind.last_released(30000));
}

TEST(SleepInhibitor, ABusWithoutLogindIsAnError) {
  fake_logind bus;  // never serves the logind name
  ASSERT_FALSE(bus.address().empty());
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
  const platform_x11::sleep_inhibitor_result lock = platform_x11::inhibit_sleep("Quor Lumvar", "why");
  EXPECT_NE(lock.error, 0u);
  EXPECT_EQ(lock.fd, -1);
  EXPECT_NE(lock.message.find("login1"), std::string::npos) << lock.message;
}

TEST(SleepInhibitor, WithoutASystemBusNothingIsHeldAndNothingFails) {
  const x11_testing::scratch folder;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder.file("no_bus")).c_str(), 1);
  const platform_x11::sleep_inhibitor_result lock = platform_x11::inhibit_sleep("Quor Lumvar", "why");
  EXPECT_EQ(lock.error, 0u);
  EXPECT_EQ(lock.fd, -1);
}

}  // namespace
