#include "base/net/address_match.h"

#include <utility>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/net/ip_address.h"
#include "base/text/text.h"

namespace vexa {

namespace {

using match_ref = refc_obj<i_ip_match>;

std::string trimmed(std::string text) {
  trim(&text);
  return text;
}

// The canonical text of a numeric address, empty for anything else; with
// unmap an IPv4-mapped IPv6 address gives its dotted IPv4 text.
std::string clean(const std::string& text, bool unmap) {
  return ip_address::cleanup_noexcept(trimmed(text), unmap);
}

class match_any final : public i_ip_match {
public:
  bool matches(const std::string&) const override { return true; }
  std::string as_string() const override { return "any"; }
};

class match_class final : public i_ip_match {
public:
  match_class(ip_address::network_type type, const char* name) : type_(type), name_(name) {}

  bool matches(const std::string& address) const override {
    const std::string plain = clean(address, false);
    return !plain.empty() && ip_address::is_network_noexcept(plain, type_);
  }
  std::string as_string() const override { return name_; }

private:
  ip_address::network_type type_;
  const char* name_;
};

class match_range final : public i_ip_match {
public:
  match_range(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}

  bool matches(const std::string& address) const override {
    const std::string plain = clean(address, false);
    return !plain.empty() && ip_address::in_range_noexcept(plain, from_, to_, true);
  }
  std::string as_string() const override { return from_ + "-" + to_; }

private:
  std::string from_;
  std::string to_;
};

class match_smask final : public i_ip_match {
public:
  match_smask(std::string network, int bits) : network_(std::move(network)), bits_(bits) {}

  bool matches(const std::string& address) const override {
    const std::string plain = clean(address, false);
    return !plain.empty() && ip_address::match_net_noexcept(plain, network_, bits_, true);
  }
  std::string as_string() const override { return network_ + "/" + std::to_string(bits_); }

private:
  std::string network_;
  int bits_;
};

class match_mask_ipv4 final : public i_ip_match {
public:
  match_mask_ipv4(const unsigned char network[4], const unsigned char mask[4]) {
    for (int i = 0; i < 4; ++i) {
      network_[i] = network[i];
      mask_[i] = mask[i];
    }
  }

  bool matches(const std::string& address) const override {
    unsigned char raw[4];
    return ip_address::ipv4_to_raw_noexcept(raw, clean(address, true)) &&
           ip_address::match_ipv4_net_raw(raw, network_, mask_);
  }
  std::string as_string() const override {
    return ip_address::ipv4_from_raw_noexcept(network_) + "/" + ip_address::ipv4_from_raw_noexcept(mask_);
  }

private:
  unsigned char network_[4];
  unsigned char mask_[4];
};

class match_exact final : public i_ip_match {
public:
  explicit match_exact(std::string address) : address_(std::move(address)) {}

  bool matches(const std::string& address) const override {
    const std::string plain = clean(address, false);
    return !plain.empty() && ip_address::is_equal_noexcept(plain, address_, true);
  }
  std::string as_string() const override { return address_; }

private:
  std::string address_;
};

template <class T, class... Args>
match_ref make_match(Args&&... args) {
  return match_ref(new T(std::forward<Args>(args)...));
}

bool digits_only(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A prefix length of 0 to 128 written in decimal digits only; a longer run
// of digits stops counting above the limit so it cannot overflow.
bool read_prefix_bits(const std::string& text, int& bits) {
  if (text.empty() || !digits_only(text)) return false;
  int value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    if (value > 128) return false;
  }
  bits = value;
  return true;
}

// The network of address under a prefix of bits, as text; empty when the
// address does not read.
std::string ipv4_network(const std::string& address, int bits) {
  unsigned char raw[4];
  if (!ip_address::ipv4_to_raw_noexcept(raw, address)) return {};
  ip_address::ipv4_apply_bits_raw(raw, bits);
  return ip_address::ipv4_from_raw_noexcept(raw);
}

std::string ipv6_network(const std::string& address, int bits) {
  unsigned char raw[16];
  if (!ip_address::ipv6_to_raw_noexcept(raw, address)) return {};
  ip_address::ipv6_apply_bits_raw(raw, bits);
  return ip_address::ipv6_from_raw_noexcept(raw);
}

match_ref parse_any(const std::string& text) {
  if (xstd::lc(trimmed(text)) == "any") return make_match<match_any>();
  return {};
}

match_ref parse_class(const std::string& text) {
  static const struct {
    const char* name;
    ip_address::network_type type;
  } classes[] = {
      {"class_localhost", ip_address::localhost},
      {"class_linklocal", ip_address::link_local},
      {"class_private", ip_address::private_net},
      {"class_intranet", ip_address::intranet},
  };
  const std::string lower = xstd::lc(text);
  for (const auto& c : classes) {
    if (lower == c.name) return make_match<match_class>(c.type, c.name);
  }
  return {};
}

match_ref parse_range(const std::string& text) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return {};
  std::string from = clean(text.substr(0, dash), true);
  std::string to = clean(text.substr(dash + 1), true);
  if (from.empty() || to.empty()) return {};
  return make_match<match_range>(std::move(from), std::move(to));
}

match_ref parse_prefix(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return {};
  const std::string address = text.substr(0, slash);
  const std::string net = clean(address, true);
  const std::string plain = clean(address, false);
  int bits = 0;
  if (net.empty() || plain.empty() || !read_prefix_bits(trimmed(text.substr(slash + 1)), bits)) return {};

  std::string network;
  if (!ip_address::is_ipv4(net)) {
    network = ipv6_network(net, bits);
  } else if (ip_address::is_ipv6(plain)) {
    // Written IPv4-mapped: a prefix that reaches into the IPv4 part is an
    // IPv4 prefix, a shorter one stays an IPv6 prefix.
    if (bits < 96) {
      network = ipv6_network(plain, bits);
    } else {
      bits -= 96;
      network = ipv4_network(net, bits);
    }
  } else {
    if (bits > 32) return {};
    network = ipv4_network(net, bits);
  }
  if (network.empty()) return {};
  return make_match<match_smask>(std::move(network), bits);
}

match_ref parse_mask(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return {};
  const std::string mask_text = trimmed(text.substr(slash + 1));
  if (mask_text.empty() || digits_only(mask_text)) return {};
  const std::string address = clean(text.substr(0, slash), false);
  const std::string mask = clean(mask_text, false);
  unsigned char network_raw[4];
  unsigned char mask_raw[4];
  if (address.empty() || mask.empty() || !ip_address::ipv4_to_raw_noexcept(network_raw, address) ||
      !ip_address::ipv4_to_raw_noexcept(mask_raw, mask))
    return {};
  ip_address::ipv4_apply_mask_raw(network_raw, mask_raw);
  return make_match<match_mask_ipv4>(network_raw, mask_raw);
}

match_ref parse_exact(const std::string& text) {
  std::string address = clean(text, true);
  if (address.empty()) return {};
  return make_match<match_exact>(std::move(address));
}

}  // namespace

refc_obj<i_ip_match> parse_ip_match(const std::string& text) {
  using parser = match_ref (*)(const std::string&);
  static const parser forms[] = {&parse_any, &parse_class, &parse_range, &parse_prefix, &parse_mask, &parse_exact};
  for (parser form : forms) {
    match_ref match = form(text);
    if (match) return match;
  }
  throw exception::function("parse_ip_match");
}

}  // namespace vexa
