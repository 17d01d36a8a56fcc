#include "vexa-rpt/session-mux/plugin_downloader.h"

#include <cstring>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "base/threads/locks.h"

namespace vexa {

namespace {

const char k_incorrect_size[] = "Incorrect file size";
const char k_connection_broken[] = "Connection broken";

}  // namespace

SRDownloader::~SRDownloader() = default;

void SRDownloader::init(const object<SRDownloaderSink>& sink, const object<rptTransport>& transport) {
  const library_lock hold;
  sink_ = sink;
  transport_ = transport;
}

void SRDownloader::send_command(netbuf& message, const char* command) {
  // The server expects the command's terminating zero as part of the field.
  vexa_packet<std::string>::push(message, std::string(command, std::strlen(command) + 1));
  const library_lock hold;
  transport_->send(message);
}

void SRDownloader::send_cancel(const std::string& name) {
  netbuf message;
  vexa_packet<std::string>::push(message, name);
  send_command(message, "cancel");
}

void SRDownloader::download(const std::string& name, uint64_t size, uint64_t offset) {
  if (size < offset) throw exception::function("download");
  const library_lock hold;
  cancel(name);
  netbuf message;
  vexa_packet<unsigned long>::push(message, offset);
  vexa_packet<std::string>::push(message, name);
  // Counted before the command leaves, so an answer the transport hands
  // back at once finds its download.
  downloads_[name] = size - offset;
  try {
    send_command(message, "download");
  } catch (...) {
    downloads_.erase(name);
    throw;
  }
}

void SRDownloader::cancel(const std::string& name) {
  const library_lock hold;
  if (downloads_.erase(name) != 0) sink_->download_cancelled(name);
  send_cancel(name);
}

void SRDownloader::received(const netbuf& message) {
  netbuf fields(message);
  std::string command;
  vexa_packet<std::string>::pop(fields, command);
  const library_lock hold;
  if (command == "pkt") {
    std::string name;
    netbuf data;
    vexa_packet<std::string>::pop(fields, name);
    vexa_packet<netbuf>::pop(fields, data);
    const auto running = downloads_.find(name);
    if (running == downloads_.end()) {
      send_cancel(name);
      return;
    }
    const auto size = static_cast<uint64_t>(data.size());
    if (running->second < size) {
      downloads_.erase(running);
      send_cancel(name);
      sink_->download_error(name, k_incorrect_size);
      return;
    }
    running->second -= size;
    sink_->download_packet(name, data);
  } else if (command == "error") {
    std::string name;
    std::string text;
    vexa_packet<std::string>::pop(fields, name);
    vexa_packet<std::string>::pop(fields, text);
    if (downloads_.erase(name) != 0) sink_->download_error(name, text);
  } else if (command == "complete") {
    std::string name;
    vexa_packet<std::string>::pop(fields, name);
    const auto running = downloads_.find(name);
    if (running == downloads_.end()) return;
    const bool short_of_size = running->second != 0;
    downloads_.erase(running);
    if (short_of_size) {
      sink_->download_error(name, k_incorrect_size);
    } else {
      sink_->download_complete(name);
    }
  }
}

void SRDownloader::broken() {
  const library_lock hold;
  std::vector<std::string> names;
  for (const auto& running : downloads_) names.push_back(running.first);
  downloads_.clear();
  for (const auto& name : names) sink_->download_error(name, k_connection_broken);
}

void SRDownloader::queue_empty() {}

}  // namespace vexa
