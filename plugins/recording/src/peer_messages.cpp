/*
 * Builds and parses the plug-ins' socket messages as packet fields stacked on a netbuf. Builders
 * push in the reverse of the order in which the parser pops: verb, subject, then a bool for
 * "notify" only.
 */
#include "recording/peer_messages.h"

#include <string>

#include "base/net-buffers/packet.h"

namespace quor_recording {
namespace {

// Fields are taken off the end, so each message is built last word first.
netbuf notify_message(const char* subject, bool value) {
  netbuf message;
  vexa_packet<bool>::push(message, value);
  vexa_packet<std::string>::push(message, subject);
  vexa_packet<std::string>::push(message, "notify");
  return message;
}

}  // namespace

peer_message parse_peer_message(netbuf message) {
  peer_message parsed;
  std::string word;
  // A failed pop throws through to the caller; an unknown verb pops nothing more and stays
  // kind::other.
  vexa_packet<std::string>::pop(message, word);
  std::string subject;
  if (word == "request") {
    vexa_packet<std::string>::pop(message, subject);
    if (subject == "permission") parsed.what = peer_message::kind::consent_request;
  } else if (word == "notify") {
    vexa_packet<std::string>::pop(message, subject);
    // The subject is checked before the bool is popped, so an unknown one needs no value. For
    // example, "notify", "permission", true gives consent_answer with value true.
    if (subject == "permission" || subject == "recording") {
      vexa_packet<bool>::pop(message, parsed.value);
      parsed.what = subject == "permission" ? peer_message::kind::consent_answer : peer_message::kind::recording_notice;
    }
  }
  return parsed;
}

netbuf consent_request_message() {
  netbuf message;
  vexa_packet<std::string>::push(message, "permission");
  vexa_packet<std::string>::push(message, "request");
  return message;
}

netbuf consent_answer_message(bool granted) { return notify_message("permission", granted); }

netbuf recording_notice_message(bool recording) { return notify_message("recording", recording); }

}  // namespace quor_recording
