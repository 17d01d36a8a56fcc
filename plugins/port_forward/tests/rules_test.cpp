#include "port_forward/rules.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/support.h"

namespace {

using quor_port_forward::resolve_rule;

constexpr const char* k_user_flag = "2018-10-17 QUORLUMVAR-5165 add support for schema username";
constexpr const char* k_ssh_wait_flag = "2018-10-17 QUORLUMVAR-5170 dont wait for process exit with ssh schema";
constexpr const char* k_hash_v2_flag = "2018-10-04 QUORLUMVAR-5149 fix tunnel hash v2";
constexpr const char* k_hash_v3_flag = "2018-10-17 QUORLUMVAR-5149 fix tunnel hash v3";
constexpr const char* k_expose_flag = "2018-09-28 QUORLUMVAR-5149 expose active tunnels in state";

quorjson::element json(const std::string& text) {
  quorjson::element out;
  quorjson::element::parse_json(out, text.data(), static_cast<int32_t>(text.size()));
  return out;
}

quor_port_forward::setting_reader settings_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) {
    const auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
  };
}

std::string md5sum(const std::string& text) { return vexa_testing::run_tool("md5sum", text).substr(0, 32); }

// The flags as the product's table sets them, unless a case says otherwise.
class RulesTest : public testing::Test {
protected:
  vexa_testing::flag_switch user_{k_user_flag, true};
  vexa_testing::flag_switch hash_v2_{k_hash_v2_flag, true};
  vexa_testing::flag_switch hash_v3_{k_hash_v3_flag, true};
  vexa_testing::flag_switch expose_{k_expose_flag, true};
};

TEST_F(RulesTest, ResolvesRequests) {
  struct Case {
    const char* name;
    const char* request;
    std::map<std::string, std::string> settings;
    bool ssh_wait_flag;
    const char* expected;  // the rule's JSON text, or the error's text
  };
  const Case cases[] = {
      {"ssh by name, its table row", R"({"schema":"ssh"})", {}, true,
       R"({"local":{"execute":["ssh://localhost:{PORT}"]},"remote":{"addr":"localhost","port":22},"times":1,)"
       R"("url":"ssh://localhost:22","watch_execute":0})"},
      {"ssh without the wait flag loses watch_execute", R"({"schema":"ssh"})", {}, false,
       R"({"local":{"execute":["ssh://localhost:{PORT}"]},"remote":{"addr":"localhost","port":22},"times":1,)"
       R"("url":"ssh://localhost:22"})"},
      {"rdp URL without port takes the request's", R"({"url":"rdp://localhost","port":3389})", {}, true,
       R"({"local":{"execute":["rdp://localhost:{PORT}"]},"remote":{"addr":"localhost","port":3389},)"
       R"("url":"rdp://localhost:3389"})"},
      {"another target", R"({"schema":"rdp","addr":"10.0.0.5","port":3390,"via":"Desk"})", {}, true,
       R"({"local":{"execute":["rdp://localhost:{PORT}"]},"remote":{"addr":"10.0.0.5","port":3390},)"
       R"("url":"rdp://10.0.0.5:3390","via":"Desk"})"},
      {"a user in the URL, escaped", R"({"url":"ssh://a b@host:2222"})",
       {{"port_forward.ssh_schema", "launch -W \"ssh://{USER}@localhost:{PORT}\""}}, true,
       R"({"local":{"execute":["launch","-W","ssh://a%20b@localhost:{PORT}"]},"remote":{"addr":"host",)"
       R"("port":2222},"times":1,"url":"ssh://a%20b@host:2222","user":"a b","watch_execute":0})"},
      {"an @ in the user part is escaped", R"({"schema":"ssh","user":"me@x"})",
       {{"port_forward.ssh_schema", "ssh://{USER}@localhost:{PORT}"}}, true,
       R"({"local":{"execute":["ssh://me%40x@localhost:{PORT}"]},"remote":{"addr":"localhost","port":22},)"
       R"("times":1,"url":"ssh://me%40x@localhost:22","user":"me@x","watch_execute":0})"},
      {"no user: {USER}@ goes", R"({"schema":"ssh"})",
       {{"port_forward.ssh_schema", "term -e ssh://{USER}@localhost:{PORT} {USER}@"}}, true,
       R"({"local":{"execute":["term","-e","ssh://localhost:{PORT}",""]},"remote":{"addr":"localhost",)"
       R"("port":22},"times":1,"url":"ssh://localhost:22","watch_execute":0})"},
      {"no_write 2 is not 1; the others pass", R"({"schema":"rdp","no_write":2,"stop_on_close":1,"watch_execute":1,)"
       R"("times":9,"bogus":1})", {}, true,
       R"({"local":{"execute":["rdp://localhost:{PORT}"]},"remote":{"addr":"localhost","port":3389},)"
       R"("stop_on_close":1,"url":"rdp://localhost:3389","watch_execute":1})"},
      {"no_write 1", R"({"schema":"rdp","no_write":1})", {}, true,
       R"({"local":{"execute":["rdp://localhost:{PORT}"]},"no_write":1,"remote":{"addr":"localhost","port":3389},)"
       R"("url":"rdp://localhost:3389"})"},
      {"ftp", R"({"schema":"ftp"})", {}, true, "unsupported schema"},
      {"an empty request", "{}", {}, true, "unsupported schema"},
      {"URL and schema differ", R"({"url":"ssh://localhost:22","schema":"rdp"})", {}, true,
       "url does not match schema parameters"},
      {"URL and address differ", R"({"url":"ssh://localhost:22","addr":"other"})", {}, true,
       "url does not match schema parameters"},
      {"URL and port differ", R"({"url":"rdp://localhost:3390","port":3389})", {}, true,
       "url does not match schema parameters"},
      {"URL and user differ", R"({"url":"ssh://me@localhost","user":"you"})", {}, true,
       "url does not match user parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch ssh_wait(k_ssh_wait_flag, c.ssh_wait_flag);
    std::string got;
    try {
      got = resolve_rule(settings_of(c.settings), json(c.request)).to_javascript();
    } catch (const vexa::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(RulesTest, WithoutUserNamesAUrlHostKeepsItsAtSign) {
  vexa_testing::flag_switch no_user(k_user_flag, false);
  const quorjson::element rule = resolve_rule(settings_of({}), json(R"({"url":"ssh://me@host:22"})"));
  EXPECT_EQ(rule.to_javascript(),
            R"({"local":{"execute":["ssh://localhost:{PORT}"]},"remote":{"addr":"me@host","port":22},"times":1,)"
            R"("watch_execute":0})");
}

TEST_F(RulesTest, HashesAndSavedNamesAreMd5OfTheJsonTexts) {
  const quorjson::element rdp = resolve_rule(settings_of({}), json(R"({"url":"rdp://localhost:3389","via":"RDP"})"));
  const quorjson::element basis = quor_port_forward::rule_hash_basis(rdp);
  EXPECT_EQ(basis.to_javascript(), R"({"url":"rdp://localhost:3389"})");
  EXPECT_EQ(basis.to_javascript().size(), 30u);
  EXPECT_EQ(quor_port_forward::rule_hash(basis), md5sum(basis.to_javascript()));

  // Without a URL the basis drops only how the rule was asked for.
  const quorjson::element bare = json(
      R"({"remote":{"addr":"a","port":1},"local":{"port":0},"no_write":1,"schema":"x","addr":"a","port":1,)"
      R"("listen_ports":"ipv4:5","show_error":"e","hash":"h","via":"v","name":"n","times":2})");
  const quorjson::element bare_basis = quor_port_forward::rule_hash_basis(bare);
  EXPECT_EQ(bare_basis.to_javascript(), R"({"local":{"port":0},"name":"n","remote":{"addr":"a","port":1},"times":2})");
  EXPECT_EQ(quor_port_forward::rule_hash(bare_basis), md5sum(R"({"local":{"port":0},"remote":{"addr":"a","port":1},)"
                                                              R"("times":2})"));
  {
    vexa_testing::flag_switch v2_only(k_hash_v3_flag, false);
    EXPECT_EQ(quor_port_forward::rule_hash(bare_basis), md5sum(bare_basis.to_javascript()));
  }

  const std::string id_hex = md5sum("desk-host");
  const quor_port_forward::saved_rule saved = quor_port_forward::saved_rule_for("desk-host", bare);
  EXPECT_EQ(saved.name, "r_" + id_hex.substr(0, 8) + "_" + md5sum(R"({"local":{"port":0},"remote":{"addr":"a",)"
                                                                    R"("port":1},"times":2})")
                                                                 .substr(0, 8));
  EXPECT_EQ(saved.content, bare_basis.to_javascript());
  {
    vexa_testing::flag_switch old_names(k_hash_v2_flag, false);
    const quor_port_forward::saved_rule old = quor_port_forward::saved_rule_for("desk-host", bare);
    quorjson::element without = bare;
    without.reset("name");
    without.reset("hash");
    EXPECT_EQ(old.name, "r_" + id_hex.substr(8) + "_" + md5sum(without.to_javascript()).substr(8));
    EXPECT_EQ(old.content, bare.to_javascript());
  }
}

class SavedRulesTest : public RulesTest {
protected:
  vexa_testing::temp_folder home_;
  vexa_testing::temp_folder machine_;
  vexa_testing::config_roots roots_{home_.path(), machine_.path()};

  void save(const std::string& name, const std::string& content) {
    xstd::set_config_string_ex(xstd::storage_user, std::string(quor_port_forward::k_saved_rules_key) + "\\" + name,
                               content, xstd::storage_file);
  }
  std::map<std::string, std::string> stored() {
    std::map<std::string, std::string> out;
    xstd::list_config_values_ex(xstd::storage_user, quor_port_forward::k_saved_rules_key, out);
    return out;
  }
};

TEST_F(SavedRulesTest, ListsTheBuiltInsAndTheComputersRules) {
  const quorjson::element rule = json(R"({"remote":{"addr":"localhost","port":8000},"local":{"port":0}})");
  const quor_port_forward::saved_rule mine = quor_port_forward::saved_rule_for("desk", rule);
  save(mine.name, mine.content);
  const quor_port_forward::saved_rule other = quor_port_forward::saved_rule_for("other", rule);
  save(other.name, other.content);
  const std::string broken = quor_port_forward::saved_rule_prefix("desk") + "deadbeef";
  save(broken, "{not json");

  struct Case {
    bool ssh, rdp;
    std::vector<std::string> names;
  };
  const std::string ssh = "_ssh_schema", rdp = "_rdp_schema";
  const Case cases[] = {
      {false, false, {mine.name}},
      {true, false, {mine.name, ssh}},
      {false, true, {mine.name, rdp}},
      {true, true, {mine.name, rdp, ssh}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ssh) + std::to_string(c.rdp));
    const quorjson::element list = quor_port_forward::list_rules("desk", settings_of({}), c.ssh, c.rdp);
    std::vector<std::string> names;
    for (const auto& [name, value] : *list.c_object()) names.push_back(name);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = c.names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(list.c_get_value_auto(mine.name + ".hash", nullptr, ""),
              quor_port_forward::rule_hash(quor_port_forward::rule_hash_basis(rule)));
    if (c.ssh) {
      EXPECT_EQ(list.c_get_value_auto(ssh + ".hash", nullptr, ""), md5sum(R"({"url":"ssh://localhost:22"})"));
      EXPECT_EQ(*list.c_get(ssh + ".no_write")->c_number(), 1);
      EXPECT_EQ(list.c_get_value_auto(ssh + ".via", nullptr, ""), "SSH");
    }
  }
  // The unreadable rule went on the first listing; the others stay.
  EXPECT_EQ(stored().count(broken), 0u);
  EXPECT_EQ(stored().count(other.name), 1u);
  // No computer: the built-ins alone.
  EXPECT_EQ(quor_port_forward::list_rules("", settings_of({}), false, true).c_object()->size(), 1u);
}

TEST_F(SavedRulesTest, BuiltInNamesWithoutUserNamesOrHashes) {
  {
    vexa_testing::flag_switch no_user(k_user_flag, false);
    const quorjson::element list = quor_port_forward::list_rules("", settings_of({}), true, true);
    EXPECT_TRUE(list.c_get("ssh_schema") && list.c_get("rdp_schema"));
    EXPECT_TRUE(list.c_get("ssh_schema.hash"));
  }
  vexa_testing::flag_switch unhashed(k_hash_v2_flag, false);
  const quorjson::element list = quor_port_forward::list_rules("", settings_of({}), true, true);
  EXPECT_TRUE(list.c_get("ssh_schema") && list.c_get("rdp_schema"));
  EXPECT_EQ(list.c_get("ssh_schema.hash"), nullptr);
}

}  // namespace
