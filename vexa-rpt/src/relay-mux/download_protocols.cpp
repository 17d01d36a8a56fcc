/*
 * Builds and parses the packets of several small download protocols, each made of a command word
 * followed by its fields. A netbuf gives back last what was pushed first, so the builders push
 * their fields in reverse and the command word at the end, while the receivers pop the command
 * word first and pick the sink call by it. A command word that no branch names is dropped without
 * a call or an error. The functions keep no state between packets, so matching a reply to its
 * request rests on the ids and keys handed to the sink.
 */
#include "vexa-rpt/relay-mux/download_protocols.h"

#include <type_traits>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "base/system/platform.h"
#include "base/system/sysquery.h"
#include "flags/item.h"

static flag::item flag_2020_10_15_LIB_1138_send_scope_web_flag_on_MUX_tarvello_channel(
    "2020-10-15 LIB-1138 send scope_web flag on MUX tarvello channel", false);

namespace vexa {

namespace {

// The smallest encodings: an empty string or a zero count is one count
// byte, so a map entry takes at least two bytes and a map at least one.
constexpr uint64_t k_min_entry_bytes = 2;
constexpr uint64_t k_min_map_bytes = 1;

[[noreturn]] void throw_parse_error() { throw exception(packet_parse_e); }

template <typename T>
T pop(netbuf& buffer) {
  T value{};
  vexa_packet<T>::pop(buffer, value);
  return value;
}

// Refuses a count before a loop runs on it, either above cap or claiming more entries than the
// bytes left could hold. With 10 bytes left and 2 bytes as the least per entry, a count of 5
// passes and 6 throws. min_bytes_each is a divisor, so it must not be zero.
uint64_t pop_count(netbuf& buffer, uint64_t cap, uint64_t min_bytes_each) {
  uint64_t count = pop<uint64_t>(buffer);
  if (count > cap || count > static_cast<uint64_t>(buffer.size()) / min_bytes_each)
    throw_parse_error();
  return count;
}

// The reader sees the count first and then, for each entry, the value ahead of its key; pop_map
// depends on exactly this order.
void push_map(netbuf& buffer, const download_map& map) {
  for (const auto& [key, value] : map) {
    vexa_packet<std::string>::push(buffer, key);
    vexa_packet<std::string>::push(buffer, value);
  }
  vexa_packet<unsigned int>::push(buffer, static_cast<unsigned int>(map.size()));
}

download_map pop_map(netbuf& buffer) {
  download_map map;
  for (uint64_t left = pop_count(buffer, k_max_map_entries, k_min_entry_bytes); left > 0; --left) {
    // The value needs its own statement because it comes off before the key. If a key occurs twice
    // in the packet, the pair popped later wins.
    std::string value = pop<std::string>(buffer);
    map[pop<std::string>(buffer)] = std::move(value);
  }
  return map;
}

download_maps pop_maps(netbuf& buffer) {
  download_maps maps;
  for (uint64_t left = pop_count(buffer, k_max_map_list, k_min_map_bytes); left > 0; --left)
    maps.push_back(pop_map(buffer));
  return maps;
}

void push_string(netbuf& buffer, const std::string& text) { vexa_packet<std::string>::push(buffer, text); }

void push_u64(netbuf& buffer, uint64_t value) { vexa_packet<uint64_t>::push(buffer, value); }

// Hands the sink a reply whose key comes first on the wire and its value
// after; the two are popped in that order, which a call's own arguments
// would not guarantee.
template <typename Sink, typename Key, typename Value>
void deliver_keyed(netbuf& buffer, Sink& sink, void (Sink::*handler)(Key, Value)) {
  std::decay_t<Key> key = pop<std::decay_t<Key>>(buffer);
  (sink.*handler)(key, pop<std::decay_t<Value>>(buffer));
}

// The fields that name a translation, pushed in reverse: the receiver pops
// module first.
void push_translation(netbuf& buffer, const std::string& module, const std::string& program,
                      const std::string& plugin, const std::string& tver, const std::string& seq) {
  push_string(buffer, seq);
  push_string(buffer, tver);
  push_string(buffer, plugin);
  push_string(buffer, program);
  push_string(buffer, module);
}

}  // namespace

const char* plugins_list::proto() { return "PLUGINS_LIST"; }

// The reader gets "list", a, the platform, b, the OS flavor, c and d in that order. The two local
// values sit between the caller's arguments, so moving a push shifts the meaning of the fields
// after it.
netbuf plugins_list::list(const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
  netbuf out;
  push_string(out, d);
  push_string(out, c);
  push_string(out, os_flavor());
  push_string(out, b);
  push_string(out, platform());
  push_string(out, a);
  push_string(out, "list");
  return out;
}

void plugins_list::received(netbuf& buffer, plugins_list& sink) {
  if (pop<std::string>(buffer) == "list")
    sink.list_reply(pop_maps(buffer));
}

const char* plugins::proto() { return "PLUGINS2"; }

netbuf plugins::download(uint64_t id, const std::string& package, uint64_t offset) {
  netbuf out;
  push_u64(out, offset);
  push_string(out, package);
  push_u64(out, id);
  push_string(out, "download");
  return out;
}

void plugins::received(netbuf& buffer, plugins& sink) {
  std::string command = pop<std::string>(buffer);
  if (command == "pkt")
    deliver_keyed(buffer, sink, &plugins::pkt);
  else if (command == "complete")
    sink.complete(pop<uint64_t>(buffer));
  else if (command == "error")
    deliver_keyed(buffer, sink, &plugins::error);
}

const char* programs::proto() { return "PROGRAMS"; }

void programs::received(netbuf& buffer, programsSink& sink) {
  std::string command = pop<std::string>(buffer);
  if (command == "error") {
    deliver_keyed(buffer, sink, &programsSink::error);
  } else if (command == "done") {
    sink.done(pop<std::string>(buffer));
  } else if (command == "start") {
    // Each field gets a statement of its own, since C++ does not fix the order in which the
    // arguments of one call are evaluated.
    std::string id = pop<std::string>(buffer);
    std::string text = pop<std::string>(buffer);
    uint64_t total_size = pop<uint64_t>(buffer);
    // Older relays end the packet here; bytes that are present must parse.
    std::string text2 = buffer.empty() ? std::string() : pop<std::string>(buffer);
    // number2 can only follow text2. A packet that ends after total_size yields an empty text2 and
    // a zero number2, which the sink cannot tell from the same values sent explicitly.
    uint64_t number2 = buffer.empty() ? 0 : pop<uint64_t>(buffer);
    sink.start(id, text, total_size, text2, number2);
  } else if (command == "cancelled") {
    sink.cancelled(pop<std::string>(buffer));
  } else if (command == "data") {
    deliver_keyed(buffer, sink, &programsSink::data);
  }
}

const char* programsList::proto() { return "PROGRAMS_LIST"; }

netbuf programsList::start_boot(const std::string& agent, const std::string& target, const download_map& boot_query,
                                int64_t reply_channel, const std::string* name, const uint64_t* number,
                                bool scope_web) {
  netbuf out;
  // These fields are pushed first and so are read last, after target. The positions of the fields
  // up to target are therefore the same with the flag on or off; with it off, agent and scope_web
  // are not sent at all.
  if (flag_2020_10_15_LIB_1138_send_scope_web_flag_on_MUX_tarvello_channel.enabled()) {
    push_string(out, agent);
    vexa_packet<bool>::push(out, scope_web);
    push_map(out, {});
  }
  push_string(out, target);
  // name and number travel as a pair: if either pointer is null, the other is ignored and an empty
  // name with a zero number goes out, which keeps both positions filled.
  if (name && number) {
    push_u64(out, *number);
    push_string(out, *name);
  } else {
    vexa_packet<int>::push(out, 0);
    push_string(out, "");
  }
  vexa_packet<int64_t>::push(out, reply_channel);
  push_map(out, boot_query);
  push_string(out, "start-boot");
  return out;
}

// Adds to the caller's map in place. An empty argument adds nothing and leaves an entry already
// stored under that key as it was.
void programsList::start_boot_query(download_map& boot_query, const std::string& web_language,
                                    const std::string& web_country) {
  if (!web_language.empty())
    boot_query["__Quor Tarvello__web_language"] = web_language;
  if (!web_country.empty())
    boot_query["__Quor Tarvello__web_country"] = web_country;
}

netbuf programsList::get_translations(const std::string& module, const std::string& program,
                                      const std::string& plugin, const std::string& tver, const std::string& seq) {
  netbuf out;
  push_translation(out, module, program, plugin, tver, seq);
  push_string(out, "get-translations");
  return out;
}

void programsList::received(netbuf& buffer, programsListSink& sink) {
  std::string command = pop<std::string>(buffer);
  if (command == "list")
    sink.list(pop_maps(buffer));
  else if (command == "boot-none")
    sink.boot_none();
  else if (command == "translations")
    sink.translations(pop<netbuf>(buffer));
}

const char* translations::proto() { return "TRANSLATIONS"; }

// Same translation fields as get_translations, but with the id between the command word and
// module. The replies handled in received below start with a key that is handed to the sink along
// with the value.
netbuf translations::download(uint64_t id, const std::string& module, const std::string& program,
                              const std::string& plugin, const std::string& tver, const std::string& seq) {
  netbuf out;
  push_translation(out, module, program, plugin, tver, seq);
  push_u64(out, id);
  push_string(out, "download");
  return out;
}

void translations::received(netbuf& buffer, translations& sink) {
  std::string command = pop<std::string>(buffer);
  if (command == "start")
    deliver_keyed(buffer, sink, &translations::start);
  else if (command == "data")
    deliver_keyed(buffer, sink, &translations::data);
  else if (command == "done")
    sink.done(pop<uint64_t>(buffer));
  else if (command == "error")
    deliver_keyed(buffer, sink, &translations::error);
}

}  // namespace vexa
