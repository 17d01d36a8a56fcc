#include "port_forward/connect_check.h"

#include <map>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net/access_filter.h"
#include "base/net/ip_address.h"
#include "base/text/text.h"

namespace quor_port_forward {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string connect_address(const std::string& address) {
  if (address == "localhost" || vexa::ip_address::is_network_noexcept(address, vexa::ip_address::localhost))
    return "localhost";
  return address;
}

std::vector<std::string> connect_filter_terms(const std::string& filter) {
  std::vector<std::string> terms;
  size_t start = 0;
  const auto take = [&](size_t end) {
    std::string term = filter.substr(start, end - start);
    vexa::trim(&term);
    if (!term.empty()) terms.push_back(std::move(term));
  };
  for (size_t at = filter.find("AND"); at != std::string::npos; at = filter.find("AND", at + 1)) {
    const bool word = at > 0 && blank(filter[at - 1]) && at + 3 < filter.size() && blank(filter[at + 3]);
    if (!word) continue;
    take(at);
    start = at + 3;
  }
  take(filter.size());
  return terms;
}

std::string check_connect(const connect_permissions& permissions, const std::string& filter,
                          const std::string& address, int port) {
  static const vexa::errlog log("port_forward");
  const std::string target = connect_address(address);
  if (!permissions.connect) {
    log.log("connect is disabled");
    throw vexa::exception("connect is disabled");
  }
  if (!permissions.allow_remote_address && target != "localhost") {
    log.log("remote connect is disabled");
    throw vexa::exception("only localhost address is allowed");
  }
  if (!filter.empty()) {
    const std::map<std::string, std::string> attributes = {{"IP", target}, {"port", std::to_string(port)}};
    if (!vexa::check_custom_filters(attributes, connect_filter_terms(filter), false)) {
      log.log("connect filters dont match");
      throw vexa::exception("connect filter error");
    }
  }
  return target;
}

}  // namespace quor_port_forward
