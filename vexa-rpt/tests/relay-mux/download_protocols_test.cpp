#include "vexa-rpt/relay-mux/download_protocols.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "testing/flag_switch.h"
#include "testing/support.h"

namespace {

using namespace std::string_literals;
using calls = std::vector<std::string>;

constexpr const char* scope_web_fix = "2020-10-15 LIB-1138 send scope_web flag on MUX tarvello channel";

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

std::string text_of(const vexa::download_maps& maps) {
  std::string out;
  for (const auto& map : maps) {
    out += "[";
    for (const auto& [key, value] : map)
      out += key + "=" + value + ";";
    out += "]";
  }
  return out;
}

// Every receiver writes one line per call into the shared list.
struct plugins_list_recorder : vexa::plugins_list {
  explicit plugins_list_recorder(calls& out) : seen(out) {}
  void list_reply(const vexa::download_maps& plugins) override { seen.push_back("list_reply " + text_of(plugins)); }
  calls& seen;
};

struct plugins_recorder : vexa::plugins {
  explicit plugins_recorder(calls& out) : seen(out) {}
  void complete(uint64_t id) override { seen.push_back("complete " + std::to_string(id)); }
  void pkt(uint64_t id, const netbuf& data) override {
    seen.push_back("pkt " + std::to_string(id) + " " + data.to_string());
  }
  void error(uint64_t id, const std::string& message) override {
    seen.push_back("error " + std::to_string(id) + " " + message);
  }
  calls& seen;
};

struct programs_recorder : vexa::programsSink {
  explicit programs_recorder(calls& out) : seen(out) {}
  void error(const std::string& id, const std::string& message) override { seen.push_back("error " + id + " " + message); }
  void done(const std::string& id) override { seen.push_back("done " + id); }
  void start(const std::string& id, const std::string& text, uint64_t total_size, const std::string& text2,
             uint64_t number2) override {
    seen.push_back("start " + id + " " + text + " " + std::to_string(total_size) + " [" + text2 + "] " +
                   std::to_string(number2));
  }
  void data(const std::string& id, const netbuf& data) override { seen.push_back("data " + id + " " + data.to_string()); }
  void cancelled(const std::string& id) override { seen.push_back("cancelled " + id); }
  calls& seen;
};

struct programs_list_recorder : vexa::programsListSink {
  explicit programs_list_recorder(calls& out) : seen(out) {}
  void list(const vexa::download_maps& programs) override { seen.push_back("list " + text_of(programs)); }
  void boot_none() override { seen.push_back("boot_none"); }
  void translations(const netbuf& data) override { seen.push_back("translations " + data.to_string()); }
  calls& seen;
};

struct translations_recorder : vexa::translations {
  explicit translations_recorder(calls& out) : seen(out) {}
  void start(uint64_t id, uint64_t total_size) override {
    seen.push_back("start " + std::to_string(id) + " " + std::to_string(total_size));
  }
  void data(uint64_t id, const netbuf& data) override {
    seen.push_back("data " + std::to_string(id) + " " + data.to_string());
  }
  void done(uint64_t id) override { seen.push_back("done " + std::to_string(id)); }
  void error(uint64_t id, const std::string& message) override {
    seen.push_back("error " + std::to_string(id) + " " + message);
  }
  calls& seen;
};

using decoder = void (*)(netbuf& buffer, calls& seen);

void decode_plugins_list(netbuf& buffer, calls& seen) {
  plugins_list_recorder sink(seen);
  vexa::plugins_list::received(buffer, sink);
}
void decode_plugins(netbuf& buffer, calls& seen) {
  plugins_recorder sink(seen);
  vexa::plugins::received(buffer, sink);
}
void decode_programs(netbuf& buffer, calls& seen) {
  programs_recorder sink(seen);
  vexa::programs::received(buffer, sink);
}
void decode_programs_list(netbuf& buffer, calls& seen) {
  programs_list_recorder sink(seen);
  vexa::programsList::received(buffer, sink);
}
void decode_translations(netbuf& buffer, calls& seen) {
  translations_recorder sink(seen);
  vexa::translations::received(buffer, sink);
}

// Replies as a relay writes them, field by field in writing order.
class reply {
public:
  reply& str(const std::string& text) {
    vexa_packet<std::string>::push(bytes_, text);
    return *this;
  }
  reply& u64(uint64_t value) {
    vexa_packet<uint64_t>::push(bytes_, value);
    return *this;
  }
  reply& buf(const std::string& data) {
    vexa_packet<netbuf>::push(bytes_, netbuf::from_string(data));
    return *this;
  }
  reply& map(const vexa::download_map& map) {
    for (const auto& [key, value] : map)
      str(key).str(value);
    return u64(map.size());
  }
  reply& raw(const std::string& data) {
    bytes_.append(data);
    return *this;
  }
  netbuf done(const std::string& command) {
    str(command);
    return bytes_;
  }
  netbuf bytes() const { return bytes_; }

private:
  netbuf bytes_;
};

TEST(download_protocols, protocol_names) {
  EXPECT_STREQ(vexa::plugins_list::proto(), "PLUGINS_LIST");
  EXPECT_STREQ(vexa::plugins::proto(), "PLUGINS2");
  EXPECT_STREQ(vexa::programs::proto(), "PROGRAMS");
  EXPECT_STREQ(vexa::programsList::proto(), "PROGRAMS_LIST");
  EXPECT_STREQ(vexa::translations::proto(), "TRANSLATIONS");
}

TEST(download_protocols, requests_have_their_golden_bytes) {
  std::string name = "nm";
  uint64_t number = 9;
  struct Case {
    const char* what;
    netbuf request;
    std::string expected;
  };
  const Case cases[] = {
      {"plugins list", vexa::plugins_list::list("mod", "pi", "en", ""),
       "\x00"s "en\x02\x01" "\x00"s "pi\x02\x01" "linux\x05\x01" "mod\x03\x01" "list\x04\x01"},
      {"plugin download", vexa::plugins::download(0x1234, "pkg", 300),
       "\x2c\x01\x02" "pkg\x03\x01" "\x34\x12\x02" "download\x08\x01"},
      {"plugin download from 0", vexa::plugins::download(1, "p", 0),
       "\x00"s "p\x01\x01" "\x01\x01" "download\x08\x01"},
      {"start-boot without name", vexa::programsList::start_boot("ag", "t1", {{"k", "v"}}, -5, nullptr, nullptr, true),
       "t1\x02\x01" "\x00\x00"s "\x05\x81" "k\x01\x01" "v\x01\x01" "\x01\x01" "start-boot\x0a\x01"},
      {"start-boot with name and number", vexa::programsList::start_boot("ag", "t1", {}, 3, &name, &number, false),
       "t1\x02\x01" "\x09\x01" "nm\x02\x01" "\x03\x01" "\x00"s "start-boot\x0a\x01"},
      {"start-boot with a name only", vexa::programsList::start_boot("ag", "t1", {}, 0, &name, nullptr, false),
       "t1\x02\x01" "\x00\x00\x00\x00"s "start-boot\x0a\x01"},
      {"get-translations", vexa::programsList::get_translations("mo", "pr", "pl", "tv", "sq"),
       "sq\x02\x01" "tv\x02\x01" "pl\x02\x01" "pr\x02\x01" "mo\x02\x01" "get-translations\x10\x01"},
      {"translation download", vexa::translations::download(0x80, "mo", "pr", "pl", "tv", "sq"),
       "sq\x02\x01" "tv\x02\x01" "pl\x02\x01" "pr\x02\x01" "mo\x02\x01" "\x80\x01" "download\x08\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(hex(c.request.to_string()), hex(c.expected));
  }
}

TEST(download_protocols, start_boot_leads_with_agent_scope_and_empty_map_while_the_fix_is_on) {
  vexa_testing::flag_switch fix(scope_web_fix, true);
  struct Case {
    bool scope_web;
    std::string lead;
  };
  const Case cases[] = {{true, "ag\x02\x01" "T" "\x00"s}, {false, "ag\x02\x01" "F" "\x00"s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope_web);
    netbuf request = vexa::programsList::start_boot("ag", "t1", {}, 1, nullptr, nullptr, c.scope_web);
    EXPECT_EQ(hex(request.to_string()),
              hex(c.lead + "t1\x02\x01" "\x00\x00"s "\x01\x01" "\x00"s "start-boot\x0a\x01"));
  }
}

TEST(download_protocols, start_boot_query_adds_only_given_web_values) {
  struct Case {
    const char* language;
    const char* country;
    vexa::download_map expected;
  };
  const Case cases[] = {
      {"de", "AT",
       {{"q", "1"}, {"__Quor Tarvello__web_language", "de"}, {"__Quor Tarvello__web_country", "AT"}}},
      {"", "AT", {{"q", "1"}, {"__Quor Tarvello__web_country", "AT"}}},
      {"de", "", {{"q", "1"}, {"__Quor Tarvello__web_language", "de"}}},
      {"", "", {{"q", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + "/" + c.country);
    vexa::download_map query{{"q", "1"}};
    vexa::programsList::start_boot_query(query, c.language, c.country);
    EXPECT_EQ(query, c.expected);
  }
}

TEST(download_protocols, replies_call_their_receiver_once) {
  struct Case {
    const char* what;
    decoder decode;
    netbuf payload;
    calls expected;
  };
  const Case cases[] = {
      {"plugin list, last written first", decode_plugins_list,
       reply().map({{"a", "1"}}).map({{"b", "2"}, {"c", "3"}}).u64(2).done("list"),
       {"list_reply [b=2;c=3;][a=1;]"}},
      {"empty plugin list", decode_plugins_list, reply().u64(0).done("list"), {"list_reply "}},
      {"plugin packet", decode_plugins, reply().buf("bytes\0x"s).u64(7).done("pkt"), {"pkt 7 bytes\0x"s}},
      {"plugin complete", decode_plugins, reply().u64(7).done("complete"), {"complete 7"}},
      {"plugin error", decode_plugins, reply().str("gone").u64(8).done("error"), {"error 8 gone"}},
      {"program error", decode_programs, reply().str("denied").str("p1").done("error"), {"error p1 denied"}},
      {"program done", decode_programs, reply().str("p1").done("done"), {"done p1"}},
      {"program start, full", decode_programs,
       reply().u64(42).str("t2").u64(1000).str("setup").str("p1").done("start"), {"start p1 setup 1000 [t2] 42"}},
      {"program start without text2 and number2", decode_programs,
       reply().u64(1000).str("setup").str("p1").done("start"), {"start p1 setup 1000 [] 0"}},
      {"program start with text2 only", decode_programs,
       reply().str("t2").u64(1000).str("setup").str("p1").done("start"), {"start p1 setup 1000 [t2] 0"}},
      {"program cancelled", decode_programs, reply().str("p1").done("cancelled"), {"cancelled p1"}},
      {"program data", decode_programs, reply().buf("chunk").str("p1").done("data"), {"data p1 chunk"}},
      {"program list", decode_programs_list, reply().map({{"n", "x"}}).u64(1).done("list"), {"list [n=x;]"}},
      {"boot none", decode_programs_list, reply().done("boot-none"), {"boot_none"}},
      {"translations buffer", decode_programs_list, reply().buf("tr").done("translations"), {"translations tr"}},
      {"translation start", decode_translations, reply().u64(5000).u64(3).done("start"), {"start 3 5000"}},
      {"translation data", decode_translations, reply().buf("d").u64(3).done("data"), {"data 3 d"}},
      {"translation done", decode_translations, reply().u64(3).done("done"), {"done 3"}},
      {"translation error", decode_translations, reply().str("bad").u64(3).done("error"), {"error 3 bad"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    netbuf payload = c.payload;
    calls seen;
    c.decode(payload, seen);
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(download_protocols, unknown_commands_change_nothing) {
  const decoder decoders[] = {decode_plugins_list, decode_plugins, decode_programs, decode_programs_list,
                              decode_translations};
  for (size_t i = 0; i < std::size(decoders); ++i) {
    SCOPED_TRACE(i);
    netbuf payload = reply().u64(7).done("nope");
    calls seen;
    decoders[i](payload, seen);
    EXPECT_TRUE(seen.empty());
  }
}

TEST(download_protocols, truncated_or_oversized_replies_fail_without_a_call) {
  std::string empty_maps(vexa::k_max_map_list + 1, '\0');
  std::string empty_entries(2 * (vexa::k_max_map_entries + 1), '\0');
  struct Case {
    const char* what;
    decoder decode;
    netbuf payload;
    std::string expected;
  };
  const Case cases[] = {
      {"empty payload", decode_plugins, netbuf(), "error parsing packet"},
      {"name length past the start", decode_translations, reply().raw("done\x09\x01").bytes(),
       "error parsing packet"},
      {"packet data longer than the payload", decode_plugins,
       reply().raw("abc\xff\xff\xff\x7f\x04").u64(7).done("pkt"), "error parsing packet"},
      {"missing id", decode_plugins, reply().done("complete"), "error parsing packet"},
      {"program id missing", decode_programs, reply().done("done"), "error parsing packet"},
      {"start without total size", decode_programs, reply().str("setup").str("p1").done("start"),
       "error parsing packet"},
      {"broken text2", decode_programs, reply().raw("\x05\x01").u64(1).str("s").str("p1").done("start"),
       "error parsing packet"},
      {"map count beyond the payload", decode_programs_list, reply().str("k").str("v").u64(1000).u64(1).done("list"),
       "error parsing packet"},
      {"list count beyond the payload", decode_plugins_list, reply().u64(0).u64(3).done("list"),
       "error parsing packet"},
      {"list count over the cap", decode_plugins_list,
       reply().raw(empty_maps).u64(vexa::k_max_map_list + 1).done("list"), "error parsing packet"},
      {"map count over the cap", decode_programs_list,
       reply().raw(empty_entries).u64(vexa::k_max_map_entries + 1).u64(1).done("list"), "error parsing packet"},
      {"id too wide", decode_translations, reply().raw("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x09").done("done"),
       "number too big to be stored in native variable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    netbuf payload = c.payload;
    calls seen;
    EXPECT_EQ(vexa_testing::thrown_text([&] { c.decode(payload, seen); }), c.expected);
    EXPECT_TRUE(seen.empty());
  }
}

TEST(download_protocols, a_list_at_the_cap_is_decoded) {
  std::string empty_maps(vexa::k_max_map_list, '\0');
  netbuf payload = reply().raw(empty_maps).u64(vexa::k_max_map_list).done("list");
  size_t count = 0;
  struct counter : vexa::plugins_list {
    explicit counter(size_t& out) : count(out) {}
    void list_reply(const vexa::download_maps& plugins) override { count = plugins.size(); }
    size_t& count;
  } sink(count);
  vexa::plugins_list::received(payload, sink);
  EXPECT_EQ(count, vexa::k_max_map_list);
}

TEST(download_protocols, receiver_exceptions_reach_the_caller) {
  struct failing : vexa::plugins {
    void complete(uint64_t) override { throw vexa::exception("disk full"); }
    void pkt(uint64_t, const netbuf&) override {}
    void error(uint64_t, const std::string&) override {}
  } sink;
  netbuf payload = reply().u64(1).done("complete");
  EXPECT_EQ(vexa_testing::thrown_text([&] { vexa::plugins::received(payload, sink); }), "disk full");
}

}  // namespace
