/*
 * Drives the WebSocket tunnel factories against peers on loopback and checks both ends: what the
 * tls_user is told and given, and which bytes reach the server. The fixture tests script a
 * ws_server, whose worker thread serves the connection, hand its address to a factory, wait for
 * the outcome and then compare. For TLS, a Python process either decrypts in front of the
 * ws_server or plays the whole peer itself. The server's records are shared between its worker and
 * the test thread under one mutex, so a test first waits for an event or a byte count and then
 * reads a copy. Expected wire bytes are built or parsed by the helpers frame and frames_in,
 * independently of the tunnel's own framing.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/http_test_peer.h"
#include "../support/net_test_support.h"
#include "../support/python_peer.h"
#include "../support/test_ca_roots.h"
#include "../support/tls_test_peer.h"
#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "base/threads/thread_pool.h"
#include "testing/flag_switch.h"
#include "testing/support.h"
#include "vexa-rpt/http-tunnels/http_tunnel.h"
#include "vexa-rpt/tcp/netmt.h"

namespace {

using tls_test::tls_user;
using vexa::refc_obj;

constexpr const char* k_close_fix = "2020-12-23 LIB-1152 http tunnel close transports";
// Handed to the factories as their time-out. It is generous so that a slow machine does not turn
// an expected outcome into a time-out; the one case that wants the time-out to expire passes a
// short value of its own.
constexpr int64_t k_timeout = net_test::generous_ms;
// The tests use this one size for three limits: the largest incoming frame, the largest message
// joined from fragments, and the largest frame the tunnel may send.
constexpr int k_mib = 1048576;
// These texts are compared whole, so they also pin down which stage notices a problem: a frame
// that parses but is not acceptable gives the 'received' text, a frame the parser refuses gives
// the second, and a 101 answer with wrong fields gives the third.
const std::string k_received_error = ":Error in 'received'";
const std::string k_parse_error = ":Error in 'parse_websocket_frame'";
const std::string k_finish_error = ":Error in 'wstun_finish_connect'";

// accept_line has to bring its own CRLF, because the CRLF added behind it is the blank line that
// ends the head. An empty accept_line therefore still gives a complete head, just without that
// field.
std::string switching(const std::string& accept_line, const std::string& upgrade = "websocket",
                      const std::string& connection = "Upgrade") {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + upgrade + "\r\nConnection: " + connection + "\r\n" +
         accept_line + "\r\n";
}

// The accept value is computed from the key of the request at hand, so it can only be made once
// the request was read. That is why a script holds a function and not a finished answer.
std::string good_answer(const std::string& key) {
  return switching("Sec-WebSocket-Accept: " + net_test::websocket_accept(key) + "\r\n");
}

// One frame as a server may send it, written out by hand. mask: four key
// bytes, or empty for an unmasked frame; rsv: the bits 4-6 of byte 0.
std::string frame(int opcode, const std::string& payload, bool fin = true, const std::string& mask = "",
                  int rsv = 0) {
  // A worked example: opcode 2 with "up" gives 82 02 'u' 'p'; with rsv 0x40 the first byte becomes
  // c2, and with a mask the second becomes 82, followed by the four key bytes and the payload
  // XORed with them.
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | rsv | opcode);
  const char mask_bit = mask.empty() ? 0 : static_cast<char>(0x80);
  // The width of 64 bits matters for the longest form below, which shifts the length right by up
  // to 56 bits.
  const uint64_t length = payload.size();
  // The length takes the shortest of three forms: 5 is the single byte 05, 300 is 126 followed by
  // 01 2c, and 65536 or more is 127 followed by eight bytes. The longer forms are big-endian.
  if (length < 126) {
    out += static_cast<char>(mask_bit | static_cast<char>(length));
  } else if (length < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xff);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
  }
  // The key stands between the length and the payload. Byte i of the payload is XORed with key
  // byte i % 4, so the key is repeated over the payload and its length needs no padding.
  out += mask;
  for (size_t i = 0; i < payload.size(); ++i)
    out += mask.empty() ? payload[i] : static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

// A frame that the client sent, as read from the wire.
struct sent_frame {
  bool fin = false;
  // The bits stay where they are in byte 0, so a set reserved bit shows as 0x40, 0x20 or 0x10 and
  // zero means that none is set.
  int rsv = 0;
  // No frame on the wire can give -1, as an opcode read from four bits lies between 0 and 15.
  int opcode = -1;
  bool masked = false;
  std::string payload;
};

// Reads the client's frames; a torn last frame is left out.
std::vector<sent_frame> frames_in(const std::string& wire) {
  std::vector<sent_frame> frames;
  size_t at = 0;
  // The subtraction cannot wrap: at moves forward only by a frame that was found to lie wholly
  // inside wire.
  while (wire.size() - at >= 2) {
    sent_frame f;
    // Reads relative to the start of the current frame. The cast to an unsigned byte keeps values
    // from 0x80 up from being sign-extended when they are joined into a length.
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(wire[at + i]); };
    f.fin = (byte(0) & 0x80) != 0;
    f.rsv = byte(0) & 0x70;
    f.opcode = byte(0) & 0x0f;
    f.masked = (byte(1) & 0x80) != 0;
    uint64_t length = byte(1) & 0x7f;
    size_t header = 2;
    // The values 126 and 127 are not lengths but announce 2 or 8 further length bytes. These must
    // have arrived too before they are read, hence the check that follows.
    const size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (wire.size() - at < header + extra) break;
    if (extra) {
      // The marker value is dropped and the length is rebuilt from its most significant byte down:
      // 01 2c gives 0, then 1, then 256 + 44 = 300.
      length = 0;
      for (size_t i = 0; i < extra; ++i) length = length << 8 | byte(2 + i);
    }
    // From here on header covers the mask key as well, so the payload starts at at + header and
    // the key is found in the four bytes just before that.
    header += extra + (f.masked ? 4 : 0);
    if (wire.size() - at < header + length) break;
    f.payload = wire.substr(at + header, length);
    if (f.masked)
      for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= wire[at + header - 4 + i % 4];
    frames.push_back(f);
    at += header + length;
  }
  return frames;
}

// A WebSocket server of the test's own on loopback, for one connection. It
// reads the upgrade request (after a CONNECT request when it plays a web
// proxy in front of the server, answered with 200), answers with what the
// script makes of the request's key, writes the script's bytes right
// behind the answer in the same write, and then records whatever the
// client sends until it closes.
class ws_server {
public:
  struct script {
    using answer_maker = std::function<std::string(const std::string& key)>;
    // Not explicit on purpose of use: a braced list such as {good_answer, frames} or {} turns into
    // a script where a ws_server is constructed. The challenge fields are not parameters and are
    // set on a named script afterwards.
    script(answer_maker answer_ = good_answer, std::string behind = "", bool proxy_ = false, int family_ = AF_INET)
        : answer(std::move(answer_)), behind_answer(std::move(behind)), proxy(proxy_), family(family_) {}

    // Runs on the server's worker thread with the key of the upgrade request. Whatever it captures
    // by reference has to live until the server is destroyed.
    answer_maker answer;
    std::string behind_answer;
    bool proxy;
    int family;
    // When set: the answer to the request on a first connection, before
    // the one that upgrades.
    std::string challenge_first;
    // Answers to the requests on the upgrading connection before the one
    // that upgrades.
    std::vector<std::string> challenges_before_upgrade;
  };

  // Port 0 lets the system choose a free port, which is read back before the constructor returns,
  // so a test can pass hostport() to a factory at once. The worker starts in the body, when the
  // members it uses are all initialised.
  explicit ws_server(script s)
      : script_(std::move(s)), listener_(net_test::bound_socket(script_.family, 0, true)) {
    port_ = net_test::port_of(listener_.get());
    worker_ = std::thread([this] { serve(); });
  }
  // The order matters. Shutting the sockets down ends an accept or recv in which the worker is
  // blocked, the join then waits for it, and only afterwards are the descriptors closed, so the
  // worker never works on a number that was closed and given out again.
  ~ws_server() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    {
      // Held only for this block: the worker takes the same mutex in record and finish, so holding
      // it across the join below would block both threads for good.
      std::lock_guard<std::mutex> hold(mutex_);
      if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
    }
    worker_.join();
    if (connection_ >= 0) ::close(connection_);
    if (challenged_ >= 0) ::close(challenged_);
  }
  ws_server(const ws_server&) = delete;
  ws_server& operator=(const ws_server&) = delete;

  int port() const { return port_; }
  // An IPv6 address needs brackets, or its colons could not be told from the one in front of the
  // port.
  std::string hostport() const {
    return (script_.family == AF_INET ? "127.0.0.1:" : "[::1]:") + std::to_string(port_);
  }

  // The request heads in arrival order: the CONNECT first when proxying.
  std::vector<std::string> requests() {
    // The worker may still be appending, so the caller gets a copy made under the lock. The vector
    // holds each request as soon as it was read, which is before its answer goes out.
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
  }
  // Writes bytes to the client once the answer is out.
  void send(const std::string& bytes) {
    // Waiting for answered_ keeps these bytes from overtaking the upgrade answer. The ASSERTs
    // leave only this function, not the calling test. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the process.
    std::unique_lock<std::mutex> hold(mutex_);
    ASSERT_TRUE(changed_.wait_for(hold, net_test::generous, [&] { return answered_; }));
    ASSERT_EQ(::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // False when fewer bytes came within the generous bound.
  bool wait_client_bytes(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The wait also ends, with true, when the connection closes before count bytes came. A caller
    // that needs the exact bytes therefore compares client_bytes() afterwards.
    return changed_.wait_for(hold, net_test::generous, [&] { return from_client_.size() >= count || closed_; });
  }
  bool wait_client_closed() {
    std::unique_lock<std::mutex> hold(mutex_);
    // closed_ is set when the worker's recv reports the end or an error, and also when a request
    // head could not be read.
    return changed_.wait_for(hold, net_test::generous, [&] { return closed_; });
  }
  // Looks at the state now without waiting, which suits a check that the connection is still open.
  bool client_closed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return closed_;
  }
  // Whether the client closes the challenged first connection.
  bool challenged_connection_closes() {
    // Bytes that still arrive are read one at a time and dropped. A recv of 0 is an orderly close
    // and gives true; an error, or a poll that runs into its time-out, gives false. Call it after
    // the tunnel was accepted: by then the worker has long stored challenged_.
    char byte;
    pollfd entry{challenged_, POLLIN, 0};
    while (::poll(&entry, 1, static_cast<int>(net_test::generous_ms)) == 1) {
      const ssize_t n = ::recv(challenged_, &byte, 1, 0);
      if (n <= 0) return n == 0;
    }
    return false;
  }
  // What the client sent after the upgrade request.
  std::string client_bytes() {
    std::lock_guard<std::mutex> hold(mutex_);
    return from_client_;
  }

private:
  // Plays the script in a fixed order: the challenged first connection, then on the second
  // connection the CONNECT, further challenges and the upgrade. Stages the script does not ask for
  // are skipped. Each request is recorded before it is answered, so a client that saw an answer
  // can rely on finding its request in requests().
  void serve() {
    std::string head;
    if (!script_.challenge_first.empty()) {
      challenged_ = ::accept(listener_.get(), nullptr, nullptr);
      if (challenged_ < 0 || !net_test::read_http_head(challenged_, head)) return finish();
      record(head);
      ::send(challenged_, script_.challenge_first.data(), script_.challenge_first.size(), MSG_NOSIGNAL);
    }
    const int accepted = ::accept(listener_.get(), nullptr, nullptr);
    if (accepted < 0) return;
    {
      // Stored under the lock because the destructor reads it from the test thread to shut the
      // connection down.
      std::lock_guard<std::mutex> hold(mutex_);
      connection_ = accepted;
    }
    if (script_.proxy) {
      if (!net_test::read_http_head(accepted, head)) return finish();
      record(head);
      const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
      ::send(accepted, established.data(), established.size(), MSG_NOSIGNAL);
    }
    // These share one connection with the upgrade, as a scheme that authenticates the connection
    // itself needs. The client has to read each challenge up to the end of its body before it
    // sends the next request.
    for (const std::string& challenge : script_.challenges_before_upgrade) {
      if (!net_test::read_http_head(accepted, head)) return finish();
      record(head);
      ::send(accepted, challenge.data(), challenge.size(), MSG_NOSIGNAL);
    }
    if (!net_test::read_http_head(accepted, head)) return finish();
    record(head);
    // Answer and following bytes are joined into one string and sent in one call, so frames can
    // arrive together with the head and the tunnel must not lose what it read beyond the blank
    // line. If both are empty, nothing is sent and the client is left waiting.
    const std::string answer = script_.answer(net_test::field_of(head, "Sec-WebSocket-Key")) + script_.behind_answer;
    ::send(accepted, answer.data(), answer.size(), MSG_NOSIGNAL);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Set only after the write, because send() uses it as leave to write on the same socket.
      answered_ = true;
      changed_.notify_all();
    }
    char buffer[65536];
    for (;;) {
      // The lock is not held while blocked here, otherwise a test could neither look at the
      // records nor wait on them. It is taken just to append what came.
      const ssize_t n = ::recv(accepted, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::lock_guard<std::mutex> hold(mutex_);
      from_client_.append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
    finish();
  }

  void record(const std::string& head) {
    std::lock_guard<std::mutex> hold(mutex_);
    requests_.push_back(head);
    changed_.notify_all();
  }

  // Only marks the end and wakes the waiting test. The descriptors stay open until the destructor
  // has joined the worker.
  void finish() {
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  const script script_;
  net_test::unique_fd listener_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  int connection_ = -1;
  int challenged_ = -1;
  std::vector<std::string> requests_;
  // The flags, the recorded requests and the client's bytes change under mutex_, each change
  // followed by a notify, so that a wait on changed_ checks its condition anew.
  bool answered_ = false;
  std::string from_client_;
  bool closed_ = false;
  std::thread worker_;
};

// TLS with the test PKI's certificate for "localhost" in front of a plain
// loopback port, for one connection.
const char* const k_tls_front = R"(import os, select, socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(20)
print(listener.getsockname()[1], os.getpid(), flush=True)
try:
    client, _ = listener.accept()
    client.settimeout(20)
    tls = context.wrap_socket(client, server_side=True)
    upstream = socket.create_connection(("127.0.0.1", int(sys.argv[3])))
    while True:
        ready = [tls] if tls.pending() else select.select([tls, upstream], [], [], 20)[0]
        if not ready:
            break
        for side in ready:
            data = side.recv(65536)
            if not data:
                sys.exit(0)
            (upstream if side is tls else tls).sendall(data)
except (OSError, ssl.SSLError):
    pass
)";

// A WebSocket server that answers every message with its bytes reversed,
// for one connection. "inside": TLS runs inside the WebSocket messages.
// "proxied": it first plays a web proxy (a CONNECT answered with 200),
// then TLS runs on the connection and the WebSocket inside it.
// "inside-proxied": the CONNECT, then as "inside". It prints the first line
// of each request it reads.
const char* const k_ws_peer = R"(import base64, hashlib, os, socket, ssl, struct, sys
mode, cert, key = sys.argv[1:4]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(20)
print(listener.getsockname()[1], os.getpid(), flush=True)
stream, _ = listener.accept()
stream.settimeout(20)
pending = b""

def read_exactly(count):
    global pending
    while len(pending) < count:
        data = stream.recv(65536)
        if not data:
            sys.exit(0)
        pending += data
    taken, pending = pending[:count], pending[count:]
    return taken

def read_head():
    global pending
    while b"\r\n\r\n" not in pending:
        data = stream.recv(65536)
        if not data:
            sys.exit(0)
        pending += data
    head, pending = pending.split(b"\r\n\r\n", 1)
    print(head.split(b"\r\n")[0].decode(), flush=True)
    return head.decode()

def read_message():
    first, second = read_exactly(2)
    length = second & 0x7F
    if length == 126:
        length = struct.unpack(">H", read_exactly(2))[0]
    elif length == 127:
        length = struct.unpack(">Q", read_exactly(8))[0]
    mask = read_exactly(4) if second & 0x80 else b"\0\0\0\0"
    return bytes(b ^ mask[i % 4] for i, b in enumerate(read_exactly(length)))

def send_message(data):
    header = bytes([0x82]) + (bytes([len(data)]) if len(data) < 126 else bytes([126]) + struct.pack(">H", len(data)))
    stream.sendall(header + data)

if mode.endswith("proxied"):
    read_head()
    stream.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
if mode == "proxied":
    stream = context.wrap_socket(stream, server_side=True)
head = read_head()
key = [line.split(": ", 1)[1] for line in head.split("\r\n") if line.startswith("Sec-WebSocket-Key: ")][0]
accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
stream.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
if mode == "proxied":
    while True:
        send_message(read_message()[::-1])
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = context.wrap_bio(incoming, outgoing, server_side=True)

def flush():
    data = outgoing.read()
    if data:
        send_message(data)

while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        flush()
        incoming.write(read_message())
flush()
while True:
    try:
        tls.write(tls.read(65536)[::-1])
        flush()
    except ssl.SSLWantReadError:
        incoming.write(read_message())
)";

// Google Test builds a new fixture for each test, but a test that loops over cases has to replace
// user itself, so that counts such as accepted_count() start at zero for each case.
class ws_tunnel_test : public ::testing::Test {
protected:
  // Opens a plain WebSocket tunnel to server for user and waits for it.
  void open_plain(ws_server& server) {
    // The nullptr stands where the TLS parameters go, so nothing is encrypted inside the tunnel. A
    // failing ASSERT here leaves only this helper, and the calling test runs on into its own
    // waits.
    vexa::wstun_netmt(vexa::qexecutor{}, k_timeout, user, server.hostport(), nullptr, roots_, {}, {});
    ASSERT_TRUE(user->wait_outcome());
    ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
  }

  // Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
  // returns a string. With no failure recorded the result is empty, and the caller's comparison
  // with an expected text fails as well.
  std::string only_failure() {
    EXPECT_TRUE(user->wait_outcome());
    const std::vector<std::string> failures = user->failures();
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_EQ(user->accepted_count(), 0u);
    return failures.empty() ? std::string() : failures[0];
  }

  // The counterpart for a tunnel that was accepted and ended later. More than one report of the
  // end is a failure too, even if the first has the expected text.
  std::string only_broken() {
    EXPECT_TRUE(user->wait_broken());
    const std::vector<std::string> broken = user->broken();
    EXPECT_EQ(broken.size(), 1u);
    return broken.empty() ? std::string() : broken[0];
  }

  // Reference counted and handed to the factories. Assigning a new object gives up the test's hold
  // on the old one.
  refc_obj<tls_user> user{new tls_user};
  vexa::syscert_ctx roots_;
};

TEST_F(ws_tunnel_test, the_upgrade_request_carries_its_fields_in_name_order_with_a_fresh_key) {
  std::vector<std::string> keys;
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    ws_server server({good_answer, "", false, family});
    user = refc_obj<tls_user>(new tls_user);
    // Created before the tunnel is opened, since the line it looks for is written while the
    // connection is established.
    net_test::log_collector log("TEST");
    open_plain(server);
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The key is random, so it is cut out of the request and put into the expected text.
    // Everything else, order of the fields included, is compared byte by byte, and the key gets
    // its own checks below.
    const std::string key = net_test::field_of(requests[0], "Sec-WebSocket-Key");
    EXPECT_EQ(requests[0], "GET /webaccess/wstun HTTP/1.1\r\n"
                           "Connection: Upgrade\r\n"
                           "Host: " + server.hostport() + "\r\n"
                           "Origin: http://" + server.hostport() + "\r\n"
                           "Sec-WebSocket-Key: " + key + "\r\n"
                           "Sec-WebSocket-Version: 13\r\n"
                           "Upgrade: websocket\r\n"
                           "User-Agent: Quor\r\n\r\n");
    // decode_base64 replaces its argument, so it works on a copy. Sixteen bytes make five groups
    // of three and one byte over, which is 6 * 4 = 24 characters with padding.
    std::string decoded = key;
    xstd::decode_base64(decoded, xstd::base64_encoding);
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(decoded.size(), 16u);
    keys.push_back(key);
    EXPECT_EQ(log.starting(" WebSockets"), std::vector<std::string>{" WebSockets: connection established"})
        << "logged under the caller's name";
    EXPECT_TRUE(user->close());
  }
  // Both elements exist here: an ASSERT that failed inside the loop would have left the test
  // before this line.
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(ws_tunnel_test, the_server_must_answer_the_upgrade_and_prove_it_read_the_key) {
  // The test's own accept value, checked against the example of RFC 6455.
  ASSERT_EQ(net_test::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  struct Case {
    const char* what;
    std::function<std::string(const std::string& key)> answer;
    bool accepted;
  };
  // The accepted cases vary what HTTP leaves free, namely blanks around a value and the letter
  // case of names and tokens. The refused ones each spoil a single point of an otherwise good
  // answer.
  const Case cases[] = {
      {"the exact value", good_answer, true},
      {"the value between blanks",
       [](const std::string& key) { return switching("Sec-WebSocket-Accept:   " + net_test::websocket_accept(key) + " \t\r\n"); },
       true},
      {"names and words in other letter cases",
       [](const std::string& key) {
         return switching("SEC-WEBSOCKET-ACCEPT: " + net_test::websocket_accept(key) + "\r\n", "WebSocket", "keep-alive, UPGRADE");
       },
       true},
      {"the value for another key",
       [](const std::string&) { return switching("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"); }, false},
      {"the value in other letter cases",
       [](const std::string& key) {
         std::string accept = net_test::websocket_accept(key);
         // Swaps the case of every letter and leaves digits, '+', '/' and '=' alone, so "s3pP"
         // becomes "S3Pp". Case carries information in Base64, so a tunnel that compared the value
         // like a field name would wrongly accept this.
         for (char& c : accept) c = static_cast<char>(std::islower(c) ? std::toupper(c) : std::tolower(c));
         return switching("Sec-WebSocket-Accept: " + accept + "\r\n");
       },
       false},
      {"no accept value", [](const std::string&) { return switching(""); }, false},
      {"another protocol",
       [](const std::string& key) { return switching("Sec-WebSocket-Accept: " + net_test::websocket_accept(key) + "\r\n", "h2c"); },
       false},
      {"a connection that does not upgrade",
       [](const std::string& key) {
         return switching("Sec-WebSocket-Accept: " + net_test::websocket_accept(key) + "\r\n", "websocket", "keep-alive");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ws_server server(ws_server::script(c.answer));
    user = refc_obj<tls_user>(new tls_user);
    vexa::wstun_netmt(vexa::qexecutor{}, k_timeout, user, server.hostport(), nullptr, roots_, {}, {});
    if (c.accepted) {
      ASSERT_TRUE(user->wait_outcome());
      EXPECT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
      EXPECT_TRUE(user->close());
    } else {
      // The text of the finishing step shows that the head was read as a 101 and was turned down
      // for its fields, not for its status.
      EXPECT_EQ(only_failure(), k_finish_error);
    }
  }
}

TEST_F(ws_tunnel_test, a_server_that_does_not_switch_fails_the_handshake) {
  struct Case {
    const char* what;
    std::string answer;
    int64_t timeout_ms;
    std::string failure;
  };
  // Each case fails at a different point, which the texts tell apart: the status, the syntax of
  // the head, and the silence of a server that took the request but sends nothing. In the last one
  // the connection stays open, so only the 250 ms can end the attempt.
  const Case cases[] = {
      {"an answer other than 101", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", k_timeout, k_received_error},
      {"a head the parser refuses", "HTTP/1.1 101\r\nno colon here\r\n\r\n", k_timeout,
       "HTTP parser: missing \":\": no colon here"},
      // The idle time-out of the handshake is the factory's.
      {"no answer", "", 250, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The lambda refers to an element of cases, which outlives the server of this round.
    ws_server server(ws_server::script([&c](const std::string&) { return c.answer; }));
    user = refc_obj<tls_user>(new tls_user);
    vexa::wstun_netmt(vexa::qexecutor{}, c.timeout_ms, user, server.hostport(), nullptr, roots_, {}, {});
    EXPECT_EQ(only_failure(), c.failure);
  }
}

// Answers every request for credentials with one user, on a thread of its
// own.
class fixed_prompt final : public vexa::httpt_auth_engine::i_httpt_password {
public:
  // The executor is given the address of pool_, so the prompt must stay alive for as long as a
  // request for credentials can still run on it.
  vexa::executor prompt_executor() override { return vexa::executor::of(&pool_); }
  void get_credentials(bool, const std::string&, std::string& user, std::string& password) override {
    user = "alice";
    password = "wonder-land";
  }

private:
  vexa::thread_pool pool_{1, 1000, 0};
};

// Content-Length follows the real size of the body, which lets a client skip the body and find the
// next answer on the same connection. With the default empty body it is 0.
std::string proxy_challenge(const std::string& scheme, const std::string& body = "") {
  return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + scheme +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An NTLM challenge message with no target name.
std::string ntlm_challenge() {
  // The pieces are built with explicit lengths because they contain zero bytes, at which a plain
  // literal would end.
  const std::string message = std::string("NTLMSSP\0\x02\0\0\0", 12) + std::string(8, '\0') +
                              std::string("\x07\x82\x08\x00", 4) + std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  return "NTLM " + xstd::encode_base64(message.data(), message.size(), xstd::base64_encoding).to_string();
}

// A transparent proxy on the way to the server may ask for credentials;
// the upgrade then goes on on a fresh connection (Basic) or on the same
// one after the challenge's body (NTLM), and the answer checked is the
// last one.
TEST_F(ws_tunnel_test, proxy_challenges_on_the_way_are_answered_before_the_upgrade) {
  struct Case {
    const char* what;
    std::vector<std::string> on_upgrade_connection;
    std::vector<std::string> schemes;  // of the Proxy-Authorization of the requests
  };
  // Basic takes two requests: a bare one on the challenged connection and one with credentials on
  // the next. NTLM takes three: the bare one, then two on the second connection with a challenge
  // between them. Were the body "skipped" not passed over, it would be taken for the start of the
  // upgrade answer.
  const Case cases[] = {
      {"Basic", {}, {"", "Basic"}},
      {"NTLM", {proxy_challenge(ntlm_challenge(), "skipped\r\n")}, {"", "NTLM", "NTLM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ws_server::script script(good_answer, frame(2, "through"));
    // The number of expected requests serves as the mark of the scheme: two means Basic, which
    // gets a realm, while the NTLM challenge is the bare scheme name.
    script.challenge_first = proxy_challenge(std::string(c.what) + (c.schemes.size() == 2 ? " realm=\"gate\"" : ""));
    script.challenges_before_upgrade = c.on_upgrade_connection;
    ws_server server(script);
    user = refc_obj<tls_user>(new tls_user);
    const vexa::httpt_password_ref prompt(new fixed_prompt);
    vexa::wstun_netmt(vexa::qexecutor{}, k_timeout, user, server.hostport(), nullptr, roots_, prompt, {});
    ASSERT_TRUE(user->wait_outcome());
    ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), c.schemes.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string authorization = net_test::field_of(requests[i], "Proxy-Authorization");
      // Takes the word before the first blank. A request without the field gives an empty string,
      // which stays empty here and matches the "" expected for the first request.
      EXPECT_EQ(authorization.substr(0, authorization.find(' ')), c.schemes[i]);
      EXPECT_EQ(net_test::field_of(requests[i], "Sec-WebSocket-Key"), net_test::field_of(requests[0], "Sec-WebSocket-Key"))
          << "the same request, now with credentials";
    }
    if (c.schemes.size() == 2) {
      // 17 is the length of "alice:wonder-land": 5 + 1 + 11.
      const std::string credentials = xstd::encode_base64("alice:wonder-land", 17, xstd::base64_encoding).to_string();
      EXPECT_EQ(net_test::field_of(requests[1], "Proxy-Authorization"), "Basic " + credentials);
    }
    EXPECT_TRUE(server.challenged_connection_closes()) << "the challenged connection is given up";
    ASSERT_TRUE(user->wait_received(7));
    EXPECT_EQ(user->received_text(), "through");
    EXPECT_TRUE(user->close());
  }
}

TEST_F(ws_tunnel_test, server_messages_reach_the_caller_as_whole_blocks) {
  const std::string big(k_mib, 'b');
  struct Case {
    const char* what;
    std::string frames;
    std::vector<std::string> receipts;
  };
  // Each receipt is one call to the caller, so the list shows block borders and not just content:
  // fragments must come as one block and separate messages as separate blocks. The last case joins
  // 1,000 and 1,047,576 bytes to exactly 1,048,576.
  const Case cases[] = {
      {"one binary frame each", frame(2, "one") + frame(2, "two"), {"one", "two"}},
      {"a message in three frames",
       frame(2, "abc", false) + frame(0, "def", false) + frame(0, "gh"),
       {"abcdefgh"}},
      {"a masked frame", frame(2, "hidden", true, "\x01\x02\x03\x04"), {"hidden"}},
      {"a pong is passed over", frame(10, "late") + frame(2, "after"), {"after"}},
      {"a frame of the largest size", frame(2, big), {big}},
      {"a joined message of the largest size",
       frame(2, big.substr(0, 1000), false) + frame(0, big.substr(1000)),
       {big}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ws_server server({good_answer, c.frames});
    user = refc_obj<tls_user>(new tls_user);
    open_plain(server);
    // Waiting goes by bytes, comparing by blocks: "one" and "two" end the wait at 6 bytes, but a
    // single block "onetwo" would then fail.
    size_t total = 0;
    for (const std::string& r : c.receipts) total += r.size();
    ASSERT_TRUE(user->wait_received(total));
    EXPECT_EQ(user->receipts(), c.receipts);
    EXPECT_TRUE(user->broken().empty()) << ::testing::PrintToString(user->broken());
    EXPECT_TRUE(user->close());
  }
}

TEST_F(ws_tunnel_test, protocol_violations_end_the_tunnel_after_the_good_messages_before_them) {
  const std::string big(k_mib, 'b');
  // Starts from the two-byte header of an empty frame, changes its length byte to 127 and appends
  // eight bytes, 00 00 00 00 00 10 00 01, which is 0x100001 or 1,048,577.
  std::string too_long_header = frame(2, "");
  too_long_header[1] = 127;
  for (const int byte : {0, 0, 0, 0, 0, 0x10, 0, 1}) too_long_header += static_cast<char>(byte);
  struct Case {
    const char* what;
    std::string frames;
    std::string reason;
  };
  // The expected text depends on who objects. Messages that are well formed but unwanted or out of
  // order fail in 'received'; a frame that is impossible by its header alone fails in the parser.
  // The joined case has two frames within the limit whose sum is 1,048,576 + 1.
  const Case cases[] = {
      {"a text message", frame(1, "text"), k_received_error},
      {"a text message in fragments", frame(1, "te", false) + frame(0, "xt"), k_received_error},
      {"reserved bit 1", frame(2, "x", true, "", 0x40), k_received_error},
      {"reserved bit 3", frame(2, "x", true, "", 0x10), k_received_error},
      {"a continuation without a start", frame(0, "x"), k_received_error},
      {"a new message while one is pending", frame(2, "a", false) + frame(2, "b"), k_received_error},
      {"a joined message one byte over the limit", frame(2, big, false) + frame(0, "x"), k_received_error},
      {"a close frame", frame(8, "\x03\xe8"), k_received_error},
      {"a reserved opcode", frame(3, "x"), k_parse_error},
      {"a fragmented ping", frame(9, "x", false), k_parse_error},
      // Only the header comes: the tunnel must not wait for the payload.
      {"a frame announcing 1,048,577 bytes", too_long_header, k_parse_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "good" proves that messages ahead of the violation are still delivered, and "never" that
    // nothing is read after it, although both lie in the same write as the violation.
    ws_server server({good_answer, frame(2, "good") + c.frames + frame(2, "never")});
    user = refc_obj<tls_user>(new tls_user);
    open_plain(server);
    EXPECT_EQ(only_broken(), c.reason);
    EXPECT_EQ(user->receipts(), std::vector<std::string>{"good"});
    EXPECT_EQ(server.client_bytes(), "") << "nothing is sent back, not even a close frame";
    // This test leaves k_close_fix as it finds it; the next one switches it on and expects the
    // connection to be closed by the tunnel.
    EXPECT_FALSE(server.client_closed()) << "without the fix the far side closes the connection";
    user->transport()->disconnect();
    EXPECT_TRUE(server.wait_client_closed()) << "the caller can still close it";
  }
}

TEST_F(ws_tunnel_test, with_the_close_fix_a_failing_tunnel_closes_its_connection_first) {
  // Switched before the tunnel is opened, so the setting is in force when the close frame behind
  // the answer arrives.
  vexa_testing::flag_switch close_fix(k_close_fix, true);
  ws_server server({good_answer, frame(8, "")});
  open_plain(server);
  EXPECT_EQ(only_broken(), k_received_error);
  // The test does not disconnect anything itself, so the close that the server sees comes from the
  // failing tunnel.
  EXPECT_TRUE(server.wait_client_closed());
  EXPECT_EQ(server.client_bytes(), "");
}

TEST_F(ws_tunnel_test, pings_are_answered_with_unmasked_pongs_even_inside_a_message) {
  struct Case {
    const char* what;
    std::string frames;
    std::string delivered;
  };
  // The ping between fragments must leave the pending message untouched: "ab" and "cd" still
  // arrive joined as "abcd". The frame "end" sent behind each case shows that the tunnel carries
  // on after its pong.
  const Case cases[] = {
      {"a 5-byte ping", frame(9, "hello"), ""},
      {"a masked ping", frame(9, "hello", true, "\x10\x20\x30\x40"), ""},
      {"a ping between fragments", frame(2, "ab", false) + frame(9, "hello") + frame(0, "cd"), "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ws_server server({good_answer, c.frames + frame(2, "end")});
    user = refc_obj<tls_user>(new tls_user);
    open_plain(server);
    // A pong for "hello" is 2 header bytes and 5 of payload. Its first byte is 0x80 for fin plus
    // opcode 10, which is 0x8a; for the masked ping the payload comes back in clear.
    ASSERT_TRUE(server.wait_client_bytes(7));
    EXPECT_EQ(server.client_bytes(), std::string("\x8a\x05hello")) << "fin, pong, unmasked, the ping's payload";
    ASSERT_TRUE(user->wait_received(c.delivered.size() + 3));
    EXPECT_EQ(user->received_text(), c.delivered + "end");
    EXPECT_TRUE(user->close());
  }
}

TEST_F(ws_tunnel_test, sends_leave_as_unmasked_binary_frames_of_at_most_one_mib) {
  struct Case {
    const char* what;
    size_t size;
    std::vector<size_t> frames;
  };
  // The sizes cover the three length forms and the split: 2,500,000 - 2 * 1,048,576 = 402,848.
  // Exactly one MiB must stay one frame, without an empty one behind it.
  const Case cases[] = {
      {"a small block", 5, {5}},
      {"a 16-bit length", 300, {300}},
      {"exactly the limit", k_mib, {k_mib}},
      {"2,500,000 bytes", 2500000, {k_mib, k_mib, 402848}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ws_server server({});
    user = refc_obj<tls_user>(new tls_user);
    open_plain(server);
    std::string block(c.size, '\0');
    // The term i * 7 alone repeats every 256 bytes, which divides one MiB evenly, so the two full
    // pieces would be alike and an exchange would go unnoticed. Adding i / 251 makes them differ.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
    user->send(block);
    size_t wire = 0;
    // Adds the header of an unmasked frame to each payload: 2, 4 or 10 bytes. For the largest
    // block this gives 2,500,000 + 3 * 10 = 2,500,030.
    for (const size_t f : c.frames) wire += f + (f < 126 ? 2 : f < 65536 ? 4 : 10);
    ASSERT_TRUE(server.wait_client_bytes(wire));
    const std::string bytes = server.client_bytes();
    EXPECT_EQ(bytes.size(), wire);
    const std::vector<sent_frame> frames = frames_in(bytes);
    ASSERT_EQ(frames.size(), c.frames.size());
    std::string joined;
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(frames[i].fin);
      EXPECT_EQ(frames[i].rsv, 0);
      EXPECT_EQ(frames[i].opcode, 2) << "complete binary messages, never continuations";
      EXPECT_FALSE(frames[i].masked);
      EXPECT_EQ(frames[i].payload.size(), c.frames[i]);
      joined += frames[i].payload;
    }
    // Comparing to a bool keeps megabytes of binary data out of the message when this fails.
    EXPECT_TRUE(joined == block) << "the pieces carry the block in order";
    EXPECT_TRUE(user->close());
  }
}

// Reads one line of hex: the bytes the client sent. Prints opcode, fin and
// length of each frame as an independent parser reads them (frames of
// this tunnel are unmasked), then the SHA-1 of all payloads joined.
const char* const k_websockets_reader = R"(
import hashlib, sys
from websockets.frames import Frame
from websockets.streams import StreamReader
reader = StreamReader()
reader.feed_data(bytes.fromhex(sys.stdin.readline().strip()))
reader.feed_eof()
joined = hashlib.sha1()
while reader.buffer:
    parser = Frame.parse(reader.read_exact, mask=False)
    try:
        next(parser)
        raise SystemExit('incomplete frame')
    except StopIteration as done:
        frame = done.value
    joined.update(frame.data)
    print(frame.opcode.value, int(frame.fin), len(frame.data))
print(joined.hexdigest())
)";

TEST_F(ws_tunnel_test, the_frames_on_the_wire_read_back_with_python_websockets) {
  // Tries the import in a process of its own. A nonzero status skips the test, so a machine
  // without the module reports a skip and not a failure.
  if (std::system((vexa_testing::python_command() + " -c 'import websockets' >/dev/null 2>&1").c_str()) != 0)
    GTEST_SKIP() << "python3-websockets is not installed: cross-check skipped";
  ws_server server({});
  open_plain(server);
  std::string large(2500000, '\0');
  // 253 does not divide one MiB: the second piece starts with the value 144 where the first starts
  // with 0, so pieces in the wrong order would change the digest.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 253);
  user->send(large);
  user->send("small");
  // Two full frames, the rest of 402,848 bytes and "small", each with its header, come to
  // 2,500,037 bytes.
  const size_t wire = 2 * (k_mib + 10) + 402848 + 10 + 5 + 2;
  ASSERT_TRUE(server.wait_client_bytes(wire));
  // Fed in the order of the two sends, as the reader hashes the payloads in the order of the
  // frames. One digest over both thus checks content and order, while the printed lines check how
  // the data was cut.
  xstd::sha1 digest;
  digest.update(large.data(), large.size());
  digest.update("small", 5);
  const std::string sum = digest.finish();
  const std::vector<std::string> lines =
      vexa_testing::python_lines(k_websockets_reader, {xstd::hexcode(server.client_bytes())});
  EXPECT_EQ(lines, (std::vector<std::string>{"2 1 1048576", "2 1 1048576", "2 1 402848", "2 1 5",
                                             xstd::hexcode(sum)}));
  EXPECT_TRUE(user->close());
}

TEST_F(ws_tunnel_test, frames_right_behind_the_answer_reach_the_caller_first) {
  // The second frame is cut in the middle; its rest comes later.
  const std::string second = frame(2, "second");
  // frame(2, "second") is 8 bytes long, so the first four are its header and "se". The tunnel has
  // to keep them until "cond" arrives.
  ws_server server({good_answer, frame(2, "first") + second.substr(0, 4)});
  open_plain(server);
  // Receiving "first" now shows that a complete message is not held back by the torn one behind
  // it.
  ASSERT_TRUE(user->wait_received(5));
  server.send(second.substr(4) + frame(2, "third"));
  ASSERT_TRUE(user->wait_received(5 + 6 + 5));
  EXPECT_EQ(user->receipts(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(user->close());
}

TEST_F(ws_tunnel_test, the_end_of_the_connection_reaches_the_caller_with_its_reason) {
  {
    ws_server server({});
    open_plain(server);
    user->transport()->disconnect();
    EXPECT_EQ(only_broken(), "disconnect");
    EXPECT_TRUE(server.wait_client_closed());
  }
  {
    // Held by pointer so that the server can be destroyed while the tunnel is up: its destructor
    // shuts the connection down, which the client sees as the far side closing.
    auto server = std::make_unique<ws_server>(ws_server::script{});
    user = refc_obj<tls_user>(new tls_user);
    open_plain(*server);
    server.reset();
    EXPECT_EQ(only_broken(), "remote closed");
  }
  {
    ws_server server({good_answer, frame(2, "refused") + frame(2, "never")});
    user = refc_obj<tls_user>(new tls_user);
    // Has to be set before the tunnel is opened, since the first message comes right behind the
    // answer and may be delivered at once.
    user->throw_on_first_receipts(1);
    open_plain(server);
    EXPECT_EQ(only_broken(), "sink refuses") << "a caller that refuses a block ends the tunnel";
    EXPECT_EQ(user->receipts(), std::vector<std::string>{"refused"});
  }
}

TEST_F(ws_tunnel_test, nothing_outlives_the_end_of_the_tunnel) {
  struct Case {
    const char* what;
    std::string answer_bytes;  // empty: a good answer and one message
    bool caller_closes;
  };
  const Case cases[] = {
      {"the caller closes", "", true},
      {"a protocol error, then the server closes", frame(8, ""), false},
      {"a refused handshake, then the server closes", "HTTP/1.1 403 Forbidden\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters are global to the process, so the test compares with their values from before
    // this round and not with zero.
    const int32_t transports = vexa::g_netmt_transport_counter.load();
    const int32_t sinks = vexa::g_netmt_sink_counter.load();
    const int32_t attempts = vexa::g_netmt_accept_connection_counter.load();
    {
      // rfind with position 0 tests for a prefix. Bytes starting with "HTTP" are used as the
      // answer itself, with nothing behind it; other bytes go behind a good answer, followed by
      // the message "x".
      const bool refused = c.answer_bytes.rfind("HTTP", 0) == 0;
      auto server = std::make_unique<ws_server>(ws_server::script(
          [&](const std::string& key) { return refused ? c.answer_bytes : good_answer(key); },
          refused ? "" : c.answer_bytes + frame(2, "x")));
      user = refc_obj<tls_user>(new tls_user);
      vexa::wstun_netmt(vexa::qexecutor{}, k_timeout, user, server->hostport(), nullptr, roots_, {}, {});
      ASSERT_TRUE(user->wait_outcome());
      if (c.caller_closes) {
        ASSERT_TRUE(user->wait_received(1));
        EXPECT_TRUE(user->close());
      } else if (!refused) {
        EXPECT_TRUE(user->wait_broken());
      }
      // Ends the connection for the cases in which the caller did not close. The next line then
      // drops the test's reference to the old user; while either still held on, the counts could
      // not be expected to fall.
      server.reset();
      user = refc_obj<tls_user>(new tls_user);
    }
    // Connections of earlier tests may still be ending, so the counts may
    // end below where they began, never above.
    const auto counters_back = [&] {
      return vexa::g_netmt_transport_counter.load() <= transports && vexa::g_netmt_sink_counter.load() <= sinks &&
             vexa::g_netmt_accept_connection_counter.load() <= attempts;
    };
    const auto give_up = std::chrono::steady_clock::now() + net_test::generous;
    // Connections are taken down on other threads, so the counts may fall a little after the last
    // reference is gone. Polling up to a bound allows for that, and the checks below then name the
    // counter that stayed too high.
    while (!counters_back() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(vexa::g_netmt_transport_counter.load(), transports);
    EXPECT_LE(vexa::g_netmt_sink_counter.load(), sinks);
    EXPECT_LE(vexa::g_netmt_accept_connection_counter.load(), attempts);
  }
}

// Counts the connections it is applied to.
class counting_settings final : public vexa::i_netmt_connection_settings {
public:
  void apply(const refc_obj<vexa::i_netmt_transport>&) override { ++applied; }
  // Atomic because apply is called by the tunnel, possibly on another thread than the one that
  // reads the count here.
  std::atomic<int> applied{0};
};

TEST_F(ws_tunnel_test, the_socket_settings_reach_the_one_tcp_connection_of_every_form) {
  const tls_test::test_pki& pki = tls_test::test_pki::get();
  for (const char* form : {"straight", "through a proxy", "over TLS"}) {
    SCOPED_TRACE(form);
    const std::string kind = form;
    ws_server server(ws_server::script(good_answer, "", kind == "through a proxy"));
    // Started for each form to keep the loop uniform, though only the TLS form connects to it. It
    // forwards what it decrypts to the ws_server.
    const net_test::python_peer front(k_tls_front, {pki.server_cert(), pki.server_key(), std::to_string(server.port())});
    ASSERT_TRUE(front.listening());
    user = refc_obj<tls_user>(new tls_user);
    const refc_obj<counting_settings> settings(new counting_settings);
    if (kind == "straight") {
      vexa::wstun_netmt(vexa::qexecutor{}, k_timeout, user, server.hostport(), nullptr, roots_, {}, settings);
    } else if (kind == "through a proxy") {
      vexa::wstun_proxy_netmt(vexa::qexecutor{}, k_timeout, user, "relay.example", server.hostport(), nullptr, roots_,
                              {}, settings);
    } else {
      // The name "localhost" is needed because this form verifies strictly and the test
      // certificate is made out to that name.
      vexa::wsstun_netmt(vexa::qexecutor{}, k_timeout, user, "localhost:" + std::to_string(front.port()), {}, true,
                         roots_, {}, settings);
    }
    ASSERT_TRUE(user->wait_outcome());
    ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
    // Exactly 1 also through the proxy, where the CONNECT and the upgrade are two requests on one
    // connection.
    EXPECT_EQ(settings->applied.load(), 1);
    EXPECT_TRUE(user->close());
  }
}

TEST_F(ws_tunnel_test, through_a_proxy_the_upgrade_goes_inside_the_connect_tunnel) {
  // The server's address is never resolved by the client: the proxy
  // reaches it. Port 80 is the scheme's default and is left out of the
  // upgrade's Host and Origin.
  struct Case {
    std::string target;
    std::string connect_target;
    std::string host;
  };
  // CONNECT names the port in each case, while the upgrade's Host drops it when it is 80:
  // "relay.example" asks the proxy for "relay.example:80" but keeps Host "relay.example". With
  // 8443 both carry the port.
  const Case cases[] = {
      {"relay.example", "relay.example:80", "relay.example"},
      {"relay.example:80", "relay.example:80", "relay.example"},
      {"relay.example:8443", "relay.example:8443", "relay.example:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // One ws_server plays both parts: it answers the CONNECT with 200 and then the upgrade on the
    // same connection, hence the two recorded requests.
    ws_server proxy({good_answer, frame(2, "hello"), true});
    user = refc_obj<tls_user>(new tls_user);
    vexa::wstun_proxy_netmt(vexa::qexecutor{}, k_timeout, user, c.target, proxy.hostport(), nullptr, roots_, {}, {});
    ASSERT_TRUE(user->wait_outcome());
    ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
    const std::vector<std::string> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "CONNECT " + c.connect_target + " HTTP/1.1\r\nHost: " + c.connect_target +
                               "\r\nUser-Agent: Quor\r\n\r\n");
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "GET /webaccess/wstun HTTP/1.1");
    EXPECT_EQ(net_test::field_of(requests[1], "Host"), c.host);
    EXPECT_EQ(net_test::field_of(requests[1], "Origin"), "http://" + c.host);
    ASSERT_TRUE(user->wait_received(5));
    EXPECT_EQ(user->received_text(), "hello");
    user->send("up");
    ASSERT_TRUE(proxy.wait_client_bytes(4));
    // 0x82 is fin with opcode 2, followed by the length. The hex escape ends before 'u' because
    // that is no hex digit; a payload starting with a to f would have to be written as a separate
    // literal.
    EXPECT_EQ(proxy.client_bytes(), std::string("\x82\x02up"));
    EXPECT_TRUE(user->close());
  }
}

TEST_F(ws_tunnel_test, the_tls_form_runs_the_upgrade_inside_tls) {
  struct Case {
    const char* what;
    bool strict;
    std::string host;
    bool accepted;
  };
  const Case cases[] = {
      {"verifying TLS to the certificate's name", true, "localhost", true},
      {"opportunistic TLS to another name", false, "127.0.0.1", true},
      {"verifying TLS to another name", true, "127.0.0.1", false},
  };
  const tls_test::test_pki& pki = tls_test::test_pki::get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ws_server server({good_answer, frame(2, "secret")});
    net_test::python_peer front(k_tls_front, {pki.server_cert(), pki.server_key(), std::to_string(server.port())});
    ASSERT_TRUE(front.listening());
    user = refc_obj<tls_user>(new tls_user);
    // The port is the front's, not the server's. As it is not the default of the scheme, Host and
    // Origin must repeat it.
    const std::string target = c.host + ":" + std::to_string(front.port());
    vexa::wsstun_netmt(vexa::qexecutor{}, k_timeout, user, target, {}, c.strict, roots_, {}, {});
    ASSERT_TRUE(user->wait_outcome());
    if (!c.accepted) {
      ASSERT_EQ(user->failures().size(), 1u);
      // The refusal has to name the host that was checked, which sets a failed name check apart
      // from other TLS failures.
      EXPECT_NE(user->failures()[0].find("hostname=" + c.host), std::string::npos) << user->failures()[0];
      EXPECT_TRUE(server.requests().empty()) << "no upgrade request leaves an unverified session";
      continue;
    }
    ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
    const std::vector<std::string> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(net_test::field_of(requests[0], "Host"), target);
    EXPECT_EQ(net_test::field_of(requests[0], "Origin"), "https://" + target);
    ASSERT_TRUE(user->wait_received(6));
    EXPECT_EQ(user->received_text(), "secret");
    // Checks the way up through TLS as well: the server, which sees the decrypted stream, must
    // find 2 header bytes and "reply".
    user->send("reply");
    ASSERT_TRUE(server.wait_client_bytes(7));
    EXPECT_EQ(server.client_bytes(), std::string("\x82\x05reply"));
    EXPECT_TRUE(user->close());
  }
}

}  // namespace

namespace {

// Verifying TLS end to end with the server, carried inside the tunnel
// (the plain forms given TLS parameters, straight or through a proxy) or
// around it (CONNECT, then TLS, then the upgrade); the peer answers every
// message reversed.
TEST(ws_tunnel_tls_test, verifying_tls_reaches_the_server_inside_or_around_the_tunnel) {
  const tls_test::test_pki& pki = tls_test::test_pki::get();
  const vexa::conn_ssl_params ssl;
  struct Case {
    const char* mode;
    std::string host;  // the certificate names "localhost"
    // An empty list marks a case that must fail on the certificate's name; otherwise these are the
    // lines the peer prints, in the order it reads the requests.
    std::vector<std::string> request_lines;  // with the peer's port for %
  };
  const Case cases[] = {
      {"inside", "localhost", {"GET /webaccess/wstun HTTP/1.1"}},
      {"proxied", "localhost", {"CONNECT localhost:% HTTP/1.1", "GET /webaccess/wstun HTTP/1.1"}},
      {"inside-proxied", "localhost", {"CONNECT localhost:% HTTP/1.1", "GET /webaccess/wstun HTTP/1.1"}},
      {"inside", "127.0.0.1", {}},
      {"proxied", "127.0.0.1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " to " + c.host);
    net_test::python_peer peer(k_ws_peer, {c.mode, pki.server_cert(), pki.server_key()});
    ASSERT_TRUE(peer.listening());
    const std::string target = c.host + ":" + std::to_string(peer.port());
    const refc_obj<tls_user> user(new tls_user);
    vexa::syscert_ctx roots;
    // The peer is proxy and server in one, so proxy address and target share its port. That port
    // is known only at run time, hence the '%' in the expected CONNECT lines.
    const std::string proxy = "127.0.0.1:" + std::to_string(peer.port());
    const std::string mode = c.mode;
    // "inside" and "inside-proxied" hand TLS parameters to the plain factories, which run TLS in
    // the WebSocket messages. "proxied" uses the factory that sets up TLS first and sends the
    // upgrade through it.
    if (mode == "inside") {
      vexa::wstun_netmt(vexa::qexecutor{}, k_timeout, user, target, &ssl, roots, {}, {});
    } else if (mode == "inside-proxied") {
      vexa::wstun_proxy_netmt(vexa::qexecutor{}, k_timeout, user, target, proxy, &ssl, roots, {}, {});
    } else {
      vexa::wsstun_proxy_netmt(vexa::qexecutor{}, k_timeout, user, target, proxy, ssl, true, roots, {}, {});
    }
    ASSERT_TRUE(user->wait_outcome());
    if (c.request_lines.empty()) {
      // In the "inside" mode the upgrade has already succeeded when the certificate is checked,
      // yet the caller must hear of a failure and not of a connection.
      ASSERT_EQ(user->failures().size(), 1u) << "the certificate does not name " << c.host;
      EXPECT_NE(user->failures()[0].find("hostname=" + c.host), std::string::npos) << user->failures()[0];
      continue;
    }
    ASSERT_EQ(user->accepted_count(), 1u) << ::testing::PrintToString(user->failures());
    user->send("verified");
    ASSERT_TRUE(user->wait_received(8));
    // The reversed text can only come from the peer having decrypted the message and answered it,
    // so both directions are covered by one comparison.
    EXPECT_EQ(user->received_text(), "deifirev");
    // Taken by value, as the placeholder is replaced in the copy and the table stays unchanged.
    for (std::string line : c.request_lines) {
      const size_t port_at = line.find('%');
      if (port_at != std::string::npos) line.replace(port_at, 1, std::to_string(peer.port()));
      EXPECT_EQ(peer.next_line(), line);
    }
    EXPECT_TRUE(user->close());
  }
}

}  // namespace
