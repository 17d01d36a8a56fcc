/*
 * Runs many numbered channels over one relay transport, after an HTTP-like request and answer have
 * set the link up. start_and_wait sends the request and blocks; received, fed by the transport,
 * parses the answer, picks the server certificates and wakes it, and from then on cuts the
 * incoming bytes into frames for the sink. Channel 0 carries commands and channel 1 carries SSL
 * records, whose plaintext is again a run of frames with channels of their own. Shared state is
 * guarded by library_lock, while the transport and sink handles have refs_mutex_, so that
 * disconnect can take them away while other threads hold copies. Redirects and failures leave
 * start_and_wait as exceptions.
 */
#include "vexa-rpt/relay-mux/rpt_mux.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <mbedtls/pk.h>

#include "base/core/exception.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/net/ip_address.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "base/text/url.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "vexa-rpt/auto-transport/connect_target.h"
#include "vexa-rpt/http-tunnels/http_head.h"
#include "vexa-rpt/http-tunnels/tunnel_target.h"
#include "vexa-ssl/mbedtls.h"
#include "vexa-ssl/rpt_mbedtls.h"
#include "vexa-ssl/verify_rsa.h"

namespace {

flag::item flag_2022_07_20_LIB_1261_georeconnect_ca("2022-07-20 LIB-1261 georeconnect ca", false);
flag::item flag_2019_11_06_LIB_1051_save_additional_to_new_target_server(
    "2019-11-06 LIB-1051 save additional to new target server", false);

// Upper bound for a frame's announced length, 16,777,215 bytes; take_frame applies it before it
// waits for the frame's bytes.
constexpr uint64_t k_max_frame_length = 0xFFFFFF;
// The pause between two looks at the link while the keys do not come.
constexpr int64_t k_keys_wait_ms = 7000;
constexpr int64_t k_silent_link_ms = 15000;
constexpr int64_t k_keys_limit_ms = 120000;

std::atomic<int64_t> g_mux_sequence{0};

// One overload for each argument type that log_line is used with, so a single call can mix
// strings, literals and ints.
std::string as_text(const std::string& text) { return text; }
std::string as_text(const char* text) { return text; }
std::string as_text(int value) { return std::to_string(value); }

template <typename... Args>
void log_line(const vexa::errlog& log, const char* text, const Args&... args) {
  vexa::fmt line(text);
  (line.add(as_text(args)), ...);
  log.log(line.str());
}

// The last character of the sink's name is overwritten by a dot, so a name "S12 " with a trailing
// blank gives "S12.MUXV.0 " for the first multiplexer. The counter is atomic and shared, which
// keeps the tags of concurrent multiplexers apart.
std::string make_tag(const std::string& sink_name) {
  std::string tag = sink_name;
  if (!tag.empty()) tag.back() = '.';
  return tag + "MUXV." + std::to_string(g_mux_sequence.fetch_add(1)) + " ";
}

// Both numbers go in front of what the frame already holds. The channel is put on first, so the
// length counts it too: 5 payload bytes behind a one-byte channel number are announced as 6.
// take_frame reads the length first and then the channel.
void put_frame_header(netbuf& frame, int64_t channel) {
  vexa::vint_push(frame, static_cast<uint64_t>(channel), false);
  vexa::vint_push(frame, static_cast<uint64_t>(frame.size()), false);
}

// A frame from the front of buffer, or false while it is incomplete.
bool take_frame(netbuf& buffer, int64_t& channel, netbuf& payload) {
  uint64_t length = 0;
  int count = 0;
  if (!vexa::vint_read_front(buffer, length, count)) return false;
  // An oversized length throws as soon as it can be read, rather than letting the buffer grow
  // while the frame is awaited.
  if (length > k_max_frame_length) throw vexa::exception::function("unpack_pkt");
  // Nothing has been removed from buffer yet, so an incomplete frame can be tried again from its
  // start when more bytes arrive.
  if (static_cast<uint64_t>(buffer.size() - count) < length) return false;
  netbuf frame(buffer, count, static_cast<int>(length));
  buffer.erase_front(count + static_cast<int>(length));
  uint64_t id = 0;
  if (!vexa::vint_pop_front(frame, id)) throw vexa::exception::function("unpack_pkt");
  channel = static_cast<int64_t>(id);
  payload = std::move(frame);
  return true;
}

netbuf command_of(const std::string& name) {
  netbuf command;
  vexa_packet<std::string>::push(command, name);
  return command;
}

}  // namespace

namespace vexa {

rptMuxSink::~rptMuxSink() = default;

const char k_pin_target_option[] = "pin_target";
const char* const k_embedded_key_options[2] = {"key_cs", "key_cs_latest"};

// Packs the embedded certificates and the pin target into the text that the constructor takes as
// options. Empty values are left out, and with nothing to carry the result is an empty string,
// which the constructor does not try to unpack.
std::string rptMux_connect_options_text(const string_map& connect_options, const std::string& pin_target) {
  string_map carried;
  for (const char* key : k_embedded_key_options) {
    const auto found = connect_options.find(key);
    if (found != connect_options.end() && !found->second.empty()) carried[key] = found->second;
  }
  if (!pin_target.empty()) carried[k_pin_target_option] = pin_target;
  if (carried.empty()) return {};
  netbuf packet;
  push_string_map(packet, carried);
  return packet.to_string();
}

void push_string_map(netbuf& buffer, const string_map& map) {
  for (const auto& [key, value] : map) {
    vexa_packet<std::string>::push(buffer, key);
    vexa_packet<std::string>::push(buffer, value);
  }
  vexa_packet<unsigned long long>::push(buffer, map.size());
}

void pop_string_map(netbuf& buffer, string_map& map) {
  unsigned long long count = 0;
  vexa_packet<unsigned long long>::pop(buffer, count);
  // Every entry takes at least two length bytes.
  if (count > static_cast<unsigned long long>(buffer.size()) / 2) throw exception(packet_parse_e);
  // The old content goes only after the count has been accepted. With 10 bytes left a count of 5
  // passes and 6 throws with map untouched, but a failure inside the loop leaves the entries read
  // so far.
  map.clear();
  for (unsigned long long i = 0; i < count; ++i) {
    std::string key;
    std::string value;
    vexa_packet<std::string>::pop(buffer, value);
    vexa_packet<std::string>::pop(buffer, key);
    map[key] = value;
  }
}

// The id is the hex form of the first 4 bytes of the SHA-512 over the certificate text as given.
// Two texts of the same certificate that differ in a line break therefore have different ids.
std::string rptMux_get_key_cs_id(const std::string& certificate) {
  xstd::sha512 hash;
  hash.update(certificate.data(), certificate.size());
  const std::string digest = hash.finish();
  return xstd::hexcode(digest.data(), 4);
}

bool rptMux_key_cs_signature_match(const std::string& new_certificate, const string_map& data,
                                   const std::string& signer) {
  // The signature's name contains the id of the signing certificate, so the server can send
  // signatures by several older certificates and the one matching the saved certificate is found.
  const auto signature = data.find("key_cs_latestsig_" + rptMux_get_key_cs_id(signer));
  if (signature == data.end()) return false;
  try {
    mbedtls_x509 parsed;
    parsed.parse(signer);
    mbedtls_pk_context& key = parsed.chain()->pk;
    // mbedtls_pk_rsa gives a usable RSA context only for an RSA key, so the type has to be checked
    // before it is called below.
    if (mbedtls_pk_get_type(&key) != MBEDTLS_PK_RSA) return false;
    xstd::sha512 hash;
    hash.update(new_certificate.data(), new_certificate.size());
    const std::string digest = hash.finish();
    const std::string& bytes = signature->second;
    return verify_rsa(*mbedtls_pk_rsa(key), reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(digest.data()),
                      static_cast<int>(digest.size()));
  } catch (const exception&) {
    return false;
  }
}

// ---- the relay's answer ----

// The answer's head as the HTTP head parser reads it, with the bytes it
// took kept for the log.
struct rptMux::response {
  xstd::http head;
  std::string text;

  response() { head.is_request = false; }

  // True once the head is complete; what follows it is returned in rest.
  // Throws the parser's error on a malformed or oversized head.
  bool feed(const netbuf& bytes, netbuf& rest) {
    const bool complete = head.push(bytes, rest);
    // The parser holds at most its cap, so the copy stays as small.
    text += netbuf(bytes, 0, complete ? bytes.size() - rest.size() : bytes.size()).to_string();
    // Only line ends at the tail are cut. If the text holds nothing else, find_last_not_of returns
    // npos, adding 1 wraps it to 0 and the whole text is erased.
    if (complete) text.erase(text.find_last_not_of("\r\n") + 1);
    return complete;
  }

  std::string get(const std::string& name) const { return head.get_field(name); }
};

// ---- the multiplexer ----

rptMux::rptMux(const object<rptMuxSink>& sink, const std::string& original, const std::string& target,
               const std::string& additional, const std::string& options, xstd::StorageLocation location,
               const std::string& service, const conn_ssl_params& ssl_params)
    : tag_(make_tag(sink->name())),
      log_("MUXV", true, &tag_),
      sink_(sink),
      response_(std::make_unique<response>()),
      original_(original),
      target_(target),
      additional_(additional),
      service_(service),
      ssl_protocol_(ssl_params.protocol),
      ssl_ciphers_(ssl_params.ciphers),
      location_(location) {
  // The options are a packed string map, as rptMux_connect_options_text makes it; text that does
  // not parse makes the constructor throw.
  if (!options.empty()) {
    netbuf packet = netbuf::from_string(options);
    pop_string_map(packet, options_);
  }
}

rptMux::~rptMux() = default;

// Has to come before start_and_wait, because build_request reads both switches when it puts the
// request together and the answer is judged by them later.
void rptMux::allow_georeconnect() {
  georeconnect_allowed_ = true;
  if (flag_2022_07_20_LIB_1261_georeconnect_ca.enabled()) check_address_allowed_ = true;
}

// A non-empty address is what turns service reconnect on; with an empty one the service fields of
// the answer are not looked at.
void rptMux::allow_servicereconnect(const std::string& address, bool disable_reverse_proxy) {
  servicereconnect_address_ = address;
  disable_reverse_proxy_ = disable_reverse_proxy;
}

// Returns a handle taken under the mutex, so the caller can use the transport without holding it
// while disconnect swaps the member out. After disconnect the handle is empty.
object<rptTransport> rptMux::current_transport() const {
  std::lock_guard<std::mutex> hold(refs_mutex_);
  return transport_;
}

object<rptMuxSink> rptMux::current_sink() const {
  std::lock_guard<std::mutex> hold(refs_mutex_);
  return sink_;
}

void rptMux::add_georeconnect_check(std::string& request) {
  // A copy, because extract_lb_server cuts the prefix off the string it is given: "-5-.host"
  // becomes "host" with number 5, while target_ has to reach the request unchanged.
  std::string target = target_;
  int lb = 0;
  const char* refusal = nullptr;
  if (extract_lb_server(lb, target))
    refusal = "not using georeconnect, target [%1%] is a LB server address";
  else if (target.find('*') == std::string::npos)
    refusal = "not using georeconnect, target [%1%] has no wildcard";
  else if (target.rfind("server", 0) == 0 && target.size() >= 7 && std::isdigit(static_cast<unsigned char>(target[6])))
    refusal = "not using georeconnect, target [%1%] is a server address";
  if (refusal) {
    log_.log_fmt_s(refusal, target);
    // Clearing the switch also makes read_response_headers ignore a georeconnect suggestion that
    // the server sends anyway.
    georeconnect_allowed_ = false;
    return;
  }
  std::string ip = my_saved_ip(original_);
  // Without a usable saved address the field is still sent, with "?" as its value.
  if (!ip_address::is_ip(ip)) ip = "?";
  request += "Check-Last-Public-Ip: " + ip + "\r\n";
  log_.log_fmt_s("sending last public IP [%1%] to be checked for georeconnect", ip);
}

std::string rptMux::build_request() {
  std::string request = "MUXV2 / HTTP/1.0\r\n";
  if (mode_ == at_ssl_strict) {
    // Strict mode skips both the certificate choice and the wait for connection keys, so embedded
    // certificates and other options have no part in it.
    options_.clear();
    request += "Connection-Data: SSL\r\n";
  } else {
    request += "Connection-Data: 1\r\n";
  }
  request += "Udp-Service-Access: 1\r\n";
  if (georeconnect_allowed_)
    add_georeconnect_check(request);
  else
    log_.log_fmt("georeconnect is disabled");
  if (!servicereconnect_address_.empty()) {
    log_.log_fmt("servicereconnect is enabled");
    request += "Service-Address: " + servicereconnect_address_ + "\r\n";
    if (flag_2022_07_20_LIB_1261_georeconnect_ca.enabled()) request += "Service-Reconnect: 1\r\n";
  } else {
    log_.log_fmt("servicereconnect is disabled");
  }
  std::string service;
  // parse_additional gets a copy to work on, so additional_ keeps the text given to the
  // constructor.
  std::string additional = additional_;
  int64_t additional_number = 0;
  if (parse_additional(additional_number, service, additional)) {
    request += "Service: " + service + "\r\n";
    // The second condition keeps the request to one Service-Address field, since the service
    // reconnect branch above has already written its own.
    if (flag_2019_11_06_LIB_1051_save_additional_to_new_target_server.enabled() && servicereconnect_address_.empty())
      request += "Service-Address: " + service + "\r\n";
  }
  request += "Connection-Target-Original: " + original_ + "\r\n";
  request += "Connection-Target: " + target_ + "\r\n";
  if (!service_.empty()) {
    request += "Connection-Service: " + service_ + "\r\n";
    if (!servicereconnect_address_.empty() && disable_reverse_proxy_) request += "Connection-No-Reverse-Proxy: 1\r\n";
  }
  if (flag_2022_07_20_LIB_1261_georeconnect_ca.enabled()) {
    if (check_address_allowed_ && !service_.empty()) {
      log_.log_fmt("georeconnect/check-address is enabled");
      request += "Check-Address: 1\r\n";
    } else {
      log_.log_fmt("georeconnect/check-address is disabled");
    }
  }
  // The empty line ends the head, so further fields have to be added before this point.
  request += "Lb-Support: 1\r\n\r\n";
  return request;
}

void rptMux::start_and_wait(const object<rptTransport>& transport, long timeout_seconds, at_ssl_mode mode) {
  {
    library_lock hold;
    mode_ = mode;
  }
  {
    // The handle is stored before the request goes out, because the answer may arrive on another
    // thread at once and its handling reaches the transport through current_transport.
    std::lock_guard<std::mutex> hold(refs_mutex_);
    transport_ = transport;
  }
  const std::string request = build_request();
  log_.log_fmt_s("sending request: [%1%]", request);
  transport->send(netbuf::from_string(request));
  // The wait's own result is not used; the flags read below tell an answer from a timeout or a
  // disconnect. Widening to 64 bits first keeps the product from overflowing where long has 32
  // bits.
  response_semaphore_.wait_ms(int64_t{timeout_seconds} * 1000);
  {
    library_lock hold;
    // disconnect clears response_ok_ before it posts the semaphore, so a link that breaks during
    // the wait ends here as well.
    if (!response_received_ || !response_ok_) throw exception("ok response not received");
  }
  // The order of these checks is the priority of the redirects. A service reconnect goes first and
  // carries a georeconnect inside it, so neither hides the other; next comes an address reconnect
  // with its target, and last a plain georeconnect, whose empty target means connecting again with
  // unchanged parameters.
  if (!sr_target_.empty())
    throw servicereconnect(sr_georeconnect_too_, georeconnect(sr_georeconnect_target_), sr_target_, sr_ports_);
  if (flag_2022_07_20_LIB_1261_georeconnect_ca.enabled() && !address_reconnect_target_.empty())
    throw georeconnect(address_reconnect_target_);
  if (georeconnect_signalled_) throw georeconnect(std::string());
  if (mode_ == at_ssl_strict) return;
  wait_for_keys();
}

// Asks the server for the connection keys, naming the hash of the set already known, and returns
// once handle_connection_keys has set keys_done_. A hash from the options outranks one stored for
// the grid, and an empty hash is sent if there is neither.
void rptMux::wait_for_keys() {
  std::string key_hash;
  {
    library_lock hold;
    key_hash = options_["key_hash"];
    if (!key_hash.empty()) {
      log_.log_fmt_s("connection keys: predefined key_hash=[%1%]", xstd::hexcode(key_hash));
    } else if (connection_def_ && !(key_hash = connection_def_->get_grid_setting("key_hash")).empty()) {
      log_.log_fmt_s("connection keys: cached key_hash=[%1%]", xstd::hexcode(key_hash));
    } else {
      log_.log_fmt("connection keys: no predefined or cached key_hash");
    }
  }
  netbuf command;
  vexa_packet<std::string>::push(command, key_hash);
  vexa_packet<std::string>::push(command, "connection-keys");
  // Each pause counts from a time read before the request (or the ping)
  // that comes ahead of it goes out, so whoever sees that one knows when
  // the pause ends.
  const int64_t start = relative_time();
  // Without bypass, this goes through the inner SSL layer once choose_server_certs has put channel
  // 0 there, so it also starts the handshake.
  send(0, command, false);

  for (int64_t paused_at = start;;) {
    pause_for_keys(paused_at + k_keys_wait_ms);
    {
      // A wake-up alone proves nothing: the semaphore is also posted by the timer and by
      // disconnect, so the flag decides.
      library_lock hold;
      if (keys_done_) return;
    }
    const object<rptTransport> transport = current_transport();
    if (!transport) throw exception::function("start_and_wait");
    const int64_t now = relative_time();
    // Looks come about every 7 seconds. On a link silent since the start, 7 and 14 seconds are
    // within the 15-second limit and the look at 21 gives up. If data keeps arriving but no keys
    // do, the look at 119 seconds still goes on and the one at 126 ends the wait.
    if (now - transport->last_received() > k_silent_link_ms || now - start > k_keys_limit_ms) break;
    paused_at = now;
    log_.log_fmt("waiting for SSL handshake to complete...");
    // Sent past the SSL layer, because the handshake being waited for may not be finished.
    send(0, command_of("ping-stealth"), true);
  }
  log_.log_fmt("SSL handshake timeout");
  throw exception::function("start_and_wait");
}

void rptMux::pause_for_keys(int64_t deadline) {
  // The deadline is a timed task rather than a timed wait, so it follows
  // the relative clock the scheduler runs on, a test's clock as well. The
  // task may still run after it was cancelled; it shares the semaphore.
  const std::shared_ptr<semaphore> keys = keys_semaphore_;
  int64_t timer = 0;
  schedule_task(&timer, deadline, stt_absolute, false, runnable_of([keys] { keys->post(); }));
  // Returns on whichever post comes first. One left over from a late timer can cut the next pause
  // short, which is harmless since wait_for_keys checks its flag after each pause and resumes.
  keys->wait();
  cancel_task(timer);
}

// Runs inside received with library_lock held, before the semaphore is posted, so start_and_wait
// sees the certificates, redirects and addresses completely filled in.
void rptMux::handle_response() {
  log_.log_fmt_s("received response: [%1%]", response_->text);
  response_received_ = true;
  const int32_t status = response_->head.status;
  // Both conditions are needed: a 2xx status from something that does not name the MUXV2 protocol
  // is a failure too.
  response_ok_ = status >= 200 && status <= 299 && response_->get("Protocol") == "MUXV2";
  log_.log_fmt_s("response is %1%", response_ok_ ? "OK" : "FAILURE");
  if (!response_ok_) return;

  // The field is a base64 text around a packed string map, with the grid's identity and, for
  // internal SSL, the offered certificates and their signatures.
  std::string data_text = response_->get("Connection-Data");
  xstd::decode_base64(data_text, xstd::base64_encoding);
  netbuf data_packet = netbuf::from_string(data_text);
  string_map data;
  pop_string_map(data_packet, data);
  connection_def_ =
      std::make_unique<connection_def>(data["grid_id"], data["grid_name"], data["cp_protocol"], location_);

  if (mode_ == at_ssl_internal) choose_server_certs(data);
  read_response_headers();
}

// Settles which certificates this connection accepts by comparing the saved pair with the offered
// one. An offered certificate replaces a saved one only if nothing was saved or a saved one signed
// it. The result is written back to the options, the grid settings and the pins.
void rptMux::choose_server_certs(const string_map& data) {
  struct slot {
    const char* key;
    const char* label;
    std::string saved;
    std::string offered;
  };
  slot slots[2] = {{"key_cs", "v1", {}, {}}, {"key_cs_latest", "latest", {}, {}}};
  // Keys pinned to the target this connect started with outrank whatever
  // the grid name the server sends has stored, so a server cannot escape
  // its keys by answering under a new name.
  const std::string pins = pin_store_key();
  // One stored pin is enough to make the pins the source for both slots. A slot without a pin then
  // stays empty instead of being filled from the grid settings.
  const bool pinned = !xstd::get_config_string_ex(location_, pins + "key_cs", nullptr).empty() ||
                      !xstd::get_config_string_ex(location_, pins + "key_cs_latest", nullptr).empty();
  for (slot& s : slots) {
    const char* source = "embedded";
    // An embedded certificate from the options comes first; the stored ones are consulted only for
    // a slot that the options leave empty.
    s.saved = options_[s.key];
    if (s.saved.empty()) {
      s.saved = pinned ? xstd::get_config_string_ex(location_, pins + s.key, nullptr)
                       : connection_def_->get_grid_setting(s.key);
      if (!s.saved.empty()) options_[s.key] = s.saved;
      source = pinned ? "pinned" : "setting";
    }
    const auto offered = data.find(s.key);
    if (offered != data.end()) s.offered = offered->second;
    if (!s.saved.empty())
      log_line(log_, "saved server cert %1%:%2% (source: %3%)", s.label, rptMux_get_key_cs_id(s.saved), source);
    if (!s.offered.empty())
      log_line(log_, "server provided cert %1%:%2%", s.label, rptMux_get_key_cs_id(s.offered));
  }
  std::string& s1 = slots[0].saved;
  std::string& s2 = slots[1].saved;
  const std::string& o1 = slots[0].offered;
  const std::string& o2 = slots[1].offered;
  // With nothing to compare against, the offered pair is adopted, and the loop at the end stores
  // it as the pair that later connects are checked against.
  if (s1.empty() && s2.empty()) {
    log_.log_fmt("using server provided certs");
    s1 = o1;
    s2 = o2;
  } else if (s1 == o1 && s2 == o2) {
    // A matching latest certificate is enough. The saved v1 stays even if the server offers a
    // different one.
    log_.log_fmt("matching server certs");
  } else if (!s2.empty() && s2 == o2) {
    // The server offers a single certificate, in the v1 slot, and it equals the saved latest one.
    // The saved v1 is then replaced by it, so both slots hold the same certificate.
    log_line(log_, "matching server cert %1%:%2%", "latest", rptMux_get_key_cs_id(o2));
  } else if (!o1.empty() && o2.empty() && s2 == o1) {
    log_line(log_, "using single server provided cert %1%:%2%", "v1", rptMux_get_key_cs_id(o1));
    s1 = s2;
  } else if (!o2.empty() && !s2.empty() && rptMux_key_cs_signature_match(o2, data, s2)) {
    log_line(log_, "using server provided cert %1%:%2% (signed by %3%:%4%)", "latest", rptMux_get_key_cs_id(o2),
                 "latest", rptMux_get_key_cs_id(s2));
    s2 = o2;
  } else if (!o2.empty() && s2.empty() && rptMux_key_cs_signature_match(o2, data, s1)) {
    log_line(log_, "using server provided cert %1%:%2% (signed by %3%:%4%)", "latest", rptMux_get_key_cs_id(o2), "v1",
                 rptMux_get_key_cs_id(s1));
    s2 = o2;
  } else {
    log_.log_fmt("invalid server provided certs, using saved");
  }
  // Written in each case, even when the saved pair was kept, so certificates that came embedded in
  // the options also end up in the grid settings and under this target's pins.
  for (const slot& s : slots) {
    options_[s.key] = s.saved;
    connection_def_->set_grid_setting(s.key, s.saved);
    xstd::set_config_string_ex(location_, pins + s.key, s.saved, xstd::storage_file);
  }
  // From here on commands on channel 0 that do not ask for bypass are encrypted. The set is filled
  // before the flag is raised, because send looks at the flag first.
  ssl_channels_.insert(0);
  has_inner_channels_ = true;
}

// Names the pin section after the target rather than the grid: the first 16 bytes of its SHA-512
// in hex. The pin_target option replaces original_ if it is not empty, so a connect to a changed
// address can still use the pins of the first one.
std::string rptMux::pin_store_key() const {
  const auto given = options_.find(k_pin_target_option);
  const std::string& target = given != options_.end() && !given->second.empty() ? given->second : original_;
  xstd::sha512 hash;
  hash.update(target.data(), target.size());
  const std::string digest = hash.finish();
  return "Grid pins\\" + xstd::hexcode(digest.data(), 16) + "\\";
}

void rptMux::read_response_headers() {
  std::string original_host;
  if (flag_2022_07_20_LIB_1261_georeconnect_ca.enabled()) {
    std::vector<int> ports;
    at_connect_parse(original_, original_host, ports, false);
  } else {
    // "host:8080" gives "host". Without a colon find returns npos and substr keeps the whole text.
    original_host = original_.substr(0, original_.find(':'));
  }

  server_ = get_server_from_serverfield(response_->get("Server"), false);

  std::string public_ip = response_->get("Public-Ip");
  if (!ip_address::is_ip(public_ip)) public_ip.clear();
  // The Georeconnect field counts only if the public address has changed. The new address is saved
  // before the signal is raised, so a following connect from the same address compares equal and
  // is not sent round again.
  if (!public_ip.empty() && public_ip != my_saved_ip(original_)) {
    log_.log_fmt_s("saving new public IP [%1%]", public_ip);
    save_my_ip(original_, public_ip);
    if (!response_->get("Georeconnect").empty()) {
      if (georeconnect_allowed_) {
        log_.log_fmt("signalling georeconnect");
        georeconnect_signalled_ = true;
      } else {
        log_.log_fmt("ignoring server's georeconnect suggestion!");
      }
    }
  }

  const std::string address_reconnect = response_->get("Address-Reconnect");
  if (flag_2022_07_20_LIB_1261_georeconnect_ca.enabled() && !address_reconnect.empty()) {
    if (check_address_allowed_) {
      log_line(log_, "signalling address reconnect [%1%] [%2%]", address_reconnect,
                   response_->get("Address-Reconnect-Reason"));
      address_reconnect_target_ = address_reconnect;
    } else {
      log_.log_fmt("ignoring server's address reconnect suggestion!");
    }
  }

  if (!servicereconnect_address_.empty()) {
    const std::string here_text = response_->get("Service-Here");
    char* end = nullptr;
    const long parsed = std::strtol(here_text.c_str(), &end, 10);
    // Only 0 and 1 are taken as given; an empty text, "2" or "1x" becomes -1, for unknown.
    int service_here = (here_text.empty() || *end != '\0' || parsed < 0 || parsed > 1) ? -1 : static_cast<int>(parsed);
    const std::string address = response_->get("Service-Address");
    const std::string ports = response_->get("Service-Ports");
    log_line(log_, "service-address: %1%:%2% service-here:%3%", address, ports, service_here);
    if (!address.empty()) {
      const object<rptMuxSink> sink = current_sink();
      // The sink hears of an announced address in any case, but service_address and the redirect
      // below are for one that differs from the host being connected to.
      if (sink) sink->service_announced(address, ports, service_here);
      sr_ports_ = ports;
      if (address != original_host) {
        if (!public_ip.empty() && public_ip != my_saved_ip(address)) {
          log_.log_fmt_s("saving new public IP to new original [%1%]", public_ip);
          save_my_ip(address, public_ip);
        }
        if (sink) sink->service_address(address, ports, service_here);
        // Unknown (-1) is treated like 0, service elsewhere, so only an explicit 1 keeps this
        // connection in place.
        if (service_here < 1) sr_target_ = address;
      }
    }
  }

  // Folds a pending georeconnect into the service reconnect, because start_and_wait throws a
  // single exception and the service redirect goes first.
  if (flag_2022_07_20_LIB_1261_georeconnect_ca.enabled() && !sr_target_.empty()) {
    sr_georeconnect_too_ = georeconnect_signalled_ || !address_reconnect_target_.empty();
    sr_georeconnect_target_ = address_reconnect_target_;
  }

  const std::string udp_address = response_->get("Udp-Service-Address");
  const std::string udp_ports = response_->get("Udp-Service-Ports");
  if (!udp_address.empty() && !udp_ports.empty()) {
    // Only the first port of the list is used: "4000,4001" gives 4000.
    udp_destination_ = hostport::make(udp_address, std::atoi(udp_ports.substr(0, udp_ports.find(',')).c_str()));
    log_.log_fmt_s("UDP destination [%1%]", udp_destination_);
  }
}

// ---- frames ----

object<SSLFilter> rptMux::get_ssl_filter() {
  // The filter is made once, on first use, and kept. send already holds this lock when it calls
  // here, so library_lock has to allow nested locking by one thread.
  library_lock hold;
  if (ssl_filter_) return ssl_filter_;
  if (mode_ != at_ssl_internal) throw exception::function("get_ssl_filter");
  std::string cert = options_["key_cs_latest"];
  if (cert.empty()) cert = options_["key_cs"];
  if (cert.empty()) {
    log_.log_fmt("empty server cert");
    throw exception::function("get_ssl_filter");
  }
  const std::string id = rptMux_get_key_cs_id(cert);
  log_.log_fmt_s("using server cert [%1%]", id);
  netbuf command;
  vexa_packet<std::string>::push(command, id);
  vexa_packet<std::string>::push(command, "key-cs-id");
  // Tells the server which certificate is expected before any SSL record goes out. It must bypass
  // the inner layer: ssl_filter_ is not set yet, so an encrypted send on channel 0 would come
  // straight back into this function.
  send(0, command, true);
  object<mbedtls_ctx> context(new mbedtls_ctx(ssl_protocol_, ssl_ciphers_));
  context->set_verify_peer(true);
  // The chosen certificate is handed over as the trusted CA, so peer verification rests on the
  // result of choose_server_certs.
  context->use_trusted_ca(cert, "");
  ssl_filter_ = mbedtls_create_filter(context, false, tag_);
  return ssl_filter_;
}

// Frames the payload and sends it plainly, or, for a channel in ssl_channels_, encrypts the whole
// frame and wraps the records in a second frame on channel 1. The real channel number of such a
// payload is visible only after decryption. bypass forces the plain way.
void rptMux::send(int64_t channel, const netbuf& payload, bool bypass) {
  netbuf frame(payload);
  bool inner = false;
  if (!bypass && has_inner_channels_) {
    library_lock hold;
    inner = ssl_channels_.count(channel) != 0;
  }
  if (!inner) {
    put_frame_header(frame, channel);
    current_transport()->send(frame);
    return;
  }
  // The inner records are numbered as they are made: two senders must not
  // make theirs in one order and hand them over in the other, which the
  // server takes for a forged record and ends the connection.
  library_lock hold;
  put_frame_header(frame, channel);
  const object<SSLFilter> filter = get_ssl_filter();
  netbuf records = filter->encrypt(frame);
  // Output the filter has pending, such as handshake data, goes ahead of the records just made.
  frame = filter->take_output();
  frame.append_move(records);
  // The filter may have nothing to send yet, and then no empty outer frame goes out.
  if (frame.empty()) return;
  put_frame_header(frame, 1);
  current_transport()->send(frame);
}

int64_t rptMux::open_channel(const std::string& name, bool ssl) {
  int64_t id = 0;
  bool inner = false;
  {
    library_lock hold;
    id = ++next_channel_;
    inner = ssl && mode_ == at_ssl_internal;
    if (inner) {
      // The id is registered before the caller learns it, so even the first send on the new
      // channel is encrypted.
      ssl_channels_.insert(id);
      has_inner_channels_ = true;
    }
  }
  netbuf command;
  vexa_packet<bool>::push(command, inner);
  vexa_packet<std::string>::push(command, name);
  vexa_packet<long long>::push(command, id);
  vexa_packet<std::string>::push(command, "open");
  // The id is returned without waiting for the server; a refusal arrives later through the sink's
  // channel_error.
  send(0, command, false);
  return id;
}

void rptMux::ping(const netbuf& payload) {
  netbuf command;
  vexa_packet<netbuf>::push(command, payload);
  vexa_packet<std::string>::push(command, "ping");
  send(0, command, false);
}

// May be called repeatedly and from within its own callbacks: the handles are swapped out under
// the mutex, so a second call finds them empty and only posts again. The callbacks run after
// refs_mutex_ is released, and their exceptions are swallowed so that the posts at the end are
// reached.
void rptMux::disconnect() {
  object<rptTransport> transport;
  object<rptMuxSink> sink;
  {
    library_lock hold;
    // Both flags are cleared before the semaphores are posted, so a woken start_and_wait reads a
    // failure and not an earlier success.
    response_ok_ = false;
    keys_done_ = false;
  }
  disconnected_ = true;
  {
    std::lock_guard<std::mutex> hold(refs_mutex_);
    std::swap(transport, transport_);
    std::swap(sink, sink_);
  }
  if (sink) log_.log_fmt("disconnect");
  if (transport) {
    try {
      transport->disconnect();
    } catch (...) {
    }
  }
  if (sink) {
    try {
      sink->broken();
    } catch (...) {
    }
  }
  response_semaphore_.post();
  keys_semaphore_->post();
}

int64_t rptMux::last_received() { return current_transport()->last_received(); }

void rptMux::no_delay() { current_transport()->no_delay(); }

void rptMux::ioctl(const std::string& name, std::string& value) { current_transport()->ioctl(name, value); }

void rptMux::broken() { disconnect(); }

void rptMux::queue_empty() {
  try {
    current_sink()->queue_empty();
  } catch (...) {
  }
}

// Feeds the answer's head until it is complete, then treats the bytes as frames. Bytes behind the
// head in the same delivery are already frames and are handled at once. An exception from parsing
// or from a command handler ends the connection, which also wakes a blocked start_and_wait.
void rptMux::received(const netbuf& message) {
  library_lock hold;
  try {
    if (!response_received_) {
      netbuf rest;
      if (!response_->feed(message, rest)) return;
      handle_response();
      if (response_ok_) outer_buffer_.append(rest);
      response_semaphore_.post();
      if (!response_ok_) return;
    } else {
      // The clock starts with the first byte of a new frame. Bytes that came along with the head
      // do not arm it, so a frame completed from them alone reports a wait of 0.
      if (outer_buffer_.empty()) {
        timing_armed_ = true;
        first_byte_ms_ = relative_time();
      }
      outer_buffer_.append(message);
    }
    handle_frames();
  } catch (const exception& e) {
    log_.log_fmt_s("mux error: %1%", e.description());
    disconnect();
  } catch (...) {
    log_.log_fmt("mux error: NA");
    disconnect();
  }
}

void rptMux::handle_frames() {
  // One sink handle for the whole delivery; a disconnect by a handler ends
  // the loop through the flag.
  const object<rptMuxSink> sink = current_sink();
  // Every frame this delivery completes became complete now; the time the
  // handlers take is not waiting.
  const int64_t now = relative_time();
  int64_t channel = 0;
  netbuf payload;
  while (sink && !disconnected_ && take_frame(outer_buffer_, channel, payload)) {
    // If a frame's first bytes came at 1000 and this delivery completes it at 1250, waited is 250.
    // Whatever remains in the buffer starts a new frame, timed from now.
    const int64_t waited = timing_armed_ ? std::max<int64_t>(0, now - first_byte_ms_) : 0;
    timing_armed_ = !outer_buffer_.empty();
    if (timing_armed_) first_byte_ms_ = now;
    if (channel == 1) {
      if (mode_ == at_ssl_strict) {
        log_.log_fmt("SSL channel not negotiated, cannot receive");
        throw exception::function("received");
      }
      handle_inner(sink, payload, payload.size(), waited);
      continue;
    }
    try {
      // Statistics only: an exception from the sink here does not keep the frame from being
      // handled.
      sink->frame_received(payload.size(), waited);
    } catch (...) {
    }
    handle_frame(sink, channel, payload, false);
  }
}

void rptMux::handle_inner(const object<rptMuxSink>& sink, const netbuf& records, int64_t outer_size,
                          int64_t waited) {
  const object<SSLFilter> filter = get_ssl_filter();
  netbuf plaintext = filter->decrypt(records);
  netbuf pending = filter->take_output();
  // Decrypting can produce output for the server, such as handshake replies. It is sent right away
  // on channel 1, still under the lock that received holds, which keeps it in order with the
  // records made in send.
  if (!pending.empty()) {
    put_frame_header(pending, 1);
    current_transport()->send(pending);
  }
  // Records and inner frames need not end together, so a partial inner frame stays in
  // inner_buffer_ until later records complete it.
  inner_buffer_.append_move(plaintext);
  int64_t channel = 0;
  netbuf payload;
  while (!disconnected_ && take_frame(inner_buffer_, channel, payload)) {
    try {
      // Reports the size of the outer frame for each inner one: two inner frames out of a 300-byte
      // outer frame are both reported with 300.
      sink->frame_received(outer_size, waited);
    } catch (...) {
    }
    handle_frame(sink, channel, payload, true);
  }
}

// Passes data to the sink and carries out the commands on channel 0. The sink's exceptions on data
// are swallowed, but those from a command reach received and end the connection. secure tells
// whether the frame came out of the SSL layer; unknown command names are ignored.
void rptMux::handle_frame(const object<rptMuxSink>& sink, int64_t channel, netbuf& payload, bool secure) {
  if (channel != 0) {
    try {
      sink->received(channel, payload);
    } catch (...) {
    }
    return;
  }
  std::string name;
  vexa_packet<std::string>::pop(payload, name);
  if (name == "channel-closed") {
    long long id = 0;
    vexa_packet<long long>::pop(payload, id);
    sink->channel_closed(id);
  } else if (name == "channel-error") {
    long long id = 0;
    std::string message;
    vexa_packet<long long>::pop(payload, id);
    vexa_packet<std::string>::pop(payload, message);
    sink->channel_error(id, message);
  } else if (name == "pong") {
    netbuf data;
    vexa_packet<netbuf>::pop(payload, data);
    sink->pong(data);
  } else if (name == "pong-stealth") {
    // Needs no action, since wait_for_keys judges the link by the transport's last_received.
    log_.log_fmt("server seems to be still alive");
  } else if (name == "connection-keys" || name == "connection-keys-cached") {
    handle_connection_keys(payload, name == "connection-keys-cached", secure);
  }
}

void rptMux::handle_connection_keys(netbuf& command, bool cached, bool secure) {
  if (mode_ != at_ssl_internal) return;
  // Keys are taken only from inside the SSL layer. The exception travels up to received, which
  // disconnects.
  if (!secure) {
    log_.log_fmt("cannot update connection keys over insecure link");
    throw exception::function("handle");
  }
  if (cached) {
    log_.log_fmt("using cached connection keys");
  } else {
    log_.log_fmt("received connection keys from server");
    netbuf carried;
    vexa_packet<netbuf>::pop(command, carried);
    string_map keys;
    pop_string_map(carried, keys);
    for (const auto& [key, value] : keys) {
      // The certificates were settled by choose_server_certs, so a key update must not replace
      // them.
      if (key == "key_cs" || key == "key_cs_latest") continue;
      log_.log_fmt_s("using server provided connection key [%1%]", key);
      options_[key] = value;
    }
  }
  if (connection_def_) {
    for (const auto& [key, value] : options_) {
      // True for names that start with "key_", which includes key_hash; stored for the grid, it is
      // the cached hash that wait_for_keys can offer on a later connect.
      if (key.rfind("key_", 0) != 0) continue;
      log_.log_fmt_s("saving key [%1%]", key);
      connection_def_->set_grid_setting(key, value);
    }
  }
  // The flag is set before the post, because the waiter checks it as soon as it wakes.
  keys_done_ = true;
  keys_semaphore_->post();
}

// ---- accessors and redirects ----

std::string rptMux::get_server() const {
  library_lock hold;
  return server_;
}

std::string rptMux::udp_destination() const {
  library_lock hold;
  return udp_destination_;
}

std::string rptMux::get_connection_def() const {
  library_lock hold;
  // The definition exists only after a successful answer, so asking earlier throws.
  if (!connection_def_) throw exception::function("get_connection_def");
  const string_map def = {{"grid_id", connection_def_->get_grid_setting("grid_id")},
                          {"grid_conf", connection_def_->grid_conf()},
                          {"cp_protocol", connection_def_->get_grid_setting("cp_protocol")}};
  return cgi_get_param(def, urlencode_strict);
}

// Either pointer may be null if that part is not wanted. A missing certificate throws after *key
// has already been written, so the outputs are to be used only on a normal return.
void rptMux::get_c2c_ssl_keys(std::string* key, std::string* certificate) const {
  library_lock hold;
  if (mode_ != at_ssl_internal || !connection_def_) throw exception::function("get_c2c_ssl_keys");
  if (key) {
    *key = connection_def_->get_grid_setting("key_cc_key");
    if (key->empty()) throw exception::function("get_c2c_ssl_keys");
  }
  if (certificate) {
    *certificate = connection_def_->get_grid_setting("key_cc_cert");
    if (certificate->empty()) throw exception::function("get_c2c_ssl_keys");
  }
}

void rptMux::georeconnect::move_into_params(string_map& params) const {
  if (target.empty()) return;
  std::string host;
  std::vector<int> ports;
  // The ports are read before "connect" is overwritten, so those of the old target can be added to
  // the new one.
  const bool parsed = at_connect_parse(params["connect"], host, ports, false);
  params["connect"] = target;
  if (parsed) at_connect_add_ports(params["connect"], ports);
}

// Rewrites the connect parameters for the announced service address and returns false, changing
// nothing, if there is none. Announced ports replace the http and https settings; otherwise the
// ports of the previous "original" are carried over.
bool rptMux::servicereconnect::move_into_params(string_map& params, std::string* new_target) {
  if (target.empty()) return false;
  const std::string old_original = params["original"];
  params["connect"] = target;
  params["original"] = target;
  if (!ports.empty()) {
    params["httpt_port"] = ports;
    params.erase("http");
    params.erase("https");
  } else {
    std::string host;
    std::vector<int> old_ports;
    if (at_connect_parse(old_original, host, old_ports, false)) at_connect_add_ports(params["connect"], old_ports);
  }
  // Taken before the georeconnect is applied, so the caller gets the service address even if
  // "connect" changes again below.
  if (new_target) *new_target = params["connect"];
  if (georeconnect_too) {
    // Cleared first, so calling this again on the same object does not apply the georeconnect a
    // second time.
    georeconnect_too = false;
    geo.move_into_params(params);
  }
  return true;
}

}  // namespace vexa
