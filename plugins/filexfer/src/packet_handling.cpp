#include "filexfer/packet_handling.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "filexfer/wire.h"

namespace ft_impl {

packet_handling::packet_handling(run_steps& steps, const std::string& key, bool receiving)
    : steps_(steps), prefix_(key + " "), receiving_(receiving), log_("ft", true, &prefix_) {}

void packet_handling::accept(int64_t type, netbuf packet) {
  if (steps_.finished()) return;
  if (receiving_) steps_.count_received(packet.size());
  vexa_packet<long long>::push(packet, type);
  pending_.push_back(std::move(packet));
  drain();
}

void packet_handling::drain() {
  while (!pending_.empty() && !steps_.blocked()) {
    // A packet may end the run (a failed check, a stop): what queued behind
    // it belongs to a run that takes no more packets.
    if (steps_.finished()) {
      pending_.clear();
      return;
    }
    netbuf packet = std::move(pending_.front());
    pending_.pop_front();
    handle(std::move(packet));
  }
}

void packet_handling::handle(netbuf packet) {
  long long type = -1;
  long long reason = -1;
  try {
    vexa_packet<long long>::pop(packet, type);
    switch (type) {
      case ft::wire::k_file_header: steps_.file_header(packet); break;
      case ft::wire::k_data_chunk: steps_.data_chunk(packet); break;
      case ft::wire::k_options: options(packet); break;
      case ft::wire::k_md5_answer: steps_.md5_answer(packet); break;
      case ft::wire::k_ack: {
        vexa_packet<long long>::pop(packet, reason);
        if (reason == ft::wire::k_ok) {
          steps_.plain_ack();
        } else if (reason == ft::wire::k_skip_file || reason == ft::wire::k_get_md5) {
          // A missing or unreadable argument means the whole file; one past
          // any file's length stays past it, for the handler to refuse.
          long long value = -1;
          try {
            unsigned long long argument = 0;
            vexa_packet<unsigned long long>::pop(packet, argument);
            value = static_cast<long long>(std::min<unsigned long long>(argument, INT64_MAX));
          } catch (const vexa::exception&) {
          }
          if (reason == ft::wire::k_skip_file) {
            steps_.resume(value);
            steps_.plain_ack();
          } else {
            steps_.md5_request(value);
          }
        } else {
          steps_.abort(reason, packet, true);
        }
        break;
      }
      default: log_.log(vexa::fmt("packet unknown, type: %1%").add(std::to_string(type)).str());
    }
    return;
  } catch (const vexa::exception& e) {
    log_.log_fmt_s("packet exception: %1%", e.description());
  } catch (...) {
    log_.log("packet exception");
  }
  try {
    log_.log(vexa::fmt("packet type: %1%, size: %2%").add(std::to_string(type)).add(std::to_string(packet.size())).str());
    log_.log(vexa::fmt("packet ack reason: %1%").add(std::to_string(reason)).str());
    log_.log_fmt_s("ft transfer status: %1%", steps_.status());
  } catch (...) {
  }
}

void packet_handling::options(netbuf& packet) {
  std::string name;
  vexa_packet<std::string>::pop(packet, name);
  if (name == "pause") {
    bool paused = false;
    vexa_packet<bool>::pop(packet, paused);
    steps_.set_paused(paused);
  } else if (name == "limit_bps") {
    long long limit = 0;
    vexa_packet<long long>::pop(packet, limit);
    steps_.set_limit(limit);
  }
  steps_.publish_options();
}

}  // namespace ft_impl
