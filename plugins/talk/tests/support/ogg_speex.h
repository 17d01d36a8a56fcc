#pragma once

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <speex/speex.h>
#include <speex/speex_header.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Speex frames as the speex tools read them: the packets out of the talk
// plug-in's frame buffers, and an Ogg Speex stream of them for speexdec.

namespace ogg_speex {

// The speex packets of frame buffers: each buffer is a run of 4-byte
// little-endian lengths, each before its packet.
inline std::vector<std::string> speex_packets(const std::vector<std::string>& frames) {
  std::vector<std::string> packets;
  for (const std::string& frame : frames) {
    for (size_t at = 0; at + 4 <= frame.size();) {
      const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(frame[at + i])); };
      const uint32_t length = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
      EXPECT_GT(length, 0u);
      EXPECT_LE(length, frame.size() - at - 4);
      if (length == 0 || length > frame.size() - at - 4) break;
      packets.push_back(frame.substr(at + 4, length));
      at += 4 + length;
    }
  }
  return packets;
}

// An Ogg speex stream: the wideband header, a comment header, then one
// packet per 20 ms frame.
inline std::string ogg_stream(const std::vector<std::string>& packets) {
  std::string out;
  ogg_stream_state stream;
  ogg_stream_init(&stream, 1);
  const auto flush_pages = [&](bool all) {
    ogg_page page;
    while (all ? ogg_stream_flush(&stream, &page) : ogg_stream_pageout(&stream, &page)) {
      out.append(reinterpret_cast<const char*>(page.header), static_cast<size_t>(page.header_len));
      out.append(reinterpret_cast<const char*>(page.body), static_cast<size_t>(page.body_len));
    }
  };
  const auto put = [&](const unsigned char* data, size_t size, bool first, bool last, ogg_int64_t granule,
                       ogg_int64_t number) {
    ogg_packet packet{};
    packet.packet = const_cast<unsigned char*>(data);
    packet.bytes = static_cast<long>(size);
    packet.b_o_s = first;
    packet.e_o_s = last;
    packet.granulepos = granule;
    packet.packetno = number;
    ogg_stream_packetin(&stream, &packet);
  };

  SpeexHeader header;
  speex_init_header(&header, 16000, 1, &speex_wb_mode);
  header.frames_per_packet = 1;
  int header_size = 0;
  char* header_bytes = speex_header_to_packet(&header, &header_size);
  put(reinterpret_cast<unsigned char*>(header_bytes), static_cast<size_t>(header_size), true, false, 0, 0);
  speex_header_free(header_bytes);
  flush_pages(true);

  const std::string vendor = "talk test";
  std::string comments(4, '\0');
  comments[0] = static_cast<char>(vendor.size());
  comments += vendor + std::string(4, '\0');
  put(reinterpret_cast<const unsigned char*>(comments.data()), comments.size(), false, false, 0, 1);
  flush_pages(true);

  for (size_t i = 0; i < packets.size(); ++i) {
    put(reinterpret_cast<const unsigned char*>(packets[i].data()), packets[i].size(), false, i + 1 == packets.size(),
        static_cast<ogg_int64_t>(i + 1) * 320, static_cast<ogg_int64_t>(i) + 2);
    flush_pages(false);
  }
  flush_pages(true);
  ogg_stream_clear(&stream);
  return out;
}

}  // namespace ogg_speex
