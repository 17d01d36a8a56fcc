#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "common/channels/peer_tls.h"
#include "common/session/connect_mux.h"
#include "common/session/control_rpc.h"
#include "common/session/session.h"
#include "common/texts/lang_description.h"
#include "flags/item.h"
#include "vexa-ssl/rpt_mbedtls.h"

namespace quor_lumvar {

namespace {

const flag::item g_print_ping_times("2021-11-16 QUORLUMVAR-5914 print ping times", true);

constexpr int64_t k_ping_period_ms = 30000;
constexpr int64_t k_check_period_ms = 20000;

void cancel_and_clear(int64_t& task) {
  const int64_t id = std::exchange(task, 0);
  try {
    vexa::cancel_task(id);
  } catch (...) {
  }
}

// The material of the connection's keys that this side needs; empty texts
// when the relay gave none (as in strict mode).
void read_c2c_material(vexa::rptSRMux& mux, bool desk, std::string& certificate, std::string& key) {
  try {
    mux.get_c2c_ssl_keys(desk ? &key : nullptr, &certificate);
  } catch (const vexa::exception&) {
    certificate.clear();
    key.clear();
  }
}

}  // namespace

void session::establish_mux_channels(bool posting_results) {
  // Tells a desk's GUI the service address the relay announced.
  class quor_lumvar_srmux_sink : public vexa::rptSRMuxSink {
  public:
    explicit quor_lumvar_srmux_sink(vexa::object<session> owner) : owner_(std::move(owner)) {}
    void service_address(const std::string& address, const std::string& second, int&) override {
      session& s = *owner_;
      if (s.m_session_type != SESSION_DESK) return;
      try {
        s.callback().cb_service_address(address, second);
      } catch (...) {
      }
      try {
        s.callback().cb_service_seen(address);
      } catch (...) {
      }
    }

  private:
    const vexa::object<session> owner_;
  };

  const vexa::errlog log("quorlumvar", true, &m_log_name);
  log.log_fmt("establish_mux_channels");
  m_config->set("connection.to", "...");

  const vexa::object<session> self(this);
  connect_mux record(m_log_name, m_config, m_transport_memory, m_session_type == SESSION_DESK && !posting_results,
                     vexa::refc_obj<vexa::rptSRMuxSink>(new quor_lumvar_srmux_sink(self)),
                     vexa::object<vexa::rpcWrapperSink>(static_cast<vexa::rpcWrapperSink*>(this)));
  std::string error_text;
  bool failed = true;
  vexa::object<vexa::rptSRMux> mux;
  try {
    record.connect();
    mux = record.mux();
    std::string certificate;
    std::string key;
    read_c2c_material(*mux, m_session_type == SESSION_DESK, certificate, key);
    try {
      callback().cb_connected();
    } catch (...) {
    }
    const vexa::object<vexa::SRDownloader> downloads =
        mux->create_downloader(vexa::object<vexa::SRDownloaderSink>(static_cast<downloader*>(this)));
    const vexa::object<vexa::rptMsg> msg(new vexa::rptMsg(vexa::object<vexa::rptMsgSink>(
        static_cast<vexa::rptMsgSink*>(this))));
    msg->start(mux->get_msg_transport(vexa::object<rptTransportSink>(msg.get())));
    const vexa::object<quor::control_rpc> rpc = quor::get_control_rpc(mux);
    {
      vexa::rec_lock lock(m_lock);
      m_control_rpc = rpc;
      m_msg = msg;
      m_downloader = downloads;
      m_mux = mux;
      m_c2c_certificate = std::move(certificate);
      m_c2c_key = std::move(key);
      cancel_and_clear(m_check_task);
      cancel_and_clear(m_ping_task);
      cancel_and_clear(m_restart_timer);
      if (!posting_results) {
        vexa::schedule_task_executor(&m_ping_task, k_ping_period_ms, vexa::stt_every, vexa::executor(),
                                     vexa::runnable_of([self] {
                                       try {
                                         self->ping_call();
                                       } catch (...) {
                                       }
                                     }));
        vexa::schedule_task_executor(&m_check_task, k_check_period_ms, vexa::stt_every,
                                     get_executor(POOL_SESSION), vexa::runnable_of([self] {
                                       try {
                                         self->check_connection();
                                       } catch (...) {
                                       }
                                     }));
      }
    }
    log.log_fmt("done");
    if (g_print_ping_times.enabled()) {
      mux->post_rtt();
      post_rpc_rtt();
    }
    failed = false;
  } catch (const quor::control_rpc::exception& e) {
    {
      vexa::rec_lock lock(m_lock);
      m_keep_running = false;
    }
    connect_file_clear(true);
    error_text = get_lang_description(e, m_config->get("connect_params.original"), get_translator());
  } catch (const std::string& text) {
    error_text = text;
  } catch (const vexa::exception& e) {
    error_text = get_lang_description(e, true, m_config->get("connect_params.original"), get_translator());
  } catch (...) {
    error_text = "unknown error";
  }
  if (failed) {
    error_text = with_route(error_text, record.route(), get_translator());
    log.log_fmt("failed");
    throw error_text;
  }

  std::string server;
  try {
    server = published_server_name(mux->get_server());
  } catch (...) {
  }
  m_config->set("connection.to", server);
}

vexa::object<vexa::rptChannel> session::establish_session_channels(const vexa::object<vexa::rptChannelSink>& sink) {
  const vexa::errlog log("quorlumvar", true, &m_log_name);
  log.log_fmt("establish_session_channels");
  const bool desk = m_session_type == SESSION_DESK;
  vexa::object<vexa::rptChannel> channel;
  vexa::object<vexa::rptMBEDTLS> tls;
  vexa::object<vexa::rptSRMux> mux;
  std::string certificate;
  std::string key;
  try {
    channel = vexa::object<vexa::rptChannel>(new vexa::rptChannel(sink));
    // Without a multiplexer the session must connect again first, which a
    // repeat request brings about: looked at before the TLS, which needs
    // the material of the multiplexer's connect.
    try {
      vexa::rec_lock lock(m_lock);
      mux = m_mux;
      mux.get();
      certificate = m_c2c_certificate;
      key = m_c2c_key;
    } catch (const vexa::exception& e) {
      log.log_fmt_s("error in start2: %1%", e.description());
      throw vexa::repeat_connect();
    }
    tls = vexa::object<vexa::rptMBEDTLS>(new vexa::rptMBEDTLS(
        vexa::object<rptTransportSink>(channel.get()), peer_tls_context(certificate, key, desk), desk));
  } catch (const vexa::repeat_connect&) {
    throw;
  } catch (const vexa::exception& e) {
    log.log_fmt_s("%1%", e.description());
    throw;
  }
  try {
    tls->start(mux->get_session_transport(vexa::object<rptTransportSink>(tls.get())));
    channel->start(vexa::object<rptTransport>(tls.get()));
  } catch (const vexa::exception& e) {
    log.log_fmt_s("error in start2: %1%", e.description());
    throw vexa::repeat_connect();
  }
  return channel;
}

vexa::object<vexa::rptChannel> session::connection_factory::get_channel(
    const vexa::object<vexa::rptChannelSink>& sink) {
  session& s = *owner_;
  std::string error_text;
  try {
    return s.establish_session_channels(sink);
  } catch (const quor::control_rpc::exception& e) {
    s.connect_file_clear(true);
    error_text = get_lang_description(e, s.m_config->get("connect_params.original"), get_translator());
  } catch (const vexa::repeat_connect&) {
    throw;
  } catch (const vexa::exception& e) {
    error_text = get_lang_description(e, false, s.m_config->get("connect_params.original"), get_translator());
  } catch (const std::string& text) {
    error_text = text;
  }
  const vexa::errlog log("quorlumvar", true, &s.m_log_name);
  log.log_fmt_s("get_channel error: %1%", error_text);
  {
    vexa::rec_lock lock(s.m_lock);
    s.m_keep_running = false;
  }
  throw error_text;
}

}  // namespace quor_lumvar
