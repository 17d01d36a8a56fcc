#pragma once

#include "base/net-buffers/netbuf.h"

// The messages between the two peers' recording plug-ins on the socket
// "recording": one side asks the other for consent before it records, the
// other answers, and each tells the other when it starts or stops.

namespace quor_recording {

struct peer_message {
  enum class kind {
    consent_request,   // the peer wants to record and asks for consent
    consent_answer,    // the peer granted (value true) or refused our request
    recording_notice,  // the peer started (value true) or stopped recording
    other,             // words this side does not know: ignored
  };
  kind what = kind::other;
  bool value = false;
};

// Reads one message from the peer. Throws vexa::exception for a message
// that is truncated or holds a field of the wrong type; unknown words give
// kind::other.
peer_message parse_peer_message(netbuf message);

netbuf consent_request_message();
netbuf consent_answer_message(bool granted);
netbuf recording_notice_message(bool recording);

}  // namespace quor_recording
