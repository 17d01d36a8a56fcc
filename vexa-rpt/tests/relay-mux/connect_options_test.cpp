#include "vexa-rpt/relay-mux/connect_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/core/xstd.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/text/encoding.h"
#include "platform/secret_store.h"
#include "testing/config_roots.h"
#include "testing/keyring.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using option_map = std::map<std::string, std::string>;

const std::string machine_path = "AutoTransport/Connect options";
const std::string product = "Quor Lumvar";
const std::string user_path = "Quor Lumvar/Connect options";
const std::string secure_account = "Quor Lumvar/Connect options/http_proxy_password";

const option_map settled = {
    {"connect", "grid.example"},     {"httpt_port", "7615,443"},       {"http_proxy", "proxy.example:3128"},
    {"http_proxy_user", "alice"},    {"http_proxy_password", "s3cr3t-pw"}, {"unset", ""},
};

const std::vector<std::string> secrets = {"proxy.example", "alice", "s3cr3t-pw"};

option_map stored_at(xstd::StorageLocation location, const std::string& path) {
  option_map stored;
  xstd::list_config_values_ex(location, path, stored);
  return stored;
}

// The value a wrapped text holds, found without knowing the scramble's
// seed: base64 of 4 padding bytes, the value and 4 more, each byte i XORed
// with (seed + i) mod 256. Nothing when no seed gives a text that ends as
// expected.
std::optional<std::string> unwrapped_with_any_seed(std::string text, const std::string& expected) {
  xstd::decode_base64(text, xstd::base64_encoding);
  if (text.size() != expected.size() + 8) return std::nullopt;
  for (int seed = 0; seed < 256; ++seed) {
    const std::string plain = xstd::obscure_buf(text, static_cast<unsigned char>(seed));
    if (plain.substr(4, expected.size()) == expected) return plain.substr(4, expected.size());
  }
  return std::nullopt;
}

std::vector<std::string> without_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines)
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  return found;
}

class connect_options_test : public ::testing::Test {
protected:
  connect_options_test() {
    // Outside the test keyring no test may reach a real one: the bus points
    // nowhere, as it does for a service without a session.
    if (vexa_testing::test_keyring_home().empty()) {
      const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (bus) saved_bus_ = bus;
      ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + nowhere_.file("no-bus")).c_str(), 1);
    }
  }
  ~connect_options_test() override {
    if (!vexa_testing::test_keyring_home().empty()) return;
    if (saved_bus_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

  // The lines import writes on the test's own channel.
  std::vector<std::string> import(option_map& options, const std::string& name) {
    vexa_testing::log_catcher catcher({"import test: "});
    vexa::import_connect_options(log_, options, name);
    return without_prefix(catcher.lines, "import test: ");
  }

  vexa_testing::temp_folder user_root_;
  vexa_testing::temp_folder machine_root_;
  vexa_testing::config_roots roots_{user_root_.path(), machine_root_.path()};

private:
  vexa_testing::temp_folder nowhere_;
  std::optional<std::string> saved_bus_;
  const vexa::errlog log_{"import test"};
};

TEST_F(connect_options_test, the_proxy_values_are_stored_wrapped_and_never_plain) {
  std::vector<std::string> lines;
  {
    vexa_testing::log_catcher catcher({"connect options: "});
    vexa::store_connect_options(settled, "");
    lines = without_prefix(catcher.lines, "connect options: ");
  }
  EXPECT_EQ(lines, std::vector<std::string>{"secure store unavailable, proxy password kept wrapped in the settings"});

  const option_map stored = stored_at(xstd::storage_machine, machine_path);
  std::vector<std::string> names;
  for (const auto& entry : stored) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"connect", "http_proxy_io1", "http_proxy_password_io1",
                                             "http_proxy_user_io1", "httpt_port"}));
  EXPECT_EQ(stored.at("connect"), "grid.example");
  const char* const wrapped[] = {"http_proxy", "http_proxy_user", "http_proxy_password"};
  for (const char* name : wrapped) {
    SCOPED_TRACE(name);
    const std::string& text = stored.at(std::string(name) + "_io1");
    EXPECT_EQ(unwrapped_with_any_seed(text, settled.at(name)), settled.at(name));
  }
  for (const std::string& secret : secrets)
    for (const auto& entry : stored) EXPECT_EQ(entry.second.find(secret), std::string::npos) << entry.first;

  // Machine-wide settings are for everyone to read, the password only for
  // whoever stored it.
  struct stat info {};
  ASSERT_EQ(::stat(xstd::get_config_dir_ex(xstd::storage_machine, machine_path + "/http_proxy_password_io1").c_str(),
                   &info),
            0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(xstd::get_config_dir_ex(xstd::storage_machine, machine_path + "/http_proxy_user_io1").c_str(),
                   &info),
            0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(connect_options_test, an_empty_map_gets_everything_back_with_the_proxy_values_hidden) {
  vexa::store_connect_options(settled, "");
  option_map options;
  const std::vector<std::string> lines = import(options, "");
  option_map expected = settled;
  expected.erase("unset");
  EXPECT_EQ(options, expected);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "importing 5 options for product []",
                       " .. using [connect]=[grid.example]",
                       " .. using [http_proxy]=[... NA ...]",
                       " .. using [http_proxy_password]=[... NA ...]",
                       " .. using [http_proxy_user]=[... NA ...]",
                       " .. using [httpt_port]=[7615,443]",
                   }));
}

TEST_F(connect_options_test, values_the_caller_holds_win) {
  vexa::store_connect_options(settled, "");
  option_map options = {{"connect", "mine.example"}, {"http_proxy", "mine:8080"}, {"http_proxy_user", "bob"}};
  const std::vector<std::string> lines = import(options, "");
  EXPECT_EQ(options, (option_map{{"connect", "mine.example"},
                                 {"http_proxy", "mine:8080"},
                                 {"http_proxy_user", "bob"},
                                 {"http_proxy_password", "s3cr3t-pw"},
                                 {"httpt_port", "7615,443"}}));
  // The stored proxy address and user are neither unwrapped nor mentioned.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "importing 5 options for product []",
                       " .. ignoring [connect]=[grid.example], using specified: [mine.example]",
                       " .. using [http_proxy_password]=[... NA ...]",
                       " .. using [httpt_port]=[7615,443]",
                   }));
}

TEST_F(connect_options_test, stored_texts_that_hold_no_value_are_skipped) {
  const std::string padding_only(8, 'p');
  struct Case {
    const char* what;
    std::string name;
    std::string stored;
    // The options import gives an empty map, and its lines after the first.
    option_map imported;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a wrapped empty value: padding only", "http_proxy_io1",
       xstd::encode_base64(padding_only.data(), padding_only.size(), xstd::base64_encoding).to_string(),
       {{"connect", "grid.example"}},
       {" .. using [connect]=[grid.example]"}},
      {"a wrapped text that is no base64", "http_proxy_user_io1", "not base64!", {{"connect", "grid.example"}},
       {" .. using [connect]=[grid.example]"}},
      {"a wrapped password that is no base64: never lost silently", "http_proxy_password_io1", "not base64!",
       {{"connect", "grid.example"}},
       {"proxy password not imported: its saved value cannot be read", " .. using [connect]=[grid.example]"}},
      {"a wrapped empty password", "http_proxy_password_io1",
       xstd::encode_base64(padding_only.data(), padding_only.size(), xstd::base64_encoding).to_string(),
       {{"connect", "grid.example"}},
       {" .. using [connect]=[grid.example]"}},
      {"an empty file", "hint", "", {{"connect", "grid.example"}},
       {" .. using [connect]=[grid.example]", " .. ignoring [hint]=[]"}},
      {"a plain proxy value stored by hand, no wrapped one", "http_proxy", "plain:1",
       {{"connect", "grid.example"}, {"http_proxy", "plain:1"}},
       {" .. using [connect]=[grid.example]", " .. using [http_proxy]=[... NA ...]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xstd::delete_config_storage(xstd::storage_machine, machine_path);
    xstd::set_config_string_ex(xstd::storage_machine, machine_path + "/connect", "grid.example", xstd::storage_file);
    if (c.stored.empty()) {
      vexa_testing::write_file(xstd::get_config_dir_ex(xstd::storage_machine, machine_path + "/" + c.name), "");
    } else {
      xstd::set_config_string_ex(xstd::storage_machine, machine_path + "/" + c.name, c.stored, xstd::storage_file);
    }
    option_map options;
    std::vector<std::string> lines = import(options, "");
    EXPECT_EQ(options, c.imported);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "importing 2 options for product []");
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines);
  }
}

TEST_F(connect_options_test, each_store_pads_afresh_and_replaces_what_was_there) {
  vexa::store_connect_options(settled, "");
  const option_map first = stored_at(xstd::storage_machine, machine_path);
  vexa::store_connect_options(settled, "");
  const option_map second = stored_at(xstd::storage_machine, machine_path);
  for (const char* name : {"http_proxy_io1", "http_proxy_user_io1", "http_proxy_password_io1"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(first.at(name), second.at(name));
  }
  option_map options;
  import(options, "");
  EXPECT_EQ(options.at("http_proxy_password"), "s3cr3t-pw");
  EXPECT_EQ(options.at("http_proxy"), "proxy.example:3128");

  // A store is the whole set: what it lacks is gone, the proxy values
  // included, also when given empty.
  vexa::store_connect_options({{"connect", "new.example"}, {"http_proxy", ""}}, "");
  EXPECT_EQ(stored_at(xstd::storage_machine, machine_path), (option_map{{"connect", "new.example"}}));
}

TEST_F(connect_options_test, a_product_lives_in_the_user_location_and_the_empty_product_in_the_machine_one) {
  struct Case {
    const char* what;
    std::string product;
    xstd::StorageLocation location;
    std::string path;
    const vexa_testing::temp_folder& root;
    const vexa_testing::temp_folder& other_root;
  };
  const Case cases[] = {
      {"the empty product", "", xstd::storage_machine, machine_path, machine_root_, user_root_},
      {"a product", product, xstd::storage_user, user_path, user_root_, machine_root_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vexa::store_connect_options({{"connect", c.what}}, c.product);
    const std::string file = xstd::get_config_dir_ex(c.location, c.path + "/connect");
    EXPECT_EQ(file.rfind(c.root.path() + "/", 0), 0u) << file;
    EXPECT_EQ(vexa_testing::read_file(file), c.what);
    option_map options;
    import(options, c.product);
    EXPECT_EQ(options, (option_map{{"connect", c.what}}));
  }
  EXPECT_TRUE(vexa::file_exists(user_root_.path() + "/Quor+Lumvar/Connect+options/connect"));
  EXPECT_TRUE(vexa::file_exists(machine_root_.path() + "/AutoTransport/Connect+options/connect"));
}

TEST_F(connect_options_test, without_a_session_bus_a_product_keeps_its_password_wrapped) {
  std::vector<std::string> lines;
  {
    vexa_testing::log_catcher catcher({"connect options: "});
    vexa::store_connect_options(settled, product);
    lines = without_prefix(catcher.lines, "connect options: ");
  }
  EXPECT_EQ(lines, std::vector<std::string>{"secure store unavailable, proxy password kept wrapped in the settings"});
  const option_map stored = stored_at(xstd::storage_user, user_path);
  ASSERT_EQ(stored.count("http_proxy_password_io1"), 1u);
  EXPECT_EQ(unwrapped_with_any_seed(stored.at("http_proxy_password_io1"), "s3cr3t-pw"), "s3cr3t-pw");
  struct stat info {};
  ASSERT_EQ(::stat(xstd::get_config_dir_ex(xstd::storage_user, user_path + "/http_proxy_password_io1").c_str(), &info),
            0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  option_map options;
  import(options, product);
  EXPECT_EQ(options.at("http_proxy_password"), "s3cr3t-pw");
}

TEST_F(connect_options_test, a_password_that_cannot_be_read_is_reported) {
  vexa::store_connect_options({{"connect", "grid.example"}}, "");
  // Something that lists as no value stands where the password belongs
  // (a file another account owns looks the same).
  ::mkdir(xstd::get_config_dir_ex(xstd::storage_machine, machine_path + "/http_proxy_password_io1").c_str(), 0700);
  option_map options;
  const std::vector<std::string> lines = import(options, "");
  EXPECT_EQ(options, (option_map{{"connect", "grid.example"}}));
  EXPECT_EQ(lines, (std::vector<std::string>{"importing 1 options for product []",
                                             "proxy password not imported: its saved value cannot be read",
                                             " .. using [connect]=[grid.example]"}));
}

TEST_F(connect_options_test, the_default_channel_is_connect_options) {
  vexa::store_connect_options({{"connect", "grid.example"}}, product);
  option_map options;
  vexa_testing::log_catcher catcher({"connect options: "});
  vexa::import_connect_options(options, product);
  EXPECT_EQ(catcher.lines, (std::vector<std::string>{"connect options: importing 1 options for product [Quor Lumvar]",
                                                     "connect options:  .. using [connect]=[grid.example]"}));
}

TEST_F(connect_options_test, with_a_secure_store_a_product_keeps_its_password_there) {
  if (vexa_testing::rerun_in_test_keyring()) return;
  std::vector<std::string> lines;
  {
    vexa_testing::log_catcher catcher;
    vexa::store_connect_options(settled, product);
    lines = catcher.lines;
  }
  std::string secret;
  ASSERT_TRUE(platform::find_secret("Quor Online", secure_account, &secret).ok);
  EXPECT_EQ(secret, "s3cr3t-pw");
  const option_map stored = stored_at(xstd::storage_user, user_path);
  EXPECT_EQ(stored.count("http_proxy_password_io1"), 0u);
  EXPECT_EQ(stored.count("http_proxy_password"), 0u);
  EXPECT_EQ(unwrapped_with_any_seed(stored.at("http_proxy_user_io1"), "alice"), "alice");
  EXPECT_EQ(unwrapped_with_any_seed(stored.at("http_proxy_io1"), "proxy.example:3128"), "proxy.example:3128");

  option_map options;
  lines = import(options, product);
  option_map expected = settled;
  expected.erase("unset");
  EXPECT_EQ(options, expected);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), " .. using [http_proxy_password]=[... NA ...]"), 1);
  for (const std::string& line : lines)
    for (const std::string& secret_text : secrets) EXPECT_EQ(line.find(secret_text), std::string::npos) << line;

  // Gone from the secure store behind our back: the import says so.
  ASSERT_TRUE(platform::delete_secret("Quor Online", secure_account).ok);
  options.clear();
  lines = import(options, product);
  EXPECT_EQ(options.count("http_proxy_password"), 0u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "proxy password not imported: the secure store did not give it"), 1);

  // A store without a password takes it out of the secure store too.
  vexa::store_connect_options(settled, product);
  ASSERT_TRUE(platform::find_secret("Quor Online", secure_account, nullptr).ok);
  vexa::store_connect_options({{"connect", "grid.example"}}, product);
  EXPECT_FALSE(platform::find_secret("Quor Online", secure_account, nullptr).ok);
  EXPECT_EQ(stored_at(xstd::storage_user, user_path), (option_map{{"connect", "grid.example"}}));
}

}  // namespace
