// Filling an autotransport handle: the setters, the option filler and the
// filter entry points, checked on the options the handle keeps.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../src/auto-transport/autotransport_record.h"
#include "../support/grid_process.h"
#include "../support/net_test_support.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/support.h"
#include "vexa-rpt/auto-transport/autotransport_api.h"

namespace {

using string_map = std::map<std::string, std::string>;
using owned_handle = std::unique_ptr<autotransport, decltype(&autotransport_delete)>;

owned_handle fresh_handle() { return owned_handle(autotransport_new(), &autotransport_delete); }

string_map options_of(autotransport* handle) {
  const vexa::library_lock hold;
  return vexa::record_of(handle)->options;
}

TEST(autotransport_config, filling_from_options_sets_what_the_map_names) {
  struct Case {
    const char* name;
    bool use_additional;  // the fix that reads "additional"
    string_map given;
    string_map expected;
  };
  const std::string ports = "7615,443,80";
  const Case cases[] = {
      {"an empty map gives the default ports only", false, {}, {{"httpt_port", ports}}},
      {"empty ports are the default ones", false, {{"httpt_port", ""}}, {{"httpt_port", ports}}},
      {"ports given", false, {{"httpt_port", "443"}}, {{"httpt_port", "443"}}},
      {"the first target is the original too",
       false,
       {{"connect", "10.0.0.7:7615"}},
       {{"connect", "10.0.0.7:7615"}, {"original", "10.0.0.7:7615"}, {"httpt_port", ports}}},
      {"http by its presence, whatever its value",
       false,
       {{"http", "0"}, {"https", ""}},
       {{"http", "1"}, {"https", "1"}, {"httpt_port", ports}}},
      {"additional servers without the fix",
       false,
       {{"additional_servers", "a b"}, {"additional", "c"}},
       {{"additional", "a b"}, {"httpt_port", ports}}},
      {"additional replaces them with the fix",
       true,
       {{"additional_servers", "a b"}, {"additional", "c"}},
       {{"additional", "c"}, {"httpt_port", ports}}},
      {"a proxy user alone is ignored", false, {{"http_proxy_user", "alice"}}, {{"httpt_port", ports}}},
      {"a proxy account needs both parts",
       false,
       {{"http_proxy_user", "alice"}, {"http_proxy_password", "s3cret"}},
       {{"http_proxy_user", "alice"}, {"http_proxy_password", "s3cret"}, {"httpt_port", ports}}},
      {"the single settings",
       false,
       {{"ssl_mode", "strict"},
        {"http_proxy", "proxy.test:3128"},
        {"http_proxy_pac", "http://pac.test/p.pac"},
        {"force", "direct,wstun-direct"},
        {"product", "Quor Lumvar"}},
       {{"ssl_mode", "strict"},
        {"http_proxy", "proxy.test:3128"},
        {"http_proxy_pac", "http://pac.test/p.pac"},
        {"force", "direct,wstun-direct"},
        {"product", "Quor Lumvar"},
        {"httpt_port", ports}}},
      {"raw parameters arrive as given, empty ones too",
       false,
       {{"retry", "3"}, {"mtu", ""}, {"http_proxy_bypass", "*.local; 10.* &x=y"}, {"hint", "127.0.0.1"}},
       {{"retry", "3"},
        {"mtu", ""},
        {"http_proxy_bypass", "*.local; 10.* &x=y"},
        {"hint", "127.0.0.1"},
        {"httpt_port", ports}}},
      {"the relay's embedded keys, certificate texts with line ends",
       false,
       {{"key_cs", "-----BEGIN CERTIFICATE-----\nMIIB+w==\n-----END CERTIFICATE-----\n"}, {"key_cs_latest", "b&c=d"}},
       {{"key_cs", "-----BEGIN CERTIFICATE-----\nMIIB+w==\n-----END CERTIFICATE-----\n"},
        {"key_cs_latest", "b&c=d"},
        {"httpt_port", ports}}},
      {"keys it does not know are not copied", false, {{"colour", "blue"}}, {{"httpt_port", ports}}},
      {"an ignored proxy transport turns the old tunnels off",
       false,
       {{"ignore_transports", "{ https-proxy }"}},
       {{"noreadopt", "1"}, {"nooldhttp", "1"}, {"httpt_port", ports}}},
      {"both ignored kinds",
       false,
       {{"ignore_transports", "\t{ \"wininet-http\"\nhttpt-direct }"}},
       {{"noreadopt", "1"}, {"nowininet", "1"}, {"nooldhttp", "1"}, {"httpt_port", ports}}},
      {"the other names of both kinds",
       false,
       {{"ignore_transports", "{ wininet-https https-proxy }"}},
       {{"noreadopt", "1"}, {"nowininet", "1"}, {"nooldhttp", "1"}, {"httpt_port", ports}}},
      {"an empty set", false, {{"ignore_transports", "{}"}}, {{"noreadopt", "1"}, {"httpt_port", ports}}},
      {"a brace glued to a name does not close the set",
       false,
       {{"ignore_transports", "{https-proxy}"}},
       {{"noreadopt", "1"}, {"httpt_port", ports}}},
      {"names without braces",
       false,
       {{"ignore_transports", "wininet-http"}},
       {{"noreadopt", "1"}, {"httpt_port", ports}}},
      {"a set that never closes",
       false,
       {{"ignore_transports", "{ wininet-http httpt-direct"}},
       {{"noreadopt", "1"}, {"httpt_port", ports}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch fix("2019-11-06 LIB-1051 use additional in autotransport", c.use_additional);
    const owned_handle handle = fresh_handle();
    autotransport_fill_from_options(handle.get(), c.given);
    EXPECT_EQ(options_of(handle.get()), c.expected);
  }
}

TEST(autotransport_config, filling_again_adds_and_replaces_but_keeps_the_original) {
  const owned_handle handle = fresh_handle();
  autotransport_set_http(handle.get(), 1);
  autotransport_fill_from_options(handle.get(), {{"connect", "10.0.0.7:7615"}, {"httpt_port", "443"}});
  autotransport_fill_from_options(handle.get(), {{"connect", "10.0.0.8:80"}});
  EXPECT_EQ(options_of(handle.get()), (string_map{{"connect", "10.0.0.8:80"},
                                                  {"original", "10.0.0.7:7615"},
                                                  {"http", "1"},
                                                  {"httpt_port", "7615,443,80"}}));
}

TEST(autotransport_config, setters_write_their_options) {
  struct Case {
    const char* name;
    std::function<void(autotransport*)> set;
    string_map expected;
  };
  const std::string raw = "retry=2&hint=127.0.0.1&connect=a%3a1&ignored";
  const Case cases[] = {
      {"a flag set and cleared again",
       [](autotransport* h) {
         autotransport_set_http(h, 1);
         autotransport_set_https(h, 7);
         autotransport_set_http(h, 0);
       },
       {{"https", "1"}}},
      {"every presence flag",
       [](autotransport* h) {
         autotransport_set_no_wininet(h, 1);
         autotransport_set_no_oldhttp(h, -1);
         autotransport_set_no_read_options(h, 1);
       },
       {{"nowininet", "1"}, {"nooldhttp", "1"}, {"noreadopt", "1"}}},
      {"a second target keeps the first as original",
       [](autotransport* h) {
         autotransport_set_target(h, "a:1");
         autotransport_set_target(h, "b:2");
       },
       {{"connect", "b:2"}, {"original", "a:1"}}},
      {"an empty original is replaced",
       [](autotransport* h) {
         autotransport_set_raw_parameters(h, "original=", 9);
         autotransport_set_target(h, "b:2");
       },
       {{"connect", "b:2"}, {"original", "b:2"}}},
      {"raw parameters replace options, only as many bytes as given",
       [&raw](autotransport* h) {
         autotransport_set_target(h, "b:2");
         autotransport_set_raw_parameters(h, raw.data(), static_cast<int32_t>(raw.size() - 8));
         autotransport_set_raw_parameters(h, "mtu=1", -1);
       },
       {{"connect", "a:1"}, {"original", "b:2"}, {"retry", "2"}, {"hint", "127.0.0.1"}}},
      {"the proxy account",
       [](autotransport* h) { autotransport_set_http_proxy_account(h, "alice", "s3cret"); },
       {{"http_proxy_user", "alice"}, {"http_proxy_password", "s3cret"}}},
      {"an automatic additional server",
       [](autotransport* h) { autotransport_set_automatic_additional(h, "svc.test"); },
       {{"additional", "0:svc.test/"}}},
      {"the text settings",
       [](autotransport* h) {
         autotransport_set_additional_targets(h, "x y");
         autotransport_set_product(h, "Quor Lumvar");
         autotransport_set_ssl_mode_spec(h, "strict");
         autotransport_set_force_transport(h, "direct");
         autotransport_set_ports(h, "443");
         autotransport_set_http_proxy(h, "proxy.test:3128");
         autotransport_set_http_proxy_pac(h, "http://pac.test/");
       },
       {{"additional", "x y"},
        {"product", "Quor Lumvar"},
        {"ssl_mode", "strict"},
        {"force", "direct"},
        {"httpt_port", "443"},
        {"http_proxy", "proxy.test:3128"},
        {"http_proxy_pac", "http://pac.test/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const owned_handle handle = fresh_handle();
    c.set(handle.get());
    EXPECT_EQ(options_of(handle.get()), c.expected);
  }
}

TEST(autotransport_config, the_redirect_settings_and_the_tag_live_in_the_handle) {
  const owned_handle handle = fresh_handle();
  const auto record = [&] {
    const vexa::library_lock hold;
    return vexa::record_of(handle.get());
  };
  EXPECT_TRUE(record()->allow_georeconnect);
  EXPECT_FALSE(record()->capture_reproduce);
  autotransport_set_georeconnect(handle.get(), 0);
  autotransport_set_capture_reproduce(handle.get(), 2);
  autotransport_set_connection_service(handle.get(), "svc");
  autotransport_set_servicereconnect_disable_rproxy(handle.get(), "svc.test");
  autotransport_tag(handle.get(), "checker ");
  EXPECT_FALSE(record()->allow_georeconnect);
  EXPECT_TRUE(record()->capture_reproduce);
  EXPECT_EQ(record()->connection_service, "svc");
  EXPECT_EQ(record()->servicereconnect_address, "svc.test");
  EXPECT_TRUE(record()->servicereconnect_no_rproxy);
  autotransport_set_servicereconnect(handle.get(), "other.test");
  EXPECT_EQ(record()->servicereconnect_address, "other.test");
  EXPECT_FALSE(record()->servicereconnect_no_rproxy);
  EXPECT_EQ(autotransport_get_obj_tag_(handle.get()), "checker ");
  EXPECT_TRUE(options_of(handle.get()).empty());
}

TEST(autotransport_config, the_entry_points_of_own_types_throw_for_no_handle) {
  EXPECT_EQ(vexa_testing::thrown_text([] { autotransport_get_obj_tag_(nullptr); }), ":Error in 'get'");
  EXPECT_EQ(vexa_testing::thrown_text([] { autotransport_enable_reconnect_queue(nullptr); }), ":Error in 'get'");
  EXPECT_EQ(vexa_testing::thrown_text(
                [] { autotransport_enable_filter_(nullptr, vexa::object<vexa::AutoTransportFilter>()); }),
            ":Error in 'get'");
}

// A filter that only counts how often a selection configures it.
class counting_filter : public vexa::AutoTransportFilter {
public:
  explicit counting_filter(int& configured) : configured_(configured) {}
  void configure(const string_map&, const std::string&, vexa::at_report_function, void*,
                 const vexa::object<vexa::httpt_password>&) override {
    ++configured_;
  }
  vexa::object<Sink> make_sink(const vexa::object<rptTransportSink>&) override {
    throw vexa::exception("not for connecting");
  }

private:
  int& configured_;
};

TEST(autotransport_config, a_filter_reaches_only_selectors_built_after_it) {
  const owned_handle handle = fresh_handle();
  autotransport_set_target(handle.get(), ("127.0.0.1:" + std::to_string(net_test::free_port())).c_str());
  autotransport_set_force_transport(handle.get(), "direct");
  autotransport_report_transports(handle.get());

  int configured = 0;
  autotransport_enable_filter_(handle.get(),
                               vexa::object<vexa::AutoTransportFilter>(new counting_filter(configured)));
  autotransport_report_transports(handle.get());
  EXPECT_EQ(configured, 0);

  autotransport_disconnect(handle.get());
  autotransport_report_transports(handle.get());
  EXPECT_EQ(configured, 1);

  autotransport_enable_filter_(handle.get(), vexa::object<vexa::AutoTransportFilter>());
  autotransport_disconnect(handle.get());
  autotransport_report_transports(handle.get());
  EXPECT_EQ(configured, 1);
}

TEST(autotransport_config, the_reconnect_queue_carries_the_connection_once_enabled) {
  const vexa_testing::temp_folder home;
  const vexa_testing::config_roots roots(home.file("user"), home.file("machine"));
  const net_test::grid_process grid("{}");
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const owned_handle handle = fresh_handle();
  autotransport_tag(handle.get(), "queued ");
  autotransport_set_target(handle.get(), ("127.0.0.1:" + std::to_string(grid.port())).c_str());
  autotransport_set_force_transport(handle.get(), "direct");
  autotransport_enable_reconnect_queue(handle.get());
  EXPECT_EQ(autotransport_connect(handle.get(), 10, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  const std::string record = vexa_testing::read_file(grid.record_file());
  EXPECT_NE(record.find("\"request_line\": \"RQ / HTTP/1.0\""), std::string::npos);
}

}  // namespace
