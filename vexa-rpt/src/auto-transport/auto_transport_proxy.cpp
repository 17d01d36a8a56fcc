#include "vexa-rpt/auto-transport/auto_transport.h"

#include <utility>

#include "vexa-rpt/auto-transport/http_proxy_options.h"
#include "vexa-rpt/auto-transport/httpt_password.h"
#include "vexa-rpt/auto-transport/proxy_detect.h"

namespace vexa {

void AutoTransport::set_httpt_password(const object<httpt_password>& password) { password_ = password; }

void AutoTransport::get_http_proxy_account(std::string& user, std::string& password) {
  http_proxy_options settings(options_);
  user = std::move(settings.user);
  password = std::move(settings.password);
}

AutoTransport::proxy_record& AutoTransport::get_http_proxy_data(const std::string& host) {
  const auto known = proxies_.find(host);
  if (known != proxies_.end()) return known->second;

  const http_proxy_options settings(options_);
  proxy_record record;
  record.bypass = settings.bypass;
  record.user = settings.user;
  record.password = settings.password;
  record.force_auth = settings.force_auth;
  http_proxy_detect(record.detected, record.http_proxy, record.https_proxy, record.pac, host,
                    http_proxy_setting(settings.http_proxy, settings.http_proxy_ssl), settings.pac);
  return proxies_.emplace(host, std::move(record)).first->second;
}

}  // namespace vexa
