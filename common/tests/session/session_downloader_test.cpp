// The session's receiving end of plug-in package downloads: resumes after a
// broken connection, the progress it publishes under "plugins_dl." and what
// it tells the plug-in list.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpt_transport.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugins.h"
#include "peer_link.h"
#include "vexa-rpt/session-mux/plugin_downloader.h"

namespace {

using definition_ref = vexa::refc_obj<quor_lumvar::plugin_def>;

// The relay's side of the download channel: it keeps the offset of every
// "download" command, and may answer one at once.
class offsets_transport final : public rptTransport {
public:
  void send(const netbuf& message) override {
    netbuf fields(message);
    std::string command;
    std::string name;
    vexa_packet<std::string>::pop(fields, command);
    vexa_packet<std::string>::pop(fields, name);
    if (command.rfind("download", 0) != 0) return;
    unsigned long offset = 0;
    vexa_packet<unsigned long>::pop(fields, offset);
    offsets.push_back(name + "@" + std::to_string(offset));
    if (on_download) on_download(name);
  }
  void disconnect() override {}
  void set_sink(const vexa::object<rptTransportSink>&) override {}
  void no_delay() override {}
  int64_t last_received() override { return 0; }
  void ioctl(const std::string&, std::string&) override {}

  std::vector<std::string> offsets;
  std::function<void(const std::string& name)> on_download;
};

// A "pkt" message of the relay, as the channel delivers it.
netbuf packet_message(const std::string& name, const std::string& bytes) {
  netbuf message;
  vexa_packet<netbuf>::push(message, netbuf::from_string(bytes));
  vexa_packet<std::string>::push(message, name);
  vexa_packet<std::string>::push(message, std::string("pkt"));
  return message;
}

netbuf complete_message(const std::string& name) {
  netbuf message;
  vexa_packet<std::string>::push(message, name);
  vexa_packet<std::string>::push(message, std::string("complete"));
  return message;
}

class downloader_test : public ::testing::Test {
protected:
  downloader_test() : session_(quor_lumvar::session::SESSION_DESK, "downloads_" + std::to_string(++count_)) {
    relay_->init(vexa::object<vexa::SRDownloaderSink>(static_cast<quor_lumvar::downloader*>(session_.session.get())),
                 vexa::object<rptTransport>(transport_));
    session_.session->m_downloader = relay_;
  }
  ~downloader_test() override { session_.session->m_downloader = {}; }

  quor_lumvar::downloader& downloads() { return *session_.session.get(); }

  static definition_ref definition(const std::string& name, int size) {
    return definition_ref(new quor_lumvar::plugin_def(quor_lumvar::plugin_def::definition{
        {"name", name}, {"version", "1.0"}, {"download_ticket", name + ".ticket"}, {"size", std::to_string(size)}}));
  }

  std::map<std::string, std::string> progress(const std::string& key) {
    return session_.config->get_map("plugins_dl." + key);
  }

  static inline int count_ = 0;
  peer_link::test_session session_;
  offsets_transport* transport_ = new offsets_transport;
  vexa::object<vexa::SRDownloader> relay_{new vexa::SRDownloader};
};

using progress_map = std::map<std::string, std::string>;

TEST_F(downloader_test, a_broken_connection_keeps_the_bytes_and_the_next_start_asks_only_for_the_rest) {
  const definition_ref first = definition("first", 1000);
  const definition_ref second = definition("second", 3000);
  downloads().start_download(first);
  downloads().download_packet("first.ticket", netbuf::from_string(std::string(400, 'a')));
  EXPECT_EQ(progress("1"), (progress_map{{"current", "400"}})) << "between full updates only the bytes";
  downloads().download_error("first.ticket", "Connection broken");
  EXPECT_EQ(first->m_download_result, quor_lumvar::plugin_def::download_failed);
  EXPECT_EQ(first->m_download_error, "Connection broken");
  EXPECT_EQ(progress("1"), progress_map{});
  EXPECT_EQ(progress("all"), (progress_map{{"current", "0"}}));

  downloads().start_download(first);
  downloads().start_download(second);
  EXPECT_EQ(first->m_download.size(), 400u) << "the kept bytes are the definition's again";
  EXPECT_EQ(progress("2"), (progress_map{{"current", "400"}, {"total", "1000"}, {"full_name", "first_1_0"},
                                         {"name", "first"}}));
  EXPECT_EQ(progress("all"), (progress_map{{"current", "400"}, {"total", "4000"}}));

  downloads().download_packet("first.ticket", netbuf::from_string(std::string(600, 'b')));
  downloads().download_complete("first.ticket");
  EXPECT_EQ(first->m_download_result, quor_lumvar::plugin_def::download_complete);
  EXPECT_EQ(first->m_download.to_string(), std::string(400, 'a') + std::string(600, 'b'));
  EXPECT_EQ(progress("2"), progress_map{});
  EXPECT_EQ(progress("all"), (progress_map{{"current", "0"}}));
  EXPECT_EQ(transport_->offsets, (std::vector<std::string>{"first.ticket@0", "first.ticket@400", "second.ticket@0"}));
  // Every packet and every end told the plug-in list.
  EXPECT_EQ(session_.plugins->count("plugins_prepare_download first_1_0"), 4u);
}

TEST_F(downloader_test, only_a_broken_connection_keeps_the_bytes_for_a_resume) {
  const struct Case {
    const char* name;
    const char* message;
    unsigned long resumed_at;
  } cases[] = {
      {"connection broken", "Connection broken", 700},
      {"server's error", "no such file", 0},
      {"wrong size", "Incorrect file size", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport_->offsets.clear();
    const definition_ref plugin = definition(std::string("p_") + std::to_string(&c - cases), 1000);
    const std::string ticket = plugin->m_def["download_ticket"];
    downloads().start_download(plugin);
    downloads().download_packet(ticket, netbuf::from_string(std::string(700, 'x')));
    downloads().download_error(ticket, c.message);
    downloads().start_download(plugin);
    EXPECT_EQ(transport_->offsets.back(), ticket + "@" + std::to_string(c.resumed_at));
    downloads().download_cancelled(ticket);
    EXPECT_EQ(plugin->m_download_result, quor_lumvar::plugin_def::download_cancelled);
  }
}

TEST_F(downloader_test, a_start_the_relay_refuses_reaches_the_caller_and_the_next_starts_at_zero) {
  const definition_ref plugin = definition("shrunk", 1000);
  downloads().start_download(plugin);
  downloads().download_packet("shrunk.ticket", netbuf::from_string(std::string(700, 'x')));
  downloads().download_error("shrunk.ticket", "Connection broken");
  plugin->m_def["size"] = "500";
  EXPECT_THROW(downloads().start_download(plugin), vexa::exception);
  plugin->m_def["size"] = "1000";
  downloads().start_download(plugin);
  EXPECT_EQ(transport_->offsets, (std::vector<std::string>{"shrunk.ticket@0", "shrunk.ticket@0"}));
}

TEST_F(downloader_test, a_start_without_a_channel_keeps_the_bytes_for_the_next_one) {
  const definition_ref plugin = definition("waiting", 1000);
  downloads().start_download(plugin);
  downloads().download_packet("waiting.ticket", netbuf::from_string(std::string(300, 'x')));
  downloads().download_error("waiting.ticket", "Connection broken");
  session_.session->m_downloader = {};
  EXPECT_THROW(downloads().start_download(plugin), vexa::exception);
  session_.session->m_downloader = relay_;
  downloads().start_download(plugin);
  EXPECT_EQ(transport_->offsets, (std::vector<std::string>{"waiting.ticket@0", "waiting.ticket@300"}));
}

// The relay's first packets can come on the network thread before the
// request to resume returns: they belong to the download all the same, and
// the file is the kept bytes followed by the rest, nothing lost between.
TEST_F(downloader_test, packets_that_arrive_before_the_start_returns_are_kept_in_order) {
  const definition_ref plugin = definition("eager", 1000);
  downloads().start_download(plugin);
  downloads().download_packet("eager.ticket", netbuf::from_string(std::string(400, 'a')));
  downloads().download_error("eager.ticket", "Connection broken");
  transport_->on_download = [&](const std::string& name) { relay_->received(packet_message(name, std::string(250, 'b'))); };
  downloads().start_download(plugin);
  transport_->on_download = nullptr;
  relay_->received(packet_message("eager.ticket", std::string(350, 'c')));
  relay_->received(complete_message("eager.ticket"));
  EXPECT_EQ(plugin->m_download.to_string(), std::string(400, 'a') + std::string(250, 'b') + std::string(350, 'c'));
  EXPECT_EQ(plugin->m_download_result, quor_lumvar::plugin_def::download_complete) << "the relay counted all 600";
  EXPECT_EQ(progress("all"), (progress_map{{"current", "0"}}));
}

// Asking again for a ticket that is still downloading ends the first run as
// cancelled and counts the new one once.
TEST_F(downloader_test, a_second_start_of_a_running_download_replaces_it) {
  const definition_ref plugin = definition("twice", 1000);
  downloads().start_download(plugin);
  downloads().download_packet("twice.ticket", netbuf::from_string(std::string(100, 'a')));
  downloads().start_download(plugin);
  EXPECT_EQ(progress("all"), (progress_map{{"current", "0"}, {"total", "1000"}}));
  relay_->received(packet_message("twice.ticket", std::string(1000, 'b')));
  relay_->received(complete_message("twice.ticket"));
  EXPECT_EQ(plugin->m_download.to_string(), std::string(1000, 'b'));
  EXPECT_EQ(plugin->m_download_result, quor_lumvar::plugin_def::download_complete);
}

}  // namespace
