#include "filexfer/wire.h"

#include <string>

#include "base/net-buffers/packet.h"
#include "base/text/text.h"

namespace ft::wire {

std::string reason_text(int64_t reason) {
  switch (reason) {
    case k_ok: return "ok";
    case k_invalid_message: return "Invalid message was received.";
    case k_user_aborted: return "User aborted operation.";
    case k_eot: return "eot";
    case k_cannot_create_file: return "Unable to create file.";
    case k_cannot_read_file: return "Unable to read file.";
    case k_cannot_create_directory: return "Unable to create directory.";
    case k_disabled: return "File Transfer is disabled.";
    case k_no_transfer: return "notransfer";
    case k_all_full: return "allfull";
    case k_cannot_write_file: return "Unable to write file.";
    case k_invalid_md5: return "invalid_md5";
    case k_skip_file: return "skip_file";
    case k_get_md5: return "get_md5";
    default: return std::to_string(reason);
  }
}

bool is_control(int64_t reason) { return reason == k_ok || reason == k_skip_file || reason == k_get_md5; }

void push_envelope(netbuf& packet, const std::string& id, int64_t type) {
  vexa_packet<std::string>::push(packet, id);
  vexa_packet<long long>::push(packet, type);
}

netbuf write_file_header(const file_header& header, const std::string& id, bool sync, bool slash_names) {
  netbuf packet;
  if (sync) {
    vexa_packet<long long>::push(packet, header.directory_mark ? 1 : 0);
    vexa_packet<long long>::push(packet, header.changed);
    vexa_packet<long long>::push(packet, header.modified);
  }
  vexa_packet<unsigned long long>::push(packet, header.size);
  vexa_packet<bool>::push(packet, header.is_file);
  std::string name = header.name;
  if (!slash_names) vexa::replace_all(name, "/", "\\");
  vexa_packet<std::string>::push(packet, name);
  push_envelope(packet, id, k_file_header);
  return packet;
}

file_header read_file_header(netbuf packet, bool sync, bool slash_names) {
  file_header header;
  vexa_packet<std::string>::pop(packet, header.name);
  if (!slash_names) vexa::replace_all(header.name, "\\", "/");
  vexa_packet<bool>::pop(packet, header.is_file);
  unsigned long long size = 0;
  vexa_packet<unsigned long long>::pop(packet, size);
  header.size = size;
  if (sync) {
    long long modified = 0;
    long long changed = 0;
    long long mark = 0;
    vexa_packet<long long>::pop(packet, modified);
    vexa_packet<long long>::pop(packet, changed);
    vexa_packet<long long>::pop(packet, mark);
    header.modified = modified;
    header.changed = changed;
    header.directory_mark = mark == 1;
  }
  return header;
}

netbuf write_data_chunk(const data_chunk& chunk, const std::string& id, bool compressed) {
  netbuf packet;
  vexa_packet<unsigned int>::push(packet, chunk.crc);
  vexa_packet<unsigned long long>::push(packet, chunk.sequence.value_or(0));
  vexa_packet<netbuf>::push(packet, chunk.data);
  if (compressed) {
    vexa_packet<int>::push(packet, chunk.raw_count);
    vexa_packet<std::string>::push(packet, "z");
  }
  vexa_packet<bool>::push(packet, chunk.ack_request);
  push_envelope(packet, id, k_data_chunk);
  return packet;
}

data_chunk read_data_chunk(netbuf packet, bool compressed) {
  data_chunk chunk;
  vexa_packet<bool>::pop(packet, chunk.ack_request);
  if (compressed) {
    std::string marker;
    vexa_packet<std::string>::pop(packet, marker);
    chunk.marker = marker;
    int raw_count = 0;
    vexa_packet<int>::pop(packet, raw_count);
    chunk.raw_count = raw_count;
  }
  vexa_packet<netbuf>::pop(packet, chunk.data);
  if (!packet.empty()) {
    unsigned long long sequence = 0;
    unsigned int crc = 0;
    vexa_packet<unsigned long long>::pop(packet, sequence);
    vexa_packet<unsigned int>::pop(packet, crc);
    chunk.sequence = sequence;
    chunk.crc = crc;
  }
  return chunk;
}

netbuf write_ack(const std::string& id, int64_t reason, const netbuf& argument) {
  netbuf packet = argument;
  vexa_packet<long long>::push(packet, reason);
  push_envelope(packet, id, k_ack);
  return packet;
}

netbuf offset_argument(uint64_t value) {
  netbuf argument;
  vexa_packet<unsigned long long>::push(argument, value);
  return argument;
}

netbuf text_argument(const std::string& text) {
  netbuf argument;
  vexa_packet<const char*>::push(argument, text.c_str());
  return argument;
}

netbuf write_pause(const std::string& id, bool paused) {
  netbuf packet;
  vexa_packet<bool>::push(packet, paused);
  vexa_packet<std::string>::push(packet, "pause");
  push_envelope(packet, id, k_options);
  return packet;
}

netbuf write_limit(const std::string& id, int64_t limit_bps) {
  netbuf packet;
  vexa_packet<long long>::push(packet, limit_bps);
  vexa_packet<std::string>::push(packet, "limit_bps");
  push_envelope(packet, id, k_options);
  return packet;
}

netbuf write_md5_answer(const std::string& id, uint64_t length, const std::string& digest) {
  netbuf packet;
  vexa_packet<unsigned long long>::push(packet, length);
  vexa_packet<std::string>::push(packet, digest);
  push_envelope(packet, id, k_md5_answer);
  return packet;
}

std::string read_md5_answer(netbuf packet) {
  std::string digest;
  vexa_packet<std::string>::pop(packet, digest);
  return digest;
}

netbuf write_saved_report(const saved_report& report, const std::string& id) {
  netbuf packet;
  if (report.cancelled_here) vexa_packet<bool>::push(packet, *report.cancelled_here);
  vexa_packet<long long>::push(packet, report.status);
  push_envelope(packet, id, k_saved_report);
  return packet;
}

saved_report read_saved_report(netbuf packet) {
  saved_report report;
  long long status = 0;
  vexa_packet<long long>::pop(packet, status);
  report.status = status;
  if (!packet.empty()) {
    bool cancelled = false;
    vexa_packet<bool>::pop(packet, cancelled);
    report.cancelled_here = cancelled;
  }
  return report;
}

}  // namespace ft::wire
