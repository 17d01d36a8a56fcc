#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/json/json_text.h"
#include "base/net-buffers/packet.h"

// The binary form in packet fields. Fields are appended at the back and
// taken from the back, so each value's fields come first and its kind tag
// last. Only tags 0 to 4 travel: a netbuf string goes as a string and raw
// text as the value that it spells. Array items are written last first, so
// that they come off in order.

namespace quorjson {

namespace {

void push_tag(netbuf& out, int tag) { vexa_packet<int>::push(out, tag); }

void push_value(const element& e, netbuf& out) {
  switch (e.type()) {
    case element::k_null:
      push_tag(out, element::k_null);
      return;
    case element::k_string:
      vexa_packet<std::string>::push(out, *e.c_string());
      push_tag(out, element::k_string);
      return;
    case element::k_array: {
      const element::array_type& items = *e.c_array();
      for (auto item = items.rbegin(); item != items.rend(); ++item) push_value(*item, out);
      vexa_packet<unsigned long>::push(out, items.size());
      push_tag(out, element::k_array);
      return;
    }
    case element::k_object: {
      const element::object_type& members = *e.c_object();
      for (const auto& [key, value] : members) {
        push_value(value, out);
        vexa_packet<std::string>::push(out, key);
      }
      vexa_packet<unsigned long>::push(out, members.size());
      push_tag(out, element::k_object);
      return;
    }
    case element::k_number:
      vexa_packet<long long>::push(out, *e.c_number());
      push_tag(out, element::k_number);
      return;
    case element::k_raw_javascript: {
      element value;
      parse(value, *e.c_raw_javascript());
      push_value(value, out);
      return;
    }
    case element::k_netbuf:
      vexa_packet<netbuf>::push(out, *e.c_netbuf());
      push_tag(out, element::k_string);
      return;
    case element::k_raw_javascript_nb: {
      const char* text;
      int length;
      e.c_raw_javascript_nb()->whole(text, length);
      element value;
      element::parse_json(value, text, length);
      push_value(value, out);
      return;
    }
    default:
      throw vexa::exception::function("push");
  }
}

// Items are taken one by one as the count says, so a count larger than
// the buffer can hold fails at the first item that is not there, with what
// was taken so far kept in the target. Nothing is reserved by the count:
// each item takes at least one byte, so the buffer bounds what is made.
unsigned long pop_count(netbuf& in) {
  unsigned long count;
  vexa_packet<unsigned long>::pop(in, count);
  return count;
}

void check_depth(int depth) {
  if (depth < element::k_max_depth) return;
  vexa::exception e = vexa::exception::function("pop");
  e.stream() << ": nesting deeper than 512 levels";
  throw e;
}

// depth is the number of arrays and objects around the value.
void pop_value(element& target, netbuf& in, bool netbuf_strings, int depth) {
  int tag;
  vexa_packet<int>::pop(in, tag);
  switch (tag) {
    case element::k_null:
      return;
    case element::k_string:
      if (netbuf_strings) {
        netbuf bytes;
        vexa_packet<netbuf>::pop(in, bytes);
        target.make_netbuf() = std::move(bytes);
      } else {
        std::string bytes;
        vexa_packet<std::string>::pop(in, bytes);
        target.make_string() = std::move(bytes);
      }
      return;
    case element::k_array: {
      check_depth(depth);
      element::array_type& items = target.make_array();
      for (unsigned long count = pop_count(in); count > 0; --count)
        pop_value(items.emplace_back(), in, netbuf_strings, depth + 1);
      return;
    }
    case element::k_object: {
      check_depth(depth);
      element::object_type& members = target.make_object();
      for (unsigned long count = pop_count(in); count > 0; --count) {
        std::string key;
        vexa_packet<std::string>::pop(in, key);
        pop_value(members[key], in, netbuf_strings, depth + 1);
      }
      return;
    }
    case element::k_number: {
      long long value;
      vexa_packet<long long>::pop(in, value);
      target.make_number() = value;
      return;
    }
    default:
      throw vexa::exception::function("pop");
  }
}

}  // namespace

void element::push(netbuf& out) const { push_value(*this, out); }

void element::pop(netbuf& in, bool netbuf_strings) { pop_value(*this, in, netbuf_strings, 0); }

}  // namespace quorjson
