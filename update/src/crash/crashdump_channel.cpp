/*
 * Builds and reads the messages of the crash-dump channel. A packet buffer is read from its end,
 * so the two builders push their fields in reverse and the message name last. On the way in,
 * received pops the name first and passes the fields it then reads to the matching sink method.
 * Nothing is kept between calls.
 */
#include "update/crash/crashdump_channel.h"

#include "base/net-buffers/packet.h"
#include "base/core/exception.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace vexa {
namespace {

template <typename T>
T pop(netbuf& buffer) {
  T value{};
  vexa_packet<T>::pop(buffer, value);
  return value;
}

// The ids of an answer: each takes a byte at least, so a count above what
// is left cannot be real; checked before anything is reserved.
uint64_t pop_id_count(netbuf& buffer) {
  const uint64_t count = pop<uint64_t>(buffer);
  if (count > static_cast<uint64_t>(buffer.size())) throw exception(packet_parse_e);
  return count;
}

std::map<std::string, std::string> pop_map(netbuf& buffer) {
  std::map<std::string, std::string> map;
  pop_string_map(buffer, map);
  return map;
}

}  // namespace

const char* crashdumpChannel::proto() { return "CRASHDUMPS"; }

// For offers A and B the pushes are summary, B, A, 2, name, so the reader gets the name, 2, A, B
// and then the summary. An empty summary is not pushed, and the message then ends with the offers.
netbuf crashdumpChannel::accept_crashdumps(const std::vector<crashdump_offer>& offers, const std::string& summary) {
  netbuf out;
  if (!summary.empty()) vexa_packet<std::string>::push(out, summary);
  for (auto offer = offers.rbegin(); offer != offers.rend(); ++offer) push_string_map(out, *offer);
  vexa_packet<unsigned int>::push(out, static_cast<unsigned int>(offers.size()));
  vexa_packet<std::string>::push(out, "accept_crashdumps");
  return out;
}

netbuf crashdumpChannel::send_crashdump(uint64_t id, const netbuf& content) {
  netbuf out;
  vexa_packet<netbuf>::push(out, content);
  vexa_packet<uint64_t>::push(out, id);
  vexa_packet<std::string>::push(out, "send_crashdump");
  return out;
}

// Consumes the message. An id count that is too large throws before the sink is called, and a name
// not listed here is ignored.
void crashdumpChannel::received(netbuf& message, crashdumpChannelSink& sink) {
  const std::string name = pop<std::string>(message);
  if (name == "opts") {
    sink.options(pop_map(message));
  } else if (name == "accept_crashdumps") {
    const uint64_t value = pop<uint64_t>(message);
    std::vector<uint64_t> ids(pop_id_count(message));
    for (uint64_t& id : ids) id = pop<uint64_t>(message);
    sink.accept_answer(value, ids);
  } else if (name == "crashdump_received") {
    sink.crashdump_received(pop<uint64_t>(message));
  } else if (name == "crashdump_error") {
    sink.crashdump_error(pop<uint64_t>(message));
  }
}

}  // namespace vexa
