#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"

namespace vexa {

// The receiver of plug-in downloads, implemented by the session. The order
// of the virtual operations is part of the interface. Every call ends or
// continues the download of one name; download_packet is the only one that
// may come more than once per download.
class SRDownloaderSink {
public:
  SRDownloaderSink() = default;
  SRDownloaderSink(const SRDownloaderSink&) = delete;
  SRDownloaderSink& operator=(const SRDownloaderSink&) = delete;
  virtual ~SRDownloaderSink() = default;

  // The next piece of the file, in order.
  virtual void download_packet(const std::string& name, const netbuf& data) = 0;
  // The download has ended without the whole file: the server's message,
  // "Incorrect file size" or "Connection broken".
  virtual void download_error(const std::string& name, const std::string& message) = 0;
  // A running download was cancelled by this side.
  virtual void download_cancelled(const std::string& name) = 0;
  // Exactly the announced number of bytes has arrived.
  virtual void download_complete(const std::string& name) = 0;
};

// Downloads of named files over one transport ("PLUGINS"), several at once.
// Each message is a run of packet fields read from its end, the command
// last: "download" (offset, name) and "cancel" (name) go to the server,
// "pkt" (data, name), "error" (message, name) and "complete" (name) come
// back. A download delivers exactly the size it was started with, less the
// offset; anything else ends it with "Incorrect file size".
//
// The downloads table is kept under the library lock, also while messages
// arrive, since the session starts and cancels downloads from its own
// threads while the transport delivers. The sink is called with the library
// lock held.
class SRDownloader : public rptTransportSink {
public:
  SRDownloader() = default;
  ~SRDownloader() override;
  SRDownloader(const SRDownloader&) = delete;
  SRDownloader& operator=(const SRDownloader&) = delete;

  // The receiver and the transport (opened with this object as its sink).
  void init(const object<SRDownloaderSink>& sink, const object<rptTransport>& transport);
  // Starts the download of name from offset, of a file of size bytes; a
  // download of the same name that is running is cancelled first (the sink
  // hears download_cancelled). Throws vexa::exception ":Error in 'download'"
  // when size is below offset, before anything is sent or changed; the
  // transport's failures reach the caller.
  void download(const std::string& name, uint64_t size, uint64_t offset);
  // Tells the server to stop sending name; a running download of it is
  // forgotten and the sink hears download_cancelled.
  void cancel(const std::string& name);

  // A message from the server. A message whose fields do not parse throws
  // (the transport then ends the connection); unknown commands are ignored.
  void received(const netbuf& message) override;
  // Every running download ends with "Connection broken", in the order of
  // their names.
  void broken() override;
  void queue_empty() override;

private:
  void send_command(netbuf& message, const char* command);
  void send_cancel(const std::string& name);

  object<SRDownloaderSink> sink_;
  object<rptTransport> transport_;
  // Bytes still expected per name.
  std::map<std::string, uint64_t> downloads_;
};

}  // namespace vexa
