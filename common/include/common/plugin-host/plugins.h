#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_def.h"
#include "vexa-rpt/session-mux/plugin_downloader.h"

// The session's side of the plug-in host: what one session asks of the host
// and the host's answers. The host installs the factory of its per-session
// part at its start; a session refuses to start without a host.

namespace quor_lumvar {

class session;

// One plug-in as the server describes it; "name" names it.
using plugin_description = std::map<std::string, std::string>;

// The host's per-session part. Every operation may throw vexa::exception;
// the session's callers decide whether that matters.
class session_plugins_i {
public:
  virtual ~session_plugins_i() = default;

  // The session's side: the host binds its programs to it. Called again
  // when the session starts, with the side it starts as.
  virtual void init(bool client) = 0;
  // Queues the query of the server's plug-ins for the session and returns.
  virtual void query_server_plugins() = 0;
  virtual void reconnected() = 0;
  virtual void reconnecting_session() = 0;
  // The peer has connected: starts the plug-ins and installs their hooks.
  virtual void connected() = 0;
  virtual bool plugin_is_loaded(const std::string& name) = 0;
  // True when a plug-in handled the named message.
  virtual bool session_message(const std::string& name, netbuf& payload) = 0;
  // Data with a plug-in socket's function code, for the socket owning it.
  virtual void received_channel(int32_t code, const netbuf& data) = 0;
  virtual void plugins_handle_message(const std::string& text) = 0;
  // To the "desktop" plug-in; "fwd_cmd " texts name their target inside.
  virtual void forward_to_deskop(const std::string& text) = 0;
  virtual void forward_to_sysinfo(const std::string& packet) = 0;
  virtual void forward_to_sysinfo_init(const std::string& text) = 0;
  virtual void remote_call(const std::string& text) = 0;
  // Calls the plug-in callbacks registered under name, e.g. "chat.append".
  virtual void invoke_callback(const std::string& name, const netbuf& payload) = 0;
  // Removes every plug-in program of the session.
  virtual void clear() = 0;

  // A package download moved or ended (the downloader calls it with the
  // session's mutex held, so it only schedules work).
  virtual void plugins_prepare_download(const vexa::refc_obj<plugin_def>& definition) = 0;

protected:
  session_plugins_i() = default;
  session_plugins_i(const session_plugins_i&) = delete;
  session_plugins_i& operator=(const session_plugins_i&) = delete;
};

using session_plugins_factory = std::function<std::unique_ptr<session_plugins_i>(session&)>;

// Installed by the plug-in host's start, before any session starts; an
// empty factory uninstalls it.
void install_session_plugins_factory(session_plugins_factory factory);

// The per-session plug-in list: the plug-in descriptions of the session and
// the host's part that runs its plug-in programs. Every forward throws
// vexa::exception "plugins" before init.
class plugins {
public:
  plugins();
  ~plugins();
  plugins(const plugins&) = delete;
  plugins& operator=(const plugins&) = delete;

  // Binds the list to its session and side; the first call makes the
  // host's part. Throws "plugins" when no host is installed.
  void init(session& owner, bool client);

  // The descriptions the session's cb_query_plugins fills.
  std::vector<plugin_description>& descriptions() { return descriptions_; }

  void query_server_plugins();
  void reconnected();
  void reconnecting_session();
  void connected();
  bool plugin_is_loaded(const std::string& name);
  bool session_message(const std::string& name, netbuf& payload);
  void received_channel(int32_t code, const netbuf& data);
  void plugins_handle_message(const std::string& text);
  void forward_to_deskop(const std::string& text);
  void forward_to_sysinfo(const std::string& packet);
  void forward_to_sysinfo_init(const std::string& text);
  void remote_call(const std::string& text);
  void invoke_callback(const std::string& name, const netbuf& payload);
  void clear();

  void plugins_prepare_download(const vexa::refc_obj<plugin_def>& definition);

  // Logs the plug-in host's instance counters (nothing before the host
  // has started).
  static void dump_counters();

private:
  session_plugins_i& host();

  std::vector<plugin_description> descriptions_;
  std::unique_ptr<session_plugins_i> host_;
};

// The session's receiving end of plug-in package downloads over its
// "PLUGINS" channel: it starts and resumes downloads of definitions,
// collects their bytes in the definition, tells the session's plug-in list
// whenever a download moves or ends, and publishes the progress under
// "plugins_dl." in the session configuration. Its tables and the
// definitions' download fields are guarded by the session's mutex.
class downloader : public vexa::SRDownloaderSink {
public:
  explicit downloader(session* owner) : owner_(owner) {}

  // Starts or resumes the download of the definition's package
  // ("download_ticket", "size") over the session's current download
  // channel. Throws what the relay throws (a kept part larger than the
  // package: the next attempt starts at 0; a channel that is gone: the
  // next attempt resumes) or "start_download" without a channel.
  void start_download(const vexa::refc_obj<plugin_def>& definition);
  // Forgets a download and cancels it at the relay.
  void remove_download(const std::string& ticket);

  void download_packet(const std::string& ticket, const netbuf& data) override;
  void download_error(const std::string& ticket, const std::string& message) override;
  void download_cancelled(const std::string& ticket) override;
  void download_complete(const std::string& ticket) override;

private:
  struct running {
    int32_t number = 0;
    vexa::refc_obj<plugin_def> definition;
    int64_t size = 0;
    int64_t received = 0;
  };

  // Publishes the progress of one download (with full also its total and
  // names) and of all downloads.
  void notify(const std::string& ticket, bool full);
  // Under the session's mutex: the download's definition with its result
  // set, or none for an unknown ticket.
  vexa::refc_obj<plugin_def> end_download(const std::string& ticket, int32_t result);

  session* owner_;
  int32_t next_number_ = 1;
  int64_t total_size_ = 0;
  int64_t total_received_ = 0;
  std::map<std::string, running> running_;
  std::map<std::string, netbuf> partial_;
};

}  // namespace quor_lumvar
