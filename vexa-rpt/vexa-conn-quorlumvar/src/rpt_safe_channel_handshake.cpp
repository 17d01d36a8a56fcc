// The reliable channel's handshake on a fresh carrier and its secrets.

#include <string>

#include "base/core/crypto_random.h"
#include "base/net-buffers/packet.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "base/threads/locks.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

namespace vexa {

namespace {

constexpr int k_challenge_size = 32;
constexpr int k_secret_size = 32;
// Shorter challenges are not answered with a proof.
constexpr size_t k_min_challenge = 16;

std::string random_bytes(int count) {
  std::string bytes;
  xstd::crypto_random_bytes(bytes, count, false);
  return bytes;
}

std::string proof_of(const std::string& secret, const std::string& challenge) {
  return xstd::get_md5(secret + challenge);
}

std::string text_of(bool value) { return std::to_string(value); }

}  // namespace

void rptSafeChannel::secret_reveal(bool reveal) {
  library_lock lock;
  reveal_ = reveal;
  adopt_ = !reveal;
  if (!reveal) {
    secret_remote_.clear();
    secret_local_.clear();
    secret_.clear();
  } else if (secret_.empty()) {
    secret_ = random_bytes(k_secret_size);
    secret_local_ = secret_;
    secret_remote_ = secret_;
  }
}

void rptSafeChannel::secret_set(const std::map<std::string, std::string>& secrets) {
  library_lock lock;
  const auto local = secrets.find("secret_local");
  const auto remote = secrets.find("secret_remote");
  if (local != secrets.end() && remote != secrets.end() && !local->second.empty() && !remote->second.empty()) {
    log_.log("using restart&reconnect secrets");
    secret_ = local->second;
    secret_local_ = local->second;
    secret_remote_ = remote->second;
    reconnect_restart_ = true;
    reveal_ = false;
    adopt_ = false;
    return;
  }
  secret_reveal(!client_);
}

void rptSafeChannel::secret_get(std::map<std::string, std::string>& secrets) {
  library_lock lock;
  secrets["secret_local"] = secret_local_;
  secrets["secret_remote"] = secret_remote_;
}

void rptSafeChannel::send_control_(const netbuf& packet) {
  if (const vexa::object<rptChannel> carrier = carrier_) carrier->send(control_channel_, packet);
}

void rptSafeChannel::send_init_(bool with_challenge, const std::string& token) {
  netbuf packet;
  if (with_challenge) vexa_packet<std::string>::push(packet, challenge_);
  vexa_packet<bool>::push(packet, true);
  vexa_packet<std::string>::push(packet, token);
  vexa_packet<bool>::push(packet, true);
  vexa_packet<uint64_t>::push(packet, received_count_);
  vexa_packet<const char*>::push(packet, "init");
  send_control_(packet);
}

void rptSafeChannel::open_carrier_() {
  ready_to_send_ = true;
  awaiting_first_packet_ = true;
  // A proof still awaited from a carrier that broke mid-handshake belongs
  // to that carrier; left set it would hold the sender back for good.
  awaiting_auth_ = false;
  protocol2_ = false;
  challenge_sent_.clear();
  challenge_ = random_bytes(k_challenge_size);
  if (!client_) return;
  log_args_(log_, "sending init & rcount %1% to desk (reconnect restart %2%)",
            {std::to_string(received_count_), text_of(reconnect_restart_)});
  std::string token;
  if (received_count_ == 0 && !secret_remote_.empty() && reconnect_restart_) {
    log_.log("client is reconnecting");
    challenge_sent_ = challenge_;
    token = challenge_sent_;
    awaiting_auth_ = true;
  }
  send_init_(true, token);
}

void rptSafeChannel::control_packet_(netbuf packet) {
  std::string name;
  vexa_packet<std::string>::pop(packet, name);
  if (name == "rcount") {
    uint64_t count = 0;
    vexa_packet<uint64_t>::pop(packet, count);
    log_args_(log_, "rcount = %1%", {std::to_string(count)});
    reconnect_restart_ = false;
    drop_acknowledged_(count);
    return;
  }
  log_args_(log_, "func %1%", {name});
  if (name == "auth2") {
    if (!protocol2_) {
      log_args_(log_, "not protocol2 for: %1%", {name});
    } else if (!awaiting_auth_) {
      log_.log("not waiting for reconnect");
      invalid_reconnect();
    } else {
      auth2_(packet);
    }
  } else if (name == "auth") {
    if (protocol2_) {
      log_args_(log_, "not protocol2 for: %1%", {name});
      invalid_reconnect();
    } else if (!awaiting_auth_) {
      log_.log("not waiting for auth");
      invalid_reconnect();
    } else {
      auth_(packet);
    }
  } else if (name == "init") {
    if (protocol2_) {
      log_args_(log_, "not protocol2 for: %1%", {name});
      invalid_reconnect();
      return;
    }
    uint64_t peer_received = 0;
    vexa_packet<uint64_t>::pop(packet, peer_received);
    std::string token;
    std::string challenge;
    bool vint = false;
    if (!packet.empty()) vexa_packet<bool>::pop(packet, fragmentation_);
    if (!packet.empty()) vexa_packet<std::string>::pop(packet, token);
    if (!packet.empty()) vexa_packet<bool>::pop(packet, vint);
    if (!packet.empty()) vexa_packet<std::string>::pop(packet, challenge);
    if (fragmentation_) log_.log("using packet fragmenter");
    if (!token.empty()) log_.log("channel secret auth sent");
    if (!challenge.empty())
      init_current_(challenge, vint);
    else
      init_short_(peer_received, token, vint);
  }
}

void rptSafeChannel::init_current_(const std::string& peer_challenge, bool vint) {
  log_args_(log_, "init2 %1%", {xstd::hexcode(peer_challenge)});
  if (client_) {
    log_.log("desk sent init");
  } else {
    log_.log("client sent init");
    send_init_(true, "");
  }
  if (vint) {
    log_.log("channel vint sent");
    carrier_->use_vint_framing();
  }
  protocol2_ = true;
  awaiting_auth_ = true;
  std::string proof;
  if (peer_challenge.size() >= k_min_challenge && !secret_.empty())
    proof = proof_of(secret_, peer_challenge);
  else
    log_.log("no challange");
  netbuf packet;
  vexa_packet<std::string>::push(packet, reveal_ ? secret_ : std::string());
  vexa_packet<std::string>::push(packet, proof);
  vexa_packet<uint64_t>::push(packet, received_count_);
  vexa_packet<const char*>::push(packet, "auth2");
  send_control_(packet);
}

void rptSafeChannel::auth2_(netbuf& packet) {
  uint64_t peer_received = 0;
  std::string proof;
  std::string revealed;
  vexa_packet<uint64_t>::pop(packet, peer_received);
  vexa_packet<std::string>::pop(packet, proof);
  vexa_packet<std::string>::pop(packet, revealed);
  reconnect_restart_ = false;
  awaiting_auth_ = false;
  if (adopt_) {
    adopt_ = false;
    secret_ = revealed;
    secret_remote_ = revealed;
    secret_local_ = revealed;
  }
  wake_up_.post();
  bool proven;
  if (reveal_) {
    reveal_ = false;
    proven = true;
  } else {
    proven = proof == proof_of(secret_, challenge_);
  }
  log_args_(log_, "auth2 %1% remote %2%(l=%3%)",
            {text_of(proven), std::to_string(peer_received), std::to_string(received_count_)});
  if (!proven) {
    invalid_reconnect();
    return;
  }
  if (peer_received == 0 && received_count_ != 0) {
    log_.log("remote reconnecting");
    reset_counts_();
    sink_->channel_reinit();
  }
  session_connected(peer_received);
}

void rptSafeChannel::init_short_(uint64_t peer_received, const std::string& token, bool vint) {
  const bool reconnecting = !token.empty();
  log_args_(log_, "init remote rcount %1%(l=%2%) - reconnect %3%, our reconnect_restart %4%",
            {std::to_string(peer_received), std::to_string(received_count_), text_of(reconnecting),
             text_of(reconnect_restart_)});
  if (reconnecting) {
    bool contradiction = false;
    if (peer_received > 0) {
      log_.log("remote sent secret but has rcount greater than zero");
      contradiction = true;
    } else if (received_count_ == 0 && reconnect_restart_) {
      log_.log("remote is reconnecting but we have also reconnect zero");
      contradiction = true;
    }
    if (contradiction) {
      log_.log("try getting out of this mess");
      invalid_reconnect();
      return;
    }
    log_.log("remote reconnecting");
    peer_received = 0;
    reset_counts_();
  }
  if (client_) {
    log_.log("desk sent init");
  } else {
    const bool ask = received_count_ == 0 && reconnect_restart_ && !reconnecting;
    log_args_(log_, "client sent init, sending back init & rcount %1% & sec %2%",
              {std::to_string(received_count_), text_of(ask)});
    if (ask) {
      challenge_sent_ = challenge_;
      awaiting_auth_ = true;
      peer_received = 0;
    }
    send_init_(false, ask ? challenge_sent_ : std::string());
  }
  if (vint) {
    log_.log("channel vint sent");
    carrier_->use_vint_framing();
  }
  if (reconnecting) {
    log_.log("sending reconnect auth");
    netbuf packet;
    vexa_packet<std::string>::push(packet, proof_of(secret_remote_, token));
    vexa_packet<const char*>::push(packet, "auth");
    send_control_(packet);
    sink_->channel_reinit();
  }
  session_connected(peer_received);
}

void rptSafeChannel::auth_(netbuf& packet) {
  std::string proof;
  vexa_packet<std::string>::pop(packet, proof);
  const bool proven = proof == proof_of(secret_local_, challenge_sent_);
  log_args_(log_, "authenticated = %1%", {text_of(proven)});
  if (!proven) {
    invalid_reconnect();
    return;
  }
  wake_up_.post();
  awaiting_auth_ = false;
}

}  // namespace vexa
