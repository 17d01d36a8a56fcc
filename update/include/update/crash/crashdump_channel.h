#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"

namespace vexa {

using crashdump_offer = std::map<std::string, std::string>;

// What the server tells an error report upload.
class crashdumpChannelSink {
public:
  virtual ~crashdumpChannelSink() = default;
  virtual void crashdump_received(uint64_t id) = 0;
  virtual void crashdump_error(uint64_t id) = 0;
  // ids belong to the offered files in the order of the offer: 0 means not
  // wanted, anything else is the id to send the file with. value is only
  // logged.
  virtual void accept_answer(uint64_t value, const std::vector<uint64_t>& ids) = 0;
  virtual void options(const std::map<std::string, std::string>& options) = 0;
};

// The crash-dump channel "CRASHDUMPS": fields pushed in order, the message
// name last, so that the reader takes the name first.
class crashdumpChannel {
public:
  static const char* proto();
  // The offer of files (each "file", "size", "age") with the compressed
  // summary, which is left out when empty.
  static netbuf accept_crashdumps(const std::vector<crashdump_offer>& offers, const std::string& summary);
  static netbuf send_crashdump(uint64_t id, const netbuf& content);
  // Reads one message from the server and calls the matching operation;
  // other names are ignored. Throws "error parsing packet" for a broken
  // message, before the sink is called.
  static void received(netbuf& message, crashdumpChannelSink& sink);
};

}  // namespace vexa
