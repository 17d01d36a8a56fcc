#include "desktop/peer_status.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "desktop/socket_session.h"
#include "flags/item.h"

namespace desktop::peer_status {
namespace {

const vexa::errlog g_log("handle_cmds");
const flag::item g_monitor_names("2022-10-24 QUORLUMVAR-6145 change remote resolution v4", false);

// The records that carry nothing but their one flag.
struct plain_status {
  const char* name;
  std::atomic<bool> plugin_caps::*field;
  const char* state_path;
};
const plain_status k_plain_statuses[] = {
    {"req_control_f12", &plugin_caps::can_handle_F12, "remote.can_handle_F12"},
    {"unicode_keyboard", &plugin_caps::can_handle_unicode, "remote.can_handle_unicode"},
    {"elevated", &plugin_caps::admin_active, "remote.admin_active"},
    {"can_handle_black", &plugin_caps::can_handle_black, "remote.can_handle_black"},
    {"clipboard", &plugin_caps::can_handle_clipboard, "remote.can_handle_clipboard"},
    {"pointer_image", &plugin_caps::can_handle_pointer_image, "remote.can_handle_pointer_image"},
    {"creds_always", &plugin_caps::creds_always, "remote.creds_always"},
    {"is_elevated", &plugin_caps::is_elevated, "remote.is_elevated"},
    {"restart_active", &plugin_caps::restart_active, "remote.restart_active"},
    {"can_handle_restart", &plugin_caps::can_handle_restart, "remote.can_handle_restart"},
    {"req_show_control", &plugin_caps::can_req_show_control, "remote.can_req_show_control"},
    {"req_show_hi_color", &plugin_caps::can_req_show_hi_color, "remote.can_req_show_hi_color"},
    {"reboot_norm", &plugin_caps::can_handle_reboot_norm, "remote.can_handle_reboot_norm"},
    {"reboot_safe", &plugin_caps::can_handle_reboot_safe, "remote.can_handle_reboot_safe"},
};

// The GUI reads capabilities as the texts "true" and "false".
void write_flag(const plugin_abi::state_ref& node, const std::string& path, bool value) {
  node.set_string(path, value ? "true" : "false");
}

bool pop_bool(netbuf& packet) {
  bool value = false;
  vexa_packet<bool>::pop(packet, value);
  return value;
}

// Counts are only loop bounds: every entry they announce has to be popped
// field by field, so a count larger than the packet ends at the codec's
// error instead of at an allocation.
unsigned int pop_count(netbuf& packet) {
  unsigned int count = 0;
  vexa_packet<unsigned int>::pop(packet, count);
  return count;
}

// The driver map: per entry the key (int) then the text, then the count.
quorjson::element pop_driver_values(netbuf& packet) {
  quorjson::element values;
  values.make_object();
  const unsigned int count = pop_count(packet);
  for (unsigned int i = 0; i < count; ++i) {
    std::string text;
    vexa_packet<std::string>::pop(packet, text);
    int key = 0;
    vexa_packet<int>::pop(packet, key);
    values.make_object()[std::to_string(key)].make_string() = std::move(text);
  }
  return values;
}

std::vector<int32_t> pop_ids(netbuf& packet) {
  std::vector<int32_t> ids;
  const unsigned int count = pop_count(packet);
  for (unsigned int i = 0; i < count; ++i) {
    int id = 0;
    vexa_packet<int>::pop(packet, id);
    ids.push_back(id);
  }
  return ids;
}

// Entries go into table as they are read, so that a table cut short keeps
// the entries before the cut.
void pop_table(netbuf& packet, std::map<int32_t, monitor_entry>& table) {
  const unsigned int count = pop_count(packet);
  for (unsigned int i = 0; i < count; ++i) {
    monitor_entry entry;
    long value = 0;
    vexa_packet<long>::pop(packet, value);
    entry.bottom = value;
    vexa_packet<long>::pop(packet, value);
    entry.right = value;
    vexa_packet<long>::pop(packet, value);
    entry.left = value;
    vexa_packet<long>::pop(packet, value);
    entry.top = value;
    int key = 0;
    vexa_packet<int>::pop(packet, key);
    table.emplace(key, std::move(entry));
  }
}

std::vector<std::string> pop_names(netbuf& packet) {
  std::vector<std::string> names;
  const unsigned int count = pop_count(packet);
  for (unsigned int i = 0; i < count; ++i) {
    std::string name;
    vexa_packet<std::string>::pop(packet, name);
    names.push_back(std::move(name));
  }
  return names;
}

// The peer's coordinates are any 64-bit values; their difference wraps
// instead of overflowing.
long long extent(int64_t from, int64_t to) {
  return static_cast<long long>(static_cast<uint64_t>(to) - static_cast<uint64_t>(from));
}

}  // namespace

void apply_status(netbuf& packet, plugin_caps& caps, const plugin_abi::state_ref& node, std::atomic<bool>& stream_channel) {
  std::string name;
  vexa_packet<std::string>::pop(packet, name);
  const bool flag = pop_bool(packet);
  g_log.log_fmt_sb(" %1%=%2%", name, flag);

  if (name == "rfb_virtual") {
    stream_channel = true;
    return;
  }
  if (name == "admin_mode") {
    caps.can_handle_admin = flag;
    write_flag(node, "remote.can_handle_admin", flag);
    caps.is_admin = pop_bool(packet);
    caps.is_vista = pop_bool(packet);
    if (caps.can_handle_admin) {
      write_flag(node, "remote.is_admin", caps.is_admin);
      write_flag(node, "remote.is_vista", caps.is_vista);
    }
    return;
  }
  if (name == "desktop_driver") {
    caps.can_desktop_driver = flag;
    write_flag(node, "remote.can_desktop_driver", flag);
    plugin::state_set(node, "remote.desktop_driver.values", pop_driver_values(packet));
    return;
  }
  for (const plain_status& status : k_plain_statuses) {
    if (name == status.name) {
      caps.*status.field = flag;
      write_flag(node, status.state_path, flag);
      return;
    }
  }
  g_log.log_fmt_s("unknown status %1%", name);
}

void apply_monitors(netbuf& packet, plugin_caps& caps, const plugin_abi::state_ref& node) {
  const bool with_names = g_monitor_names.enabled();
  std::vector<int32_t> ids;
  std::map<int32_t, monitor_entry> table;
  {
    std::lock_guard<std::recursive_mutex> lock(caps.lock);
    caps.monitor_ids.clear();
    caps.monitors.clear();
    caps.monitor_ids = pop_ids(packet);
    ids = caps.monitor_ids;
    try {
      pop_table(packet, caps.monitors);
    } catch (const vexa::exception&) {
      // The peer's table is optional: what came before the break is kept.
    }
    table = caps.monitors;
    if (with_names) {
      try {
        const std::vector<std::string> names = pop_names(packet);
        if (!names.empty() && names.size() == ids.size()) {
          for (size_t i = 0; i < names.size(); ++i) {
            const auto key = static_cast<int32_t>(i);
            caps.monitors[key].name = names[i];
            if (auto found = table.find(key); found != table.end()) found->second.name = names[i];
          }
        }
      } catch (const vexa::exception&) {
        // A peer without the names sends none.
      }
    }
  }

  quorjson::element monitors;
  auto& list = monitors.make_array();
  for (size_t i = 0; i < ids.size(); ++i) {
    quorjson::element item;
    item["id"].make_string() = std::to_string(ids[i]);
    // The geometry belongs to the position in the list, not to the id.
    if (auto found = table.find(static_cast<int32_t>(i)); found != table.end()) {
      const monitor_entry& box = found->second;
      item["left"].make_number() = box.left;
      item["top"].make_number() = box.top;
      item["width"].make_number() = extent(box.left, box.right);
      item["height"].make_number() = extent(box.top, box.bottom);
      if (with_names) item["name"].make_string() = box.name;
    }
    list.push_back(std::move(item));
  }
  plugin::state_set(node, "monitors", monitors);
}

void apply_resolutions(netbuf& packet, const plugin_abi::state_ref& node) {
  quorjson::element resolutions;
  resolutions.pop(packet, false);
  plugin::state_set(node, "remote.resolutions", resolutions);
}

}  // namespace desktop::peer_status
