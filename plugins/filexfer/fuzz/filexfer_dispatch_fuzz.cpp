// Packets from the peer as the socket hands them to the transfer
// dispatcher: the envelope, the open message and whatever run they reach.
// Every packet must end in a run, an answer or the codec's exception (read
// as a command), never read past the packet or leave work behind that
// outlives the connection.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "filexfer/dispatch.h"
#include "support/ft_sides.h"

namespace {

// Received files land in a folder of this process.
const std::string& destination() {
  static const std::string folder = [] {
    const std::string made = std::filesystem::temp_directory_path().string() + "/filexfer_dispatch_fuzz." +
                             std::to_string(::getpid());
    std::filesystem::create_directories(made);
    return made;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ft_sides::side side(size > 0 && (data[0] & 1) != 0);
  side.open();
  side.set_setting("filexfer.destination", ft_sides::text(destination()));
  side.node().set_string("permissions.files_managed_remotely", "true");
  const netbuf packet = netbuf::from_string(std::string(reinterpret_cast<const char*>(data), size));
  try {
    ft::on_transfer_message(side.transfer_session(), packet);
  } catch (const vexa::exception&) {
    // No envelope: a command for the socket.
  }
  side.stop();
  return 0;
}
