/*
 * Feeds messages to the modern and the legacy dispatcher and compares the calls each makes on a
 * recording target with an expected list. Most messages come from the library's own builder
 * functions, so builders and dispatchers are checked against each other; malformed ones are put
 * together field by field. Both tables go through one runner, which gives every case a fresh
 * target. Further tests pass an answer from one target on to another and send the init text
 * through a full round trip.
 */
#include "sysinfo/peer_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "recording_target.h"

namespace {

using namespace quor_sysinfo;
using sysinfo_fakes::keys_collector;
using sysinfo_fakes::recording_target;
using strings = std::vector<std::string>;

// A buffer of string fields, given in read order.
netbuf words(const strings& fields) {
  netbuf out;
  // A push puts its field in front of those already there, so the last one pushed is read first.
  // Walking the list backwards lets callers write the fields in read order.
  for (auto field = fields.rbegin(); field != fields.rend(); ++field) vexa_packet<std::string>::push(out, *field);
  return out;
}

// The text goes in raw, without the framing of a string field, so reading a string from it can
// fail.
netbuf bytes(const std::string& text) { return netbuf::from_buffer(text.data(), static_cast<int>(text.size())); }

quorjson::element figures(const char* name) {
  quorjson::element out;
  out[name].make_number() = 7LL;
  return out;
}

// A buffer the session layer forwards: the raw text, then "init" as its
// last field.
netbuf forwarded_init(const std::string& text) {
  // The text is not a field of its own: once "init" is popped, whatever remains in the buffer is
  // the text.
  netbuf out = bytes(text);
  vexa_packet<std::string>::push(out, "init");
  return out;
}

// The message is a function rather than a buffer, so it is built when its case runs.
struct message_case {
  const char* name;
  std::function<netbuf()> message;
  strings calls;   // the target's record
  bool throws;     // ends early at a field it cannot read
};

void run(const std::vector<message_case>& cases, const std::function<int32_t(netbuf, message_target&)>& dispatch,
         bool with_collector) {
  for (const message_case& c : cases) {
    SCOPED_TRACE(c.name);
    keys_collector collector;
    // The 9 is the id the target gives as that of the last report asked for; it shows up in the
    // case where a report arrives without its id.
    recording_target target(with_collector ? &collector : nullptr, 9);
    if (c.throws)
      EXPECT_THROW(dispatch(c.message(), target), vexa::exception);
    else
      EXPECT_EQ(dispatch(c.message(), target), 0);
    // The record is compared after a throw too, which pins down what was done before the
    // unreadable field. Figures of level "low" without their data, for example, must still leave
    // "complete low".
    EXPECT_EQ(target.calls, c.calls);
  }
}

// Gives on_message the signature the runner needs. The 0 is fixed, so for modern messages the
// record and the exceptions carry the whole check.
int32_t modern(netbuf message, message_target& target) {
  on_message(std::move(message), target);
  return 0;
}

TEST(PeerMessages, TheModernDispatcherActsOnEachMessage) {
  const netbuf report = bytes("gzip bytes");
  // Trailing fields of a report request may be missing: the id then becomes 0 and the platform
  // empty. Tracked levels 0, 1 and 2 go to high, medium and low, while 3 is stored at
  // tracking_data itself. The level "once" is completed without its figures being read, so that
  // message does not throw although it carries none. Unknown words are ignored without a call; a
  // field that is required but missing or unreadable throws.
  const std::vector<message_case> cases = {
      {"summary", [] { return simple_message(figures("cpu_count")); }, {R"(set simple {"cpu_count":7})"}, false},
      {"report asked for", [] { return report_request_message("mac", 7); }, {"run_report 7 mac"}, false},
      {"report asked for without an id", [] { return words({"request", "report", "linux"}); },
       {"run_report 0 linux"}, false},
      {"report asked for without a platform", [] { return words({"request", "report"}); }, {"run_report 0 "}, false},
      {"log asked for", log_request_message, {"send_log"}, false},
      {"figures asked for", [] { return info_request_message("high", {"memory", "cpu"}); }, {"send"}, false},
      {"figures of a level", [] { return info_message("medium", figures("memory")); },
       {"complete medium", R"(set tracking_data.medium {"memory":7})"}, false},
      {"figures of an unknown level: completed, not kept", [] { return words({"info", "once"}); },
       {"complete once"}, false},
      {"report stopped", [] { return report_stop_message(5); }, {"stop 5"}, false},
      {"report status", [] { return report_status_message(5, "start"); }, {"status 5 start"}, false},
      {"report arrives", [&] { return report_detail_message("linux", report, 3); },
       {"save_report 3 gzip bytes linux", R"(set remote.3.status "received")"}, false},
      {"report arrives without its id: the last asked for",
       [&] {
         // Read order is "report", "detail", the platform and the data, with nothing after them.
         // The save call gets id 0, but the status goes to the last id asked for, hence remote.9.
         netbuf out;
         vexa_packet<netbuf>::push(out, report);
         vexa_packet<std::string>::push(out, "mac");
         vexa_packet<std::string>::push(out, "detail");
         vexa_packet<std::string>::push(out, "report");
         return out;
       },
       {"save_report 0 gzip bytes mac", R"(set remote.9.status "received")"}, false},
      {"tracked figures, high", [] { return tracking_data_message(figures("a"), 0); },
       {R"(set tracking_data.high {"a":7})"}, false},
      {"tracked figures, medium", [] { return tracking_data_message(figures("a"), 1); },
       {R"(set tracking_data.medium {"a":7})"}, false},
      {"tracked figures, low", [] { return tracking_data_message(figures("a"), 2); },
       {R"(set tracking_data.low {"a":7})"}, false},
      {"tracked figures of level 3", [] { return tracking_data_message(figures("a"), 3); },
       {R"(set tracking_data {"a":7})"}, false},
      {"tracking asked for", tracking_request_message, {"start_tracking"}, false},
      {"tracking stopped", tracking_stop_message, {"stop_tracking"}, false},
      {"log arrives", [&] { return log_file_message(bytes("log lines")); }, {"save_log log lines"}, false},
      {"unknown first field", [] { return words({"hello", "report"}); }, {}, false},
      {"unknown second fields",
       [] { return words({"request", "x"}); }, {}, false},
      {"empty", [] { return netbuf(); }, {}, true},
      {"not a string", [] { return bytes("\x05"); }, {}, true},
      {"report without a kind", [] { return words({"report"}); }, {}, true},
      {"summary without its figures", [] { return words({"report", "simple"}); }, {}, true},
      {"figures asked for without keys", [] { return words({"request", "info", "high"}); }, {}, true},
      {"figures without a level", [] { return words({"info"}); }, {}, true},
      {"figures of a level without the figures", [] { return words({"info", "low"}); }, {"complete low"}, true},
      {"tracked figures without a level",
       [] {
         // The figures are pushed first and so come last; they stand right after "data", where the
         // level is expected, and reading the level fails.
         netbuf out;
         figures("a").push(out);
         vexa_packet<std::string>::push(out, "data");
         vexa_packet<std::string>::push(out, "tracking");
         return out;
       },
       {}, true},
      {"report without its data", [] { return words({"report", "detail", "mac"}); }, {}, true},
      {"log without its data", [] { return words({"log_file"}); }, {}, true},
  };
  // A collector is needed here because the request for figures throws without one.
  run(cases, modern, true);
}

TEST(PeerMessages, FiguresAreAnsweredWithTheKeysAskedForOnlyWithACollector) {
  keys_collector collector;
  recording_target answering(&collector);
  // The answer is a message in its own right, so it can be handed to a second target as if that
  // were the peer that asked. The test collector answers each key with 1, so "bogus" comes back as
  // well, which shows that the dispatcher passes keys on unfiltered.
  on_message(info_request_message("low", {"memory", "bogus"}), answering);
  ASSERT_EQ(answering.sent.size(), 1u);

  recording_target asking;
  on_message(answering.sent[0], asking);
  EXPECT_EQ(asking.calls, (strings{"complete low", R"(set tracking_data.low {"bogus":1,"memory":1})"}));

  recording_target compatible;
  // Without a collector the request must fail before anything is sent, so the peer gets no
  // half-made answer.
  EXPECT_THROW(on_message(info_request_message("low", {"memory"}), compatible), vexa::exception);
  EXPECT_TRUE(compatible.sent.empty());
}

TEST(PeerMessages, TheLegacyDispatcherActsOnEachCommand) {
  const netbuf report = bytes("gzip bytes");
  const std::vector<message_case> cases = {
      {"report asked for", [] { return legacy_get_message(4); }, {"run_report 4 win"}, false},
      {"report stopped", [] { return legacy_stop_message(4); }, {"stop 4"}, false},
      {"report status", [] { return legacy_status_message(4, "done"); }, {"status 4 done"}, false},
      {"report arrives from a peer taken for win32", [&] { return legacy_report_message(4, report); },
       {"save_report 4 gzip bytes win32"}, false},
      {"log asked for", legacy_log_get_message, {"send_log"}, false},
      {"log arrives", [] { return log_file_message(bytes("lines")); }, {"save_log lines"}, false},
      {"unknown command", [] { return words({"bogus"}); }, {}, false},
      {"modern message", [] { return log_request_message(); }, {}, false},
      {"init", [] { return forwarded_init("remote_info : os=Linux&host=desk"); },
       {R"(set compatibility.simple {"host":"desk","os":"Linux"})"}, false},
      {"init, short prefix, percent-encoded values",
       [] { return forwarded_init("remote_inf_ x=a%20b+c&%3D=%26"); },
       {R"(set compatibility.simple {"=":"\u0026","x":"a b c"})"}, false},
      {"init: a pair without a value, one without a key",
       [] { return forwarded_init("remote_info : bare&=lost"); },
       {R"(set compatibility.simple {"bare":""})"}, false},
      {"init without platform information", [] { return forwarded_init("remote_info : "); },
       {"set compatibility.simple {}"}, false},
      {"init without a space", [] { return forwarded_init("remote_info:os=Linux"); }, {}, false},
      {"init of another kind", [] { return forwarded_init("remote_log : os=Linux"); }, {}, false},
      {"empty", [] { return netbuf(); }, {}, true},
      {"report asked for without an id", [] { return words({"get"}); }, {}, true},
      {"report without its data",
       [] {
         // The command and the id 4 can be read, and the data after them is missing, so the case
         // throws before any save is recorded.
         netbuf out;
         vexa_packet<unsigned long long>::push(out, 4ULL);
         vexa_packet<std::string>::push(out, "msinfo32");
         return out;
       },
       {}, true},
      {"log without its data", [] { return words({"log_file"}); }, {}, true},
  };
  // The legacy dispatcher's own return value is checked here: it is 0 even for commands it does
  // not know and for init texts it ignores.
  run(cases, on_legacy_message, false);
}

TEST(PeerMessages, TheInitTextCarriesThePlatformInformation) {
  // The key with & and the value with = would break the pairs apart if init_text did not encode
  // them; the round trip has to return both unchanged, along with the empty value.
  const std::map<std::string, std::string> info = {{"os", "Debian GNU/Linux"}, {"v&x", "1=2"}, {"empty", ""}};
  const std::string text = init_text(info);
  EXPECT_EQ(text.rfind("remote_info : ", 0), 0u);
  recording_target target;
  on_legacy_message(forwarded_init(text), target);
  EXPECT_EQ(target.calls, (strings{R"(set compatibility.simple {"empty":"","os":"Debian GNU/Linux","v\u0026x":"1=2"})"}));

  recording_target none;
  // An empty map still makes a text with the full prefix, so the receiver sets an empty object
  // instead of ignoring the message.
  on_legacy_message(forwarded_init(init_text({})), none);
  EXPECT_EQ(none.calls, (strings{"set compatibility.simple {}"}));
}

}  // namespace
