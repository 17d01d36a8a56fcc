// The settings the program declares for itself: the general settings, the
// customisations a product may preset, and the connect options.

#include "settings_schema_builtin.h"

#include <utility>
#include <vector>

namespace quor_lumvar::settings_schema_builtin {

namespace {

using choices = std::vector<std::pair<const char*, const char*>>;

// One declaration; null fields are left out of it.
struct declaration {
  const char* name;
  const char* type;
  const char* default_value;
  const char* order;
  const char* tag;
  const char* flag;
  const char* cmd_on;  // the event word of the one command-line binding
  choices values;
  const char* text;
  bool readonly = false;
  const char* style = nullptr;
};

void put(quorjson::element& target, const char* field, const char* value) {
  if (value) target[field].make_string() = value;
}

quorjson::element section_of(const std::vector<declaration>& declarations) {
  quorjson::element section;
  section.make_object();
  for (const declaration& d : declarations) {
    quorjson::element& item = section[d.name];
    item.make_object();
    put(item, "text", d.text);
    put(item, "type", d.type);
    put(item, "default", d.default_value);
    put(item, "order", d.order);
    put(item, "tag", d.tag);
    put(item, "flag", d.flag);
    put(item, "style", d.style);
    if (d.readonly) put(item, "readonly", "true");
    if (d.cmd_on) put(item["cmd"], "on", d.cmd_on);
    if (!d.values.empty()) {
      quorjson::element::array_type& values = item["values"].make_array();
      for (const auto& [id, text] : d.values) {
        quorjson::element choice;
        put(choice, "id", id);
        put(choice, "text", text);
        values.push_back(std::move(choice));
      }
    }
  }
  return section;
}

const char* const k_hide_offline = "2017-12-11 QUORLUMVAR-4856 hide offline computers";
const char* const k_toolbar = "2021-08-25 QUORLUMVAR-5837 preset toolbar position";
const char* const k_idle = "2020-10-21 QUORLUMVAR-5567 stop session on idle";

quorjson::element main_settings() {
  quorjson::element section = section_of({
      {"check_periodically_for_update", "number", "0", "1", "Updates", nullptr, nullptr,
       choices{{"0", "Every day"},
               {"1", "Every week"},
               {"2", "Every month"},
               {"3", "Never check for updates (not recommended)"}},
       "Download updates automatically, but let me choose whether to install them"},
      {"language", "text", "", "2", "Language", nullptr, "load", {}, "Choose language"},
      {"default_dashboard_screen", "number", "0", "10", "Dashboard", nullptr, nullptr,
       choices{{"0", "Sessions"}, {"1", "Computers"}}, "Choose default tab on dashboard"},
      {"show_new_session_invite_dialog", "boolean", "false", "11", "Dashboard", nullptr, nullptr, {},
       "Show session invitation window as session is started"},
      {"welcome_tutorial_enable", "boolean", "false", "12", "Dashboard", nullptr, nullptr, {},
       "Show welcome tutorial on startup"},
      {"hide_offline_computers", "boolean", "false", "13", "Dashboard", k_hide_offline, nullptr, {},
       "Hide offline computers"},
      {"join_session_autoclose", "boolean", "false", "13", "Dashboard", nullptr, nullptr, {},
       "Close join session window once session is ended"},
      {"toolbar_position", "text", "top", "18", "Session", k_toolbar, "connect",
       choices{{"top", "Top"}, {"right", "Right"}, {"left", "Left"}}, "Position of the toolbar while in a session"},
      {"session_idle_timeout", "number", "0", "19", "Session", k_idle, "connect", {},
       "Inactivity time in minutes before session is ended (0 is unlimited)"},
      {"session_idle_dialog", "number", "60", "20", "Session", k_idle, "connect", {},
       "Duration in seconds of inactivity warning before session is ended (0 will not show the warning)"},
  });
  // The languages are not known here: two plain texts stand in for them
  // until the start-up writes the translation engine's list.
  quorjson::element::array_type& languages = section["language.values"].make_array();
  languages.resize(2);
  languages[0].make_string();
  languages[1].make_string() = "en";
  return section;
}

// Every customisation is a read-only switch that the command line's
// "load" event can preset.
declaration customization(const char* name, const char* order, const char* tag, const char* flag,
                          const char* text, const char* default_value = "false") {
  return {name, "boolean", default_value, order, tag, flag, "load", {}, text, true};
}

quorjson::element customization_settings() {
  declaration resolve = customization("connect_computer_resolve", "4", "Dashboard",
                                      "2022-01-21 QUORLUMVAR-5950 customize connect computer name",
                                      "Title text shown when connecting to a remote computer", "0");
  resolve.type = "number";
  resolve.values = {{"0", "Default (inherited from server)"},
                    {"2", "Alias"},
                    {"3", "Computer name"},
                    {"1", "No name (\"Remote Computer\")"}};
  return section_of({
      customization("disable_dashboard", "1", "Dashboard", nullptr, "Disable dashboard view"),
      customization("disable_sessions", "2", "Dashboard", nullptr, "Remove sessions tab in dashboard view"),
      customization("disable_computers", "3", "Dashboard", nullptr, "Remove computers tab in dashboard view"),
      resolve,
      customization("disable_save_computer_access_password", "5", "Dashboard",
                    "2018-03-21 QUORLUMVAR-4958 prohibit saving computer access password",
                    "Prohibit saving computer access password"),
      customization("disable_set_unattended_access", "6", "Dashboard",
                    "2018-06-29 QUORLUMVAR-5071 add support for unattended access",
                    "Disable set unattended access menu"),
      customization("disable_join", "7", "Dashboard", "2018-07-30 QUORLUMVAR-5094 disable join menu item",
                    "Disable join session menu option"),
      customization("open_resolution_dialog", "8", "Open Resolution Dialog",
                    "2022-10-24 QUORLUMVAR-6145 change remote resolution v4", "Open Resolution Dialog"),
      customization("disable_remember_me_in_login", "10", "Login GUI", nullptr,
                    "Remove \"Remember me\" from the login screen"),
      customization("disable_forgot_password", "11", "Login GUI", nullptr, "Remove \"Forgot Password\""),
      customization("disable_signup", "12", "Login GUI", nullptr, "Remove \"Sign Up Now\""),
      customization("disable_grid_selector", "13", "Login GUI", nullptr, "Remove server selection"),
      customization("disable_invite_operator", "20", "Invitation", nullptr, "Disable invite operator functionality"),
      customization("disable_session_invitations_via_email", "21", "Invitation", nullptr,
                    "Disable session invitations via Email"),
      customization("disable_copy_session_invite_link_to_clipboard", "22", "Invitation", nullptr,
                    "Disable ability to copy session invite URL to clipboard"),
      customization("disable_session_edit_dialog", "30", "Session Information", nullptr,
                    "Disable access to Edit dialog for session information"),
      customization("disable_session_transfer", "40", "Session", nullptr, "Disable session transfer functionality"),
      customization("show_chat_in_readonly_mode", "41", "Session",
                    "2018-01-29 QUORLUMVAR-4393 use chat in readonly mode", "Show chat in read-only mode"),
      customization("ask_for_recording_consent", "50", "Session Recording", nullptr,
                    "Ask remote user for consent to allow session recording"),
      customization("disable_reboot_options", "51", "Session Recording", nullptr, "Disable reboot options"),
      customization("hide_recording", "52", "Session Recording",
                    "2021-09-16 QUORLUMVAR-5858 disable session recording", "Hide recording button"),
      customization("disable_port_forward", "60", "Port Forwarding", nullptr, "Remove tcp tunnel menu items"),
      customization("preselect_allow_remote_desktop_control", "70", "Client Side", nullptr,
                    "Preselect \"Allow remote desktop control\" on join screen", "true"),
      customization("use_support_session_flow", "71", "Client Side", nullptr,
                    "Display all session information while waiting for client to join a session", "true"),
  });
}

// Connect options have no order of their own: the schema numbers them.
declaration option(const char* name, const char* type, const char* default_value, const char* text) {
  return {name, type, default_value, nullptr, nullptr, nullptr, nullptr, {}, text};
}

quorjson::element connect_options() {
  declaration password = option("http_proxy_password", "text", nullptr, "HTTP Proxy password.");
  password.style = "password";
  return section_of({
      option("boost", "text", nullptr, "Boost specific transport. Value is list of transports separated by ' ,;'."),
      option("connect", "text", nullptr, "Destination address in form of \"host[:port[,port2[,port3]]]\"."),
      option("connect_timeout", "number", "0", "Connect timeout."),
      option("force", "text", nullptr,
             "Force specific transport. Value is list of transports separated by ' ,;'. Note: make sure transport "
             "exists."),
      option("http", "exists", nullptr, "Use HTTP connections. If set port 80 will be used."),
      option("http_proxy", "text", nullptr, "HTTP Proxy server address in form of \"host:[port]\"."),
      option("http_proxy_pac", "text", nullptr, "HTTP Proxy pac."),
      password,
      option("http_proxy_ssl", "text", nullptr, "HTTPS Proxy server address in form of \"host:[port]\"."),
      option("http_proxy_user", "text", nullptr, "HTTP Proxy username."),
      option("https", "exists", nullptr, "Use HTTPS connections. If set port 443 will be used."),
      option("httpt_port", "text", "7615,443,80", "Direct port to be used."),
      option("lb", "text", nullptr, "Use specific server."),
      option("mtu", "number", "0", "Try to send packets of this size."),
      option("nodirect", "exists", nullptr, "Don't use direct connection."),
      option("nooldhttp", "exists", nullptr, "Disable web sockets httpt transports."),
      option("retry", "number", "0", "Number of retries between reconnects."),
      option("retry_interval", "number", "0", "Retry interval between reconnects."),
  });
}

}  // namespace

quorjson::element sections(const std::string& plugin) {
  quorjson::element result;
  result["settings"].make_object();
  result["features"].make_object();
  result["connect_options"].make_object();
  if (plugin == "main") result["settings"] = main_settings();
  if (plugin == "customization") result["settings"] = customization_settings();
  if (plugin == "connect") result["connect_options"] = connect_options();
  return result;
}

}  // namespace quor_lumvar::settings_schema_builtin
