#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/netbuf.h"
#include "base/packet.h"
#include "filexfer/target_files.h"
#include "filexfer/wire.h"
#include "recording_questions.h"

// A receiving run for the steps that settle its destination and create
// its files: it answers their questions from a list and notes, as short
// texts, what it was told ("ack 20", "ack 20 @5" with an offset, "ack 4
// 'text'" with a stop text, "abort 4", "destination /x").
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

  kind_type kind_value = k_simple;
  uint64_t total = 0;
  uint64_t done = 0;
  recording_questions questions;
  std::vector<std::string> notes;

private:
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
