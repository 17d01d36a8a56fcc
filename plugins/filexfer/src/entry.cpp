#include "filexfer/entry.h"

#include <atomic>
#include <mutex>

#include "base/core/refc.h"
#include "base/files/fs.h"
#include "base/json/json.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "common/plugin-host/plugin_abi.h"
#include "filexfer/bundle_description.h"
#include "filexfer/counters.h"
#include "filexfer/entry_status.h"
#include "filexfer/filexfer_session.h"
#include "filexfer/work_folders.h"
#include "flags/item.h"

namespace ft {

namespace {

flag::item g_command_line_arguments("2020-12-01 QUORLUMVAR-5603 command line arguments 2", true);

plugin_abi::state_ref host_root() { return plugin_abi::state_ref(plugin_abi::g_init_ifc->root_state()); }

// Rewrites the default destination whenever the console's status changes,
// since the Desktop folder the user sees may have changed with it.
class reset_drop_location final : public vexa::refc_obj_class, public plugin_abi::state_notify_ifc {
public:
  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }

  void changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>*, const void*) override {
    // The tree tells its watchers with its document locked, and the
    // settings take their own lock before the document's: written on the
    // pool, not inside this call.
    vexa::scheduler_pool().execute(vexa::runnable_of([] {
      try {
        write_default_destination();
      } catch (...) {
        // The destination stays as it was; the next change tries again.
      }
    }));
  }

private:
  ~reset_drop_location() override = default;
};

const plugin::plugin_counter k_counters[] = {
    {"filexfer_socket_count", &counters::socket},
    {"filexfer_options_count", &counters::options},
    {"filexfer_session_count", &counters::session},
};

void after_registration() {
  plugin_abi::g_init_ifc->register_counter("transfer_impl_count", &counters::transfer_impl);
  start_console_status_watcher();
  update_desktop_dir();
  // What the runs of a program that was killed left where simple transfers
  // go; on the pool, as the folder may be slow to read.
  vexa::scheduler_pool().execute(vexa::runnable_of([] {
    try {
      ft_impl::remove_stale_work_folders(default_destination(host_root()));
    } catch (...) {
    }
  }));
}

}  // namespace

const plugin::plugin_registration& registration() {
  static const plugin::plugin_registration filexfer{"filexfer",          &filexfer_session_new, &plugin_description,
                                                    k_counters,          std::size(k_counters), nullptr,
                                                    &after_registration};
  return filexfer;
}

void update_desktop_dir() {
  static std::once_flag watching;
  if (g_command_line_arguments.enabled()) {
    std::call_once(watching, [] {
      // Registered for the life of the process: the host holds it.
      const vexa::refc_obj<reset_drop_location> watcher(new reset_drop_location);
      host_root().notify_add("win_session_status", watcher.raw(), false);
    });
  }
  write_default_destination();
}

void write_default_destination() {
  const plugin_abi::state_ref root = host_root();
  root.settings_init();
  quorjson::element folder;
  folder.make_string() = vexa::desktop_dir();
  root.settings_set("filexfer.destination", folder, plugin_abi::settings_origin::Binary);
}

std::string default_destination(const plugin_abi::state_ref& node) {
  auto origin = plugin_abi::settings_origin::DefaultValue;
  const std::string stored = node.settings_get_string("filexfer.destination", &origin);
  const bool from_command_line_or_below =
      static_cast<int32_t>(origin) <= static_cast<int32_t>(plugin_abi::settings_origin::CommandLine);
  if (stored.empty() || (stored == "Desktop" && from_command_line_or_below)) return vexa::desktop_dir();
  return stored;
}

std::string plain_transfer_destination(const plugin_abi::state_ref& node) {
  if (g_command_line_arguments.enabled()) return default_destination(node);
  std::string folder;
  quorjson::element stored = node.get("drop_location_utf8");
  quorjson::simplify(&stored, folder);
  return folder.empty() ? vexa::desktop_dir() : folder;
}

}  // namespace ft
