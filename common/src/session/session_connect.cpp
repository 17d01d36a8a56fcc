#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/system/sysquery.h"
#include "base/tasks/task.h"
#include "base/text/url.h"
#include "base/threads/time.h"
#include "common/config/build_info.h"
#include "common/session/control_rpc.h"
#include "common/session/notification.h"
#include "common/session/session.h"
#include "common/texts/lang_description.h"
#include "flags/item.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace quor_lumvar {

namespace {

const flag::item g_check_loaded_plugins("2018-09-10 QUORLUMVAR-5134 check loaded plugins also", true);
const flag::item g_delay_nifs("2018-12-06 QUORLUMVAR-5206 delay sending network interfaces", true);
const flag::item g_print_ping_times("2021-11-16 QUORLUMVAR-5914 print ping times", true);

// The code of the reliable channel's own control sub-channel, and the one
// the session's data travels with.
constexpr int32_t k_safe_control_channel = -2;
constexpr int32_t k_session_data_channel = -1;

template <class T>
vexa::object<T> copy_under(vexa::rec_mutex& mutex, const vexa::object<T>& member) {
  vexa::rec_lock lock(mutex);
  return member;
}

// How a run ended short of success without a text for the GUI.
struct run_ended {};

}  // namespace

void session::connect_to_server(int) {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  log.log_fmt("connect_to_server");
  bool keep_running = false;
  {
    vexa::rec_lock lock(m_lock);
    m_connect_running = false;
    keep_running = m_keep_running;
  }
  // A reconnect is scheduled with a delay when the link breaks; a stop that
  // came meanwhile (the peer ended the session, whose end broke the link)
  // has cleared the session's channel, and connecting now would start the
  // stopped session afresh.
  if (!keep_running) {
    log.log_fmt("session stopped, not connecting");
    end_unconnected();
    return;
  }
  const bool client = m_session_type == SESSION_CLIENT;
  const vexa::object<vexa::rptSafeChannel> existing = copy_under(m_lock, m_safe_channel);
  const bool resume = !m_config->get("session_params.sid_string").empty();
  // The new channel of a first connect; still set at the end of the run
  // when the run did not hand it to the session.
  vexa::object<vexa::rptSafeChannel> fresh;
  bool erase_reconnect_params = false;
  if (existing) {
    log.log_fmt("reconnecting");
  } else {
    const vexa::object<vexa::rptSafeChannel> created(new vexa::rptSafeChannel(
        client, k_safe_control_channel, vexa::object<vexa::rptSafeChannelSink>(static_cast<vexa::rptSafeChannelSink*>(this))));
    if (!m_config->get("session_params.resume_session_string").empty()) {
      created->secret_reveal(false);
    } else {
      created->secret_set(m_config->get_map("reconnect_params"));
      erase_reconnect_params = true;
      if (client && !m_config->get("session_params.attach_session").empty()) created->secret_reveal(true);
    }
    fresh = created;
    vexa::rec_lock lock(m_lock);
    m_tele_enabled = true;
  }
  const int64_t started_ms = vexa::relative_time();

  std::string error_text;
  bool ended = false;
  for (bool repeat = true; repeat;) {
    repeat = false;
    try {
      brake_sink(false);
      log.log_fmt("trying to connect");
      try {
        callback().cb_connecting();
      } catch (...) {
      }
      establish_mux_channels(false);
      if (!existing) cb_before_connect(0);
      if (client) {
        rpc_resolve_session(existing ? existing : fresh);
      } else {
        try {
          control_rpc_ref()->desk_hello();
        } catch (...) {
        }
        if (!rpc_login()) {
          try {
            clear_callback().cb_canceled();
          } catch (...) {
          }
          throw run_ended();
        }
        rpc_request_code();
      }
      m_plugins.reconnected();

      log.log_fmt("opening session channel");
      try {
        control_rpc_ref()->open_session_channel();
      } catch (...) {
      }
      try {
        control_rpc_ref()->language(get_translator().language());
      } catch (...) {
      }

      std::vector<plugin_description>& descriptions = m_plugins.descriptions();
      if (descriptions.empty()) {
        log.log_fmt("getting plugins");
        cb_query_plugins(descriptions);
        std::map<std::string, std::map<std::string, std::string>> features;
        {
          vexa::rec_lock lock(m_lock);
          features = m_plugin_features;
        }
        std::set<std::string> unknown;
        for (const auto& [name, feature_map] : features) {
          const bool loaded = g_check_loaded_plugins.enabled() && m_plugins.plugin_is_loaded(name);
          bool known = false;
          for (const plugin_description& description : descriptions) {
            const auto found = description.find("name");
            if (found != description.end() && found->second == name) known = true;
          }
          if (known || loaded) continue;
          vexa::fmt line("unknown features for plugin %1% %2%");
          line.add(name);
          line.add(vexa::cgi_get_param(feature_map, vexa::urlencode_strict));
          log.log(line.str());
          unknown.insert(name);
        }
        if (!unknown.empty()) {
          try {
            control_rpc_ref()->report_features(unknown);
          } catch (...) {
          }
        }
      }

      if (fresh) {
        const std::string code = m_config->get("session_params.code");
        if (!code.empty() && m_notification) {
          m_notification->progress(1, static_cast<uint64_t>(std::atoll(code.c_str())));
          if (m_notification->is_open()) m_notification->write({{"code", code}, {"status", "connecting"}});
        }
        fresh->start(vexa::object<vexa::rptChannelFactory>(m_connection_factory.get()), k_session_data_channel,
                     netbuf::from_string(std::string("version ") + lumvar_version()));
        vexa::rec_lock lock(m_lock);
        m_safe_channel = fresh;
        fresh = vexa::object<vexa::rptSafeChannel>();
      } else {
        existing->reconnect();
      }
      if (erase_reconnect_params) {
        m_config->erase_value("reconnect_params");
        if (client) m_config->erase_value("session_params.attach_session");
      }
    } catch (const run_ended&) {
      ended = true;
    } catch (const vexa::repeat_connect&) {
      log.log_fmt("repeating");
      m_transport_memory.clear();
      vexa::object<vexa::rptSRMux> old;
      {
        vexa::rec_lock lock(m_lock);
        old = m_mux;
        m_mux = vexa::object<vexa::rptSRMux>();
      }
      try {
        old->disconnect();
      } catch (...) {
      }
      repeat = true;
    } catch (const quor::control_rpc::exception& e) {
      log.log_fmt_s("got exception %1%", std::to_string(e.code) + " " + e.text);
      const bool pause = e.code == quor::control_rpc::E_PAUSE_SESSION;
      if (pause) {
        log.log_fmt("pausing session");
        m_config->erase_value("connect_params");
        connect_file_clear(true);
      }
      if (pause || (client && e.code == quor::control_rpc::E_CONCURRENT) ||
          (resume && e.code == quor::control_rpc::E_NO_SESSION)) {
        brake_sink(true);
        schedule_handle_command("close_connection_cc");
        ended = true;
      } else {
        error_text = get_lang_description(e, m_config->get("connect_params.original"), get_translator());
      }
    } catch (const vexa::error_connect& e) {
      // Before the base exception it derives from: the user sees its text.
      error_text = e.text();
    } catch (const vexa::exception& e) {
      error_text = get_lang_description(e, false, m_config->get("connect_params.original"), get_translator());
    } catch (const std::string& text) {
      error_text = text;
    } catch (...) {
      // An exception of a kind nobody throws on purpose: the run fails
      // like any other, the process goes on.
      log.log_fmt("unknown error");
      error_text = "unknown error";
    }
  }

  if (!ended && error_text.empty()) {
    connect_succeeded();
  } else if (!error_text.empty()) {
    connect_failed(error_text, resume, fresh);
  }

  if (g_print_ping_times.enabled()) {
    try {
      {
        vexa::rec_lock lock(m_lock);
        m_connect_time_sum += vexa::relative_time() - started_ms;
        ++m_connect_count;
      }
      flush_tele();
    } catch (...) {
    }
  }
  if (fresh) {
    try {
      fresh->stop(1, false);
    } catch (...) {
    }
  }
}

void session::end_unconnected() {
  // A session stopped before its first connect has no channel whose
  // "stopped" status would end it: it ends here as if that status came.
  // One stopped while its link was down (the stop's word to the server
  // went nowhere, and this reconnect would have carried the session on)
  // ends through its channel's stop. One whose end already ran (its
  // callback is cleared) is left alone.
  bool callback_set = false;
  vexa::object<vexa::rptSafeChannel> channel;
  {
    vexa::rec_lock lock(m_lock);
    callback_set = m_callback_set;
    channel = m_safe_channel;
  }
  if (!callback_set) return;
  if (!channel) {
    channel_status("stopped");
    return;
  }
  channel->stop(0, false);
}

void session::connect_succeeded() {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  const std::string session_message = m_config->get("options.session-message");
  if (m_send_session_message && !session_message.empty()) {
    log.log_fmt_s("Sending session message %1%", session_message);
    try {
      const vexa::object<vexa::rptMsg> msg = copy_under(m_lock, m_msg);
      netbuf side;
      vexa_packet<std::string>::push(side, std::string(m_session_type == SESSION_DESK ? "desk" : "client"));
      msg->send("software_type", side);
      std::map<std::string, std::string> pairs = vexa::cgi_parse_param(session_message, '&', '=');
      pairs["actionType"] = "cmd";
      netbuf message;
      vexa_packet<std::string>::push(message, std::string("session_message"));
      vexa::push_string_map(message, pairs);
      msg->send("message", message);
    } catch (...) {
    }
  }
  if (m_check_session_info) {
    log.log_fmt("checking session info");
    try {
      const std::map<std::string, std::string> info = control_rpc_ref()->session_info();
      const auto user = info.find("username");
      if (user != info.end()) m_config->set("session_params.username", user->second);
    } catch (...) {
    }
  }
  m_check_session_info = false;
  m_send_session_message = false;
  if (g_delay_nifs.enabled()) {
    try {
      bool send = false;
      {
        vexa::rec_lock lock(m_lock);
        send = m_send_nifs;
      }
      if (send) {
        control_rpc_ref()->network_interfaces(vexa::get_nifs(true));
        vexa::rec_lock lock(m_lock);
        m_send_nifs = false;
      }
    } catch (...) {
    }
  }
  try {
    vexa::start_member_call(get_executor(POOL_SESSION), vexa::object<session>(this), &session::post_running);
  } catch (...) {
  }
}

void session::connect_failed(const std::string& error_text, bool resume, vexa::object<vexa::rptSafeChannel>& fresh) {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  log.log_fmt_s("err: %1%", error_text);
  if (resume) {
    // Let go of the new channel without stopping it.
    fresh = vexa::object<vexa::rptSafeChannel>();
    channel_status("connect_failed");
    return;
  }
  // Keeps the multiplexer alive until the GUI has been told.
  const vexa::object<vexa::rptSRMux> keep = copy_under(m_lock, m_mux);
  brake_sink(true);
  try {
    schedule_handle_command("close_connection_cc");
  } catch (...) {
  }
  try {
    callback().cb_connect_error(error_text);
  } catch (...) {
  }
}

void session::connect_switch(const std::string& address) {
  m_config->set("connect_params.connect", address);
  m_config->set("connect_params.clear_storage", "true");
  try {
    copy_under(m_lock, m_mux)->disconnect();
  } catch (...) {
  }
}

}  // namespace quor_lumvar
