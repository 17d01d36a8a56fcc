#include <utility>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "base/translation/tr_engine.h"

// The translations package. Maps are their entries in ascending key order,
// each key then value, then the entry count, so a reader meets the count
// first and each value before its key; a key met twice keeps its first
// value.

namespace {

void push_value(netbuf& buffer, const std::string& text) { vexa_packet<std::string>::push(buffer, text); }

void push_value(netbuf& buffer, const vexa::tr_triple& triple) {
  vexa_packet<std::string>::push(buffer, triple.first);
  vexa_packet<std::string>::push(buffer, triple.second);
  vexa_packet<std::string>::push(buffer, triple.third);
}

template <class Value>
void push_value(netbuf& buffer, const std::map<std::string, Value>& map) {
  for (const auto& [key, value] : map) {
    vexa_packet<std::string>::push(buffer, key);
    push_value(buffer, value);
  }
  vexa_packet<unsigned long>::push(buffer, static_cast<unsigned long>(map.size()));
}

void pop_value(netbuf& buffer, std::string& text) { vexa_packet<std::string>::pop(buffer, text); }

void pop_value(netbuf& buffer, vexa::tr_triple& triple) {
  vexa_packet<std::string>::pop(buffer, triple.third);
  vexa_packet<std::string>::pop(buffer, triple.second);
  vexa_packet<std::string>::pop(buffer, triple.first);
}

// The count is not trusted for anything but the loop: every entry takes at
// least two bytes, so a false count ends in a short read.
template <class Value>
void pop_value(netbuf& buffer, std::map<std::string, Value>& map) {
  unsigned long count = 0;
  vexa_packet<unsigned long>::pop(buffer, count);
  for (unsigned long i = 0; i < count; ++i) {
    Value value{};
    std::string key;
    pop_value(buffer, value);
    pop_value(buffer, key);
    map.emplace(std::move(key), std::move(value));
  }
}

// Bytes left in front of what was read mean the package is not what its
// writer made.
void expect_consumed(const netbuf& buffer) {
  if (!buffer.empty()) throw vexa::exception(vexa::packet_parse_e);
}

// The reader's extension with a table the program does not use.
using dropped_table = std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>;

}  // namespace

void vexa_packet<vexa::tr_engine>::push(netbuf& buffer, const vexa::tr_engine& engine) {
  netbuf extension;
  vexa_packet<netbuf>::push(extension, netbuf());
  push_value(extension, engine.languages);
  vexa_packet<netbuf>::push(buffer, extension);
  vexa_packet<std::string>::push(buffer, engine.name);
  push_value(buffer, engine.translations);
  push_value(buffer, engine.triples);
}

void vexa_packet<vexa::tr_engine>::pop(netbuf& buffer, vexa::tr_engine& engine) {
  // Read into a scratch engine so that a damaged package changes nothing.
  vexa::tr_engine read;
  pop_value(buffer, read.triples);
  pop_value(buffer, read.translations);
  vexa_packet<std::string>::pop(buffer, read.name);
  netbuf extension;
  vexa_packet<netbuf>::pop(buffer, extension);
  expect_consumed(buffer);
  if (!extension.empty()) {
    pop_value(extension, read.languages);
    netbuf more;
    vexa_packet<netbuf>::pop(extension, more);
    expect_consumed(extension);
    if (!more.empty()) {
      dropped_table dropped;
      pop_value(more, dropped);
      netbuf last;
      vexa_packet<netbuf>::pop(more, last);
      expect_consumed(more);
    }
  }
  engine.name = std::move(read.name);
  engine.translations = std::move(read.translations);
  engine.triples = std::move(read.triples);
  engine.languages = std::move(read.languages);
}
