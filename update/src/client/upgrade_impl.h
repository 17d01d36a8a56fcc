#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/queued_executor.h"
#include "update/client/upgrade_client.h"
#include "vexa-rpt/auto-transport/autotransport_api.h"
#include "vexa-rpt/relay-mux/download_protocols.h"

namespace vexa {

// One update run: the connection, its five download channels and the
// three stages (program, translations, plug-ins) in that order. Channel
// events arrive on the connection's threads; the stage steps that follow
// a finished download run on the run's own executor, one at a time.
class upgrade_impl final : public refc_obj_class,
                           public programsSink,
                           public programsListSink,
                           public plugins,
                           public plugins_list {
public:
  explicit upgrade_impl(refc_obj<i_upgrade_client> client);
  ~upgrade_impl() override;

  // Reports status 0 and posts the connection step.
  void begin();

private:
  struct download_item : refc_obj_class {
    netbuf data;
    uint64_t expected = 0;
  };
  struct plugin_download : download_item {
    download_map entry;
    bool done = false;
    std::string file_name;
    std::string uniq;
  };
  // The stage that waits on a channel, so that losing the channel ends
  // the run instead of leaving it waiting.
  enum class waiting { nothing, program, translations, plugins };

  // Connection and dispatch.
  void connect();
  void post(std::function<void()> step);
  bool send(const std::atomic<int64_t>& channel, const netbuf& packet);
  void stop(const std::string& reason);
  void ending();
  void report_status(int code, const std::string& argument);
  void report_progress(int group, uint64_t expected, uint64_t received);
  void on_received(int64_t channel, netbuf data);
  void on_channel_error(int64_t channel, const std::string& text);

  static void received_cb(void* user, int64_t channel, void* handle);
  static void broken_cb(void* user);
  static void channel_closed_cb(void* user, int64_t channel);
  static void channel_error_cb(void* user, int64_t channel, const char* text);

  // Stages.
  void send_program_request(download_map query);
  void program_done();
  bool read_program(netbuf& program);
  void stage_translations();
  void stage_plugins(const netbuf& package);
  void next_plugin();
  void plugin_done(const refc_obj<plugin_download>& item);

  // Channel events.
  void error(const std::string& id, const std::string& message) override;
  void done(const std::string& id) override;
  void start(const std::string& id, const std::string& text, uint64_t total_size, const std::string& text2,
             uint64_t number2) override;
  void data(const std::string& id, const netbuf& data) override;
  void cancelled(const std::string& id) override;
  void list(const download_maps& programs) override;
  void boot_none() override;
  void translations(const netbuf& data) override;
  void translation_start(uint64_t id, uint64_t total_size);
  void translation_data(uint64_t id, const netbuf& data);
  void translation_done(uint64_t id);
  void translation_error(uint64_t id, const std::string& message);
  void complete(uint64_t id) override;
  void error(uint64_t id, const std::string& message) override;
  void pkt(uint64_t id, const netbuf& data) override;
  void list_reply(const download_maps& entries) override;

  refc_obj<plugin_download> plugin_item(uint64_t id);
  // Adds bytes to what a download holds, or stops the run with reason when
  // they would take it over cap.
  bool append_capped(netbuf& held, const netbuf& bytes, uint64_t cap, const char* reason);

  // The translations events: their error has the plug-in error's
  // signature, so they come through a receiver of their own.
  class translation_events final : public vexa::translations {
  public:
    explicit translation_events(upgrade_impl& run) : run_(run) {}
    void start(uint64_t id, uint64_t total_size) override { run_.translation_start(id, total_size); }
    void data(uint64_t id, const netbuf& data) override { run_.translation_data(id, data); }
    void done(uint64_t id) override { run_.translation_done(id); }
    void error(uint64_t id, const std::string& message) override { run_.translation_error(id, message); }

  private:
    upgrade_impl& run_;
  };
  translation_events translation_events_{*this};

  autotransport* connection_ = nullptr;
  std::atomic<int64_t> programs_channel_{-1};
  std::atomic<int64_t> programs_list_channel_{-1};
  std::atomic<int64_t> plugins2_channel_{-1};
  std::atomic<int64_t> plugins_list_channel_{-1};
  std::atomic<int64_t> translations_channel_{-1};
  queued_executor executor_;
  bool signed_ = false;
  std::string target_;
  std::atomic<bool> ended_{false};
  std::atomic<waiting> waiting_{waiting::nothing};
  // The run holds itself until it has ended.
  refc_obj<upgrade_impl> self_;
  refc_obj<i_upgrade_client> client_;

  std::mutex items_mutex_;
  std::map<uint64_t, refc_obj<download_item>> translation_items_;
  std::atomic<int32_t> next_id_{1};
  std::atomic<int32_t> translations_received_{0};
  uint64_t translations_expected_ = 0;
  netbuf program_;
  uint64_t program_expected_ = 0;
  std::map<uint64_t, refc_obj<plugin_download>> plugin_items_;
  std::vector<uint64_t> pending_plugins_;
  std::atomic<int32_t> plugins_received_{0};
  std::atomic<int32_t> plugins_expected_{0};
};

}  // namespace vexa
