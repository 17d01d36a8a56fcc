#include "common/channels/chat_plugin.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/system/process.h"
#include "base/text/encoding.h"
#include "base/text/markup.h"
#include "base/text/text.h"
#include "base/threads/time.h"
#include "common/config/locations.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace quor_lumvar::chat {

const char k_client_label[] = "<b><font color=ff8040>Client<font color=000000> : </b>";
const char k_desk_label[] = "<b><font color=007cC3>Desk<font color=000000> : </b>";

namespace {

constexpr char k_client_plain[] = "Client ";
constexpr char k_desk_plain[] = "Desk ";
constexpr char k_bom[] = "\xEF\xBB\xBF";
constexpr char k_append_callback[] = "chat.append";
constexpr char k_transcript_file[] = "chat_transcript.txt";

std::atomic<int32_t> g_common_count{0};
std::atomic<int32_t> g_socket_count{0};
std::atomic<int32_t> g_session_count{0};
std::atomic<int32_t> g_options_count{0};

void strip_bom(std::string& text) {
  if (text.rfind(k_bom, 0) == 0) text.erase(0, 3);
}

std::string value(const line& l, const std::string& key) {
  const auto found = l.find(key);
  return found == l.end() ? std::string() : found->second;
}

const char* side_name(bool client) { return client ? "client" : "desk"; }

// Takes a leading side label off the text and sets the origin it names;
// then the line is remote when that origin is not this side.
void normalise(line& l, bool client) {
  std::string& text = l["text"];
  if (text.empty()) return;
  const struct {
    const char* label;
    const char* origin;
    bool plain;
  } labels[] = {{k_client_label, "client", false},
                {k_desk_label, "desk", false},
                {k_client_plain, "client", true},
                {k_desk_plain, "desk", true}};
  for (const auto& label : labels) {
    if (!vexa::starts_with_ignores_case(text, label.label)) continue;
    text.erase(0, std::strlen(label.label));
    l["origin"] = label.origin;
    if (label.plain) l["header"] = "false";
    break;
  }
  const std::string origin = value(l, "origin");
  if (value(l, "remote").empty() && !origin.empty()) l["remote"] = origin == side_name(client) ? "false" : "true";
}

std::string translated(const std::string& text, const std::map<std::string, std::string>& replacements) {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (host == nullptr) return text;
  std::string result = text;
  host->translate_replace(
      "chat", text.c_str(), xapi_in<std::map<std::string, std::string>>::local(), &replacements, nullptr,
      {[](void* user, void* value) { *static_cast<std::string*>(user) = netbuf(value, true).to_string(); }, &result});
  return result;
}

// Writes the file anew in the private folder, never through a link that
// someone put in its place.
void write_private_file(const std::string& path, const std::string& content) {
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw vexa::exception::function("open chat");
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      throw vexa::exception::function("open chat");
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw vexa::exception::function("open chat");
}

class chat_session;

// The GUI's commands under the session's "chat" node.
class options_state_callback final : public plugin::state_callback_proxy {
public:
  explicit options_state_callback(chat_session* owner);
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override;
  // The session is ending: no command reaches it any more.
  void drop_session();

private:
  ~options_state_callback() override { --g_options_count; }

  std::mutex mutex_;
  vexa_abi::refc_obj<plugin_abi::session_plugin_ifc> session_;  // mutex_
};

// The chat of one session.
class chat_session final : public plugin_abi::session_plugin_ifc, public plugin_abi::callback_ifc {
public:
  explicit chat_session(plugin_abi::session_program_ifc* program)
      : program_(program), client_(program->is_client()) {
    ++g_session_count;
    ++g_common_count;
  }

  // Both interfaces count on the one object.
  void add_ref() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // --- plugin_abi::session_plugin_ifc
  int32_t version() override { return 2; }
  void release_session() override;
  int32_t plugin_version() override {
    program_->connect_socket("chat", 2);
    return 0;
  }
  bool remote_version(int32_t) override { return true; }
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans* transport) override;
  void session_started() override {}

  // --- plugin_abi::callback_ifc: "chat.append"
  int32_t callback(const xapi_in<std::string>* name_table, const void* name, void* data) override {
    if (xapi_in<std::string>::str(name_table, name) != k_append_callback) return 0;
    netbuf packet(data, true);
    line l;
    vexa::pop_string_map(packet, l);
    append(l, true);
    return 0;
  }

  void start(const vexa_abi::refc_obj<options_state_callback>& commands) {
    commands_ = commands;
    const std::string name = k_append_callback;
    program_->callback_manage(xapi_in<std::string>::local(), &name, this, true);
  }

  void append(line l, bool send);
  // Bytes from the peer's chat.
  int32_t received(const netbuf& data) {
    line l = parse_line(data.to_string(), client_);
    l["text"] = escape_received(l["text"]);
    l["remote"] = "true";
    l["origin"] = side_name(!client_);
    append(l, false);
    return 0;
  }
  void socket_closed() {
    vexa_abi::refc_obj<plugin_abi::socket_trans> dropped;
    const std::unique_lock<std::shared_mutex> hold(sender_mutex_);
    std::swap(dropped, sender_);
  }
  std::string transcript();
  void open_transcript();
  bool client() const { return client_; }

private:
  ~chat_session() {
    --g_session_count;
    --g_common_count;
  }

  plugin_abi::state_ref chat_node() {
    const std::string name = "chat";
    return plugin_abi::state_ref(program_->state(xapi_in<std::string>::local(), &name));
  }
  void invoke(const std::string& name, netbuf& data) {
    program_->callback_invoke(xapi_in<std::string>::local(), &name, data.get_ptr());
  }

  std::atomic<int32_t> refs_{0};
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;
  const bool client_;
  std::shared_mutex sender_mutex_;
  vexa_abi::refc_obj<options_state_callback> commands_;
  vexa_abi::refc_obj<plugin_abi::socket_trans> sender_;  // sender_mutex_
};

// The receiving end of the chat socket.
class chat_socket final : public plugin_abi::socket_sink {
public:
  explicit chat_socket(chat_session* owner) : session_(owner) { ++g_socket_count; }
  void add_ref() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  int32_t version() override { return 1; }
  void stop() override { session_->socket_closed(); }
  void start() override {}
  void reserved() override {}
  int32_t received(void* buffer) override { return session_->received(netbuf(buffer, true)); }
  int32_t local_message(void*) override { return 0; }

private:
  ~chat_socket() { --g_socket_count; }

  std::atomic<int32_t> refs_{0};
  const vexa_abi::refc_obj<chat_session> session_;
};

options_state_callback::options_state_callback(chat_session* owner) : session_(owner) { ++g_options_count; }

void options_state_callback::drop_session() {
  vexa_abi::refc_obj<plugin_abi::session_plugin_ifc> dropped;
  const std::lock_guard<std::mutex> hold(mutex_);
  std::swap(dropped, session_);
}

quorjson::element options_state_callback::handle_callback(const std::string& name, const quorjson::element& argument) {
  vexa_abi::refc_obj<plugin_abi::session_plugin_ifc> held;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    held = session_;
  }
  if (!held) return {};
  chat_session& chat = static_cast<chat_session&>(*held.get());
  if (name == "send") {
    std::string text;
    const bool is_text = argument.c_string() != nullptr || argument.c_netbuf() != nullptr;
    if (!is_text || !quorjson::simplify(&argument, text)) {
      throw vexa::exception::function("handle_callback_ex");
    }
    chat.append(parse_line((chat.client() ? k_client_label : k_desk_label) + text, chat.client()), true);
  } else if (name == "append") {
    const auto* members = argument.c_object();
    if (members == nullptr) throw vexa::exception::function("handle_callback_ex");
    line l;
    for (const auto& [key, member] : *members) {
      std::string text;
      if (quorjson::simplify(&member, text)) l[key] = text;
    }
    chat.append(l, true);
  } else if (name == "transcript") {
    quorjson::element text;
    text.make_string() = chat.transcript();
    return text;
  } else if (name == "open") {
    chat.open_transcript();
  }
  return {};
}

void chat_session::release_session() {
  const std::string name = k_append_callback;
  program_->callback_manage(xapi_in<std::string>::local(), &name, this, false);
  vexa_abi::refc_obj<options_state_callback> commands = std::move(commands_);
  if (commands) {
    commands->state_callback_clear();
    commands->drop_session();
  }
  commands.reset();
  socket_closed();
  program_.reset();
}

plugin_abi::socket_sink* chat_session::create_socket(plugin_abi::socket_trans* transport) {
  vexa_abi::refc_obj<plugin_abi::socket_trans> older(transport);
  {
    const std::unique_lock<std::shared_mutex> hold(sender_mutex_);
    std::swap(older, sender_);
  }
  return new chat_socket(this);
}

void chat_session::append(line l, bool send) {
  strip_bom(l["text"]);
  if (l.count("chat_attach")) {
    l["remote"] = "true";
    normalise(l, client_);
  }
  if (value(l, "remote").empty()) l["remote"] = "false";
  if (value(l, "origin").empty()) l["origin"] = side_name(client_);
  const bool to_peer = send && value(l, "send") != "false";
  if (value(l, "translate") == "true") {
    l.erase("translate");
    std::map<std::string, std::string> replacements;
    for (const auto& [key, member] : l) {
      if (key != "send" && key != "text" && key != "timestamp" && key != "header") replacements[key] = member;
    }
    l["text"] = translated(l["text"], replacements);
  }
  const bool from_client = value(l, "origin") == "client";
  const std::string label = value(l, "header") == "simple" ? (from_client ? k_client_plain : k_desk_plain)
                                                           : (from_client ? k_client_label : k_desk_label);
  const std::string text_all = label + l["text"];

  quorjson::element stored;
  auto& members = stored.make_object();
  for (const auto& [key, member] : l) members[key].make_string() = member;
  members["timestamp"].make_number() = vexa::absolute_time_t();
  members["text_all"].make_netbuf() = netbuf::from_string(text_all);
  plugin::state_set(chat_node(), "lines[]", stored);

  if (to_peer) {
    vexa_abi::refc_obj<plugin_abi::socket_trans> sender;
    {
      const std::shared_lock<std::shared_mutex> hold(sender_mutex_);
      sender = sender_;
    }
    if (sender) {
      netbuf bytes = netbuf::from_string(k_bom + text_all);
      sender->send(bytes.get_ptr());
    }
  }

  netbuf recorded = netbuf::from_string(text_all);
  vexa_packet<std::string>::push(recorded, value(l, "origin"));
  vexa_packet<std::string>::push(recorded, "chat");
  vexa_packet<std::string>::push(recorded, "QuorLumvar");
  invoke("rec.data", recorded);
  if (l.count("chat_attach") == 0) {
    netbuf live = netbuf::from_string(text_all);
    invoke("chat.live", live);
  }
}

std::string chat_session::transcript() {
  const quorjson::element lines = chat_node().get("lines");
  const auto* items = lines.c_array();
  std::string text;
  if (items == nullptr) return text;
  for (const quorjson::element& item : *items) {
    std::string all;
    const quorjson::element* member = item.c_get("text_all");
    if (member == nullptr || !quorjson::simplify(member, all) || all.empty()) continue;
    long long seconds = 0;
    if (const quorjson::element* stamp = item.c_get("timestamp")) quorjson::simplify(stamp, seconds);
    text += "<cl/><br/><font size=\"89\" color=\"aaaaaa\">";
    text += xstd::as_string(xstd::unix_time{seconds}, xstd::tz_utc, xstd::tf_plain, nullptr);
    text += "<cl/> " + all;
  }
  return text;
}

void chat_session::open_transcript() {
  std::string text = transcript();
  vexa::replace_all(text, "<br/>", "\n");
  std::wstring wide;
  xstd::llvm_convert_utf8_to_w(text, wide);
  std::string plain;
  xstd::llvm_convert_w_to_utf8(vexa::quorhtml_as_guitext(wide), plain);
  const std::string path = get_loc_instance() + "/" + k_transcript_file;
  write_private_file(path, plain);
  vexa::generic_open(path);
}

}  // namespace

line parse_line(const std::string& input, bool client) {
  std::string text = input;
  strip_bom(text);
  vexa::replace_all(text, "\r\n", "<br/>");
  vexa::replace_all(text, "\n", "<br/>");
  vexa::replace_all(text, "<br>", "<br/>");
  line l{{"text", text}};
  normalise(l, client);
  return l;
}

std::string escape_received(const std::string& text) {
  std::string escaped = text;
  vexa::replace_all(escaped, "&", "&amp;");
  vexa::replace_all(escaped, "<", "&lt;");
  vexa::replace_all(escaped, ">", "&gt;");
  vexa::replace_all(escaped, "&lt;br/&gt;", "<br/>");
  return escaped;
}

plugin_abi::session_plugin_ifc* create_session(plugin_abi::session_program_ifc* program) {
  // The commands and the program's callback registry hold the session from
  // here; the caller's holder adds its own reference.
  auto* made = new chat_session(program);
  const vexa_abi::refc_obj<options_state_callback> commands(new options_state_callback(made));
  const std::string name = "chat";
  commands->m_node = plugin_abi::state_ref(program->state(xapi_in<std::string>::local(), &name));
  for (const char* command : {"send", "append", "transcript", "open"}) commands->state_callback_add(command);
  made->start(commands);
  return made;
}

void register_chat_plugin() {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (host == nullptr) throw vexa::exception::function("register_chat_plugin");
  host->register_counter("chat_common_count", &g_common_count);
  host->register_counter("chat_socket_count", &g_socket_count);
  host->register_counter("chat_session_count", &g_session_count);
  host->register_counter("chat_options_count", &g_options_count);
  host->register_plugin("chat", &create_session, nullptr);
}

}  // namespace quor_lumvar::chat
