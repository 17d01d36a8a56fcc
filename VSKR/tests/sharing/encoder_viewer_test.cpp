// An independent viewer against the encoder: libvncclient connects over
// loopback TCP, asks for ZRLE and DesktopSize in 32-bit true colour, and its
// framebuffer must come to equal the scripted desktop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/net-buffers/netbuf.h"
#include "scripted_desktop.h"
#include "test_encoder.h"
#include "vskr/sharing/encoder.h"

namespace {

using vskr_testing::scripted_desktop;
using vskr_testing::scripted_frame;

constexpr int k_width = 300;
constexpr int k_height = 170;

uint32_t desktop_colour(int x, int y) {
  // Text-like rows on a light background with a photo-like band.
  if (y > 100) return uint32_t((x * 7 + y * 13) & 0xFF) << 16 | uint32_t((x * y) & 0xFF) << 8 | uint32_t(y & 0xFF);
  if ((y % 16) > 2 && (y % 16) < 12 && (x * 5 + y) % 9 < 3) return 0x202020;
  return 0xF4F4F0;
}

void discard(const char*, ...) {}

// A loopback listener whose one connection carries the encoder's stream.
class loopback_server {
public:
  loopback_server() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~loopback_server() {
    stop();
    if (connection >= 0) close(connection);
    close(listener_);
  }

  // Ends the connection and waits until nothing more reaches the encoder.
  void stop() {
    // A reader still waiting for the viewer wakes from its accept.
    shutdown(listener_, SHUT_RDWR);
    if (connection >= 0) shutdown(connection, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
  }

  // Accepts the viewer and hands everything it sends to the encoder.
  void serve(vskr::encoder& encoder) {
    reader_ = std::thread([this, &encoder] {
      connection = accept(listener_, nullptr, nullptr);
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        connected = true;
      }
      accepted_.notify_all();
      char buffer[65536];
      for (;;) {
        const ssize_t got = read(connection, buffer, sizeof buffer);
        if (got <= 0) return;
        netbuf block;
        block.append(buffer, int(got));
        encoder.received(block);
      }
    });
  }

  // The encoder may greet before the viewer's connection was accepted: its
  // first bytes wait for it (generously bounded), or they would be lost and
  // the viewer would wait for them for ever.
  void write_all(const netbuf& packet) {
    {
      std::unique_lock<std::mutex> hold(mutex_);
      if (!accepted_.wait_for(hold, std::chrono::seconds(60), [this] { return connected.load(); })) return;
    }
    const std::string bytes = packet.to_string();
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t put = ::send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (put <= 0) return;
      done += size_t(put);
    }
  }

  int port = 0;
  std::atomic<int> connection{-1};
  std::atomic<bool> connected{false};

private:
  int listener_ = -1;
  std::mutex mutex_;
  std::condition_variable accepted_;
  std::thread reader_;
};

bool equals_desktop(rfbClient* client) {
  if (client->width != k_width || client->height != k_height || !client->frameBuffer) return false;
  for (int y = 0; y < k_height; ++y) {
    for (int x = 0; x < k_width; ++x) {
      const uint8_t* p = client->frameBuffer + (size_t(y) * k_width + size_t(x)) * 4;
      const uint32_t want = desktop_colour(x, y);
      // libvncclient's default format: red in the lowest byte.
      if (p[0] != ((want >> 16) & 0xFF) || p[1] != ((want >> 8) & 0xFF) || p[2] != (want & 0xFF)) return false;
    }
  }
  return true;
}

TEST(EncoderViewer, LibvncclientSeesTheScriptedDesktop) {
  rfbClientLog = rfbClientErr = &discard;
  loopback_server server;
  vexa::refc_obj<scripted_desktop> desktop(new scripted_desktop);
  desktop->frame = vexa::refc_obj<scripted_frame>(new scripted_frame(k_width, k_height));
  for (int y = 0; y < k_height; ++y) {
    for (int x = 0; x < k_width; ++x) desktop->frame->at(x, y) = desktop_colour(x, y);
  }
  vexa::refc_obj<vskr_testing::recording_encoder_transport> transport(
      new vskr_testing::recording_encoder_transport([&server](const netbuf& bytes) { server.write_all(bytes); }));
  vexa::refc_obj<vskr_testing::test_encoder> encoder(
      new vskr_testing::test_encoder(vexa::refc_obj<vskr::encoder_ifc::transport>(transport), desktop));
  server.serve(*encoder);
  // The server's reader hands the viewer's bytes to the encoder: it ends
  // before the encoder goes, also when a check below gives up early.
  struct reader_end {
    loopback_server& server;
    ~reader_end() { server.stop(); }
  } reader_first{server};
  encoder->start();

  rfbClient* client = rfbGetClient(8, 3, 4);
  client->appData.encodingsString = "zrle";
  client->appData.useRemoteCursor = FALSE;
  client->canHandleNewFBSize = TRUE;
  free(client->serverHost);
  client->serverHost = strdup("127.0.0.1");
  client->serverPort = server.port;
  ASSERT_TRUE(rfbInitClient(client, nullptr, nullptr));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool same = false;
  while (!same && std::chrono::steady_clock::now() < deadline) {
    const int ready = WaitForMessage(client, 100000);
    if (ready < 0) break;
    if (ready > 0 && !HandleRFBServerMessage(client)) break;
    same = equals_desktop(client);
  }
  EXPECT_TRUE(same);
  // A 3.8 viewer reads plain integers: it got here without a parse error.
  EXPECT_EQ(client->major, 3);
  EXPECT_EQ(client->minor, 8);

  encoder->stop();
  EXPECT_TRUE(transport->wait_for("disconnect"));
  // The framebuffer is the application's to free.
  free(client->frameBuffer);
  client->frameBuffer = nullptr;
  rfbClientCleanup(client);
}

}  // namespace
