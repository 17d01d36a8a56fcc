#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "filexfer/target_files.h"
#include "filexfer/wire.h"
#include "recording_questions.h"

// A receiving run for the steps that settle its destination and create
// its files: it answers their questions from a list and notes, as short
// texts, what it was told ("ack 20", "ack 20 @5" with an offset, "ack 4
// 'text'" with a stop text, "abort 4", "destination /x", "skip 7",
// "cancel remote"). Its current file lies in folder; translations are the
// source texts with a mark.
class fake_receiving_run : public ft_impl::receiving_run {
public:
  kind_type kind() override { return kind_value; }
  std::string state_id() override { return "run.id_3"; }
  ft::questions& asker() override { return questions; }
  void send_ack(int64_t reason, const netbuf& argument) override {
    notes.push_back("ack " + std::to_string(reason) + describe(reason, argument));
  }
  void handle_abort(int64_t reason, const netbuf&) override { notes.push_back("abort " + std::to_string(reason)); }
  uint64_t total_size() override { return total; }
  uint64_t progress() override { return done; }
  void publish_destination(const std::string& folder) override { notes.push_back("destination " + folder); }
  ft_impl::received_file& current() override { return file; }
  std::string relative_name() override { return relative; }
  void set_relative_name(const std::string& name) override {
    relative = name;
    file.target_path = folder + "/" + name;
  }
  std::unique_ptr<ft::file>& open_file() override { return held; }
  void set_part_file_created() override { part_file_created = true; }
  void skip_file(uint64_t size) override { notes.push_back("skip " + std::to_string(size)); }
  bool cancelled() override { return is_cancelled; }
  void cancel_run(bool remote) override {
    is_cancelled = true;
    notes.push_back(remote ? "cancel remote" : "cancel local");
  }
  bool peer_pre_shutdown() override { return pre_shutdown; }
  bool dialogs_on_peer() override { return on_peer; }
  vexa::tr_callback& translator() override { return marker; }

  kind_type kind_value = k_simple;
  uint64_t total = 0;
  uint64_t done = 0;
  recording_questions questions;
  std::vector<std::string> notes;
  std::string folder;
  std::string relative;
  ft_impl::received_file file;
  std::unique_ptr<ft::file> held;
  bool part_file_created = false;
  bool is_cancelled = false;
  bool pre_shutdown = false;
  bool on_peer = false;

private:
  class marking_translator : public vexa::tr_callback {
  public:
    std::string translate(const char*, const char* text) override { return std::string("T:") + text; }
    std::string language() override { return "xx"; }
  };

  marking_translator marker;

  static std::string describe(int64_t reason, netbuf argument) {
    if (argument.empty()) return "";
    if (reason == ft::wire::k_skip_file || reason == ft::wire::k_get_md5) {
      unsigned long long offset = 0;
      vexa_packet<unsigned long long>::pop(argument, offset);
      return " @" + std::to_string(offset);
    }
    std::string text;
    vexa_packet<std::string>::pop(argument, text);
    return " '" + text + "'";
  }
};
