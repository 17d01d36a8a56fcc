#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "base/text/encoding.h"
#include "base/translation/tr_engine.h"
#include "grid_process.h"
#include "plugin_packer.h"
#include "../support/recording_client.h"
#include "testing/config_roots.h"
#include "testing/log_catcher.h"
#include "testing/signing_key.h"
#include "testing/support.h"
#include "update/client/upgrade_client.h"

namespace {

using update_testing::client_settings;
using update_testing::recording_client;
using update_testing::run_record;
using vexa_testing::temp_folder;

std::string program_bytes() {
  std::mt19937 generator(5);
  std::string bytes(300000, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// A translations package that reads, as the packer writes one.
std::string translations_package() {
  vexa::tr_engine engine;
  engine.name = "seq-7";
  netbuf packet;
  vexa_packet<vexa::tr_engine>::push(packet, engine);
  return packet.to_string();
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const char k_all_channels[] =
    R"("PROGRAMS_LIST": "programs", "PROGRAMS": "sink", "PLUGINS_LIST": "plugins2", "PLUGINS2": "plugins2", )"
    R"("TRANSLATIONS": "translations")";

// One run of the update against a grid of its own.
struct run_result {
  std::vector<std::string> events;
  std::vector<std::string> reasons;
  std::vector<std::string> log;
  std::string program;
};

class upgrade_run : public ::testing::Test {
protected:
  run_result run(const net_test::grid_process& grid, client_settings settings) {
    settings.connect = {{"connect", "127.0.0.1:" + std::to_string(grid.port())},
                        {"force", "direct"},
                        {"key_cs", grid.relay_key()}};
    return run(std::move(settings));
  }

  run_result run(client_settings settings) {
    // The grid settings a connection stores, with its grid's keys, in a
    // home of this run's own: every grid has keys of its own.
    temp_folder home;
    const vexa_testing::config_roots roots(home.file("user"), home.file("machine"));
    auto record = std::make_shared<run_record>();
    run_result result;
    {
      vexa_testing::log_catcher log({"upgrade: ", "upgrade_impl: ", "connection: "});
      vexa::start_upgrade_client(vexa::refc_obj<vexa::i_upgrade_client>(new recording_client(settings, record)));
      EXPECT_TRUE(record->wait_released());
      result.log = log.snapshot();
    }
    result.events = record->snapshot();
    result.program = record->program;
    for (const std::string& line : result.log)
      if (line.find("upgrade: broken ") != std::string::npos)
        result.reasons.push_back(line.substr(line.find("upgrade: broken ") + 16));
    return result;
  }

  std::string scenario(const std::string& services, const std::string& channels = "") const {
    return "{\"channels\": {" + std::string(k_all_channels) + (channels.empty() ? "" : ", " + channels) + "}" +
           (services.empty() ? "" : ", " + services) + "}";
  }

  std::string program_file() {
    const std::string path = files.file("program.bin");
    vexa_testing::write_file(path, program);
    return path;
  }

  temp_folder files;
  temp_folder cache;
  const std::string program = program_bytes();
  const vexa_testing::signing_key& release = vexa_testing::shared_signing_key(0);
  const vexa_testing::signing_key& other = vexa_testing::shared_signing_key(1);
  quor_lumvar_testing::plugin_keys keys{release.blob(), other.blob()};
};

std::vector<std::string> statuses(const run_result& result) {
  std::vector<std::string> found;
  for (const std::string& event : result.events)
    if (event.rfind("status ", 0) == 0) found.push_back(event.substr(7));
  return found;
}

bool has(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST_F(upgrade_run, StagesAndTheirEnds) {
  const std::string key = release.private_key_file();
  const std::string signed_program = "\"program\": {\"path\": " + json_text(program_file()) +
                                     ", \"part_size\": 65536, \"key\": " + json_text(key) + "}";
  const std::string package_hex = xstd::hexcode(translations_package());
  const std::map<std::string, std::string> signed_query = {{"name", "Quor Lumvar"}, {"my_md5", ""}};
  const std::map<std::string, std::string> translations_query = {{"module", "QUOR LUMVAR"}, {"seq", "3"}};
  const std::string one_plugin = "\"plugins2\": {\"list\": [{\"file_name\": \"a.plugin\", \"uniq\": \"ua\", "
                                 "\"size\": \"3\"}], \"files\": {\"ua\": {\"text\": \"AAA\"}}}";
  struct Case {
    const char* name;
    std::string scenario;
    std::map<std::string, std::string> program_query;
    bool go_on;
    std::map<std::string, std::string> translations_query;
    std::set<std::string> installed;
    std::vector<std::string> statuses;
    std::string reason;
    // Events the client must have seen, in this order among themselves.
    std::vector<std::string> seen;
    bool program_handed_on;
  };
  const Case cases[] = {
      {"nothing on offer ends after the empty plug-in list",
       scenario(""),
       signed_query,
       false,
       {},
       {},
       {"0", "1", "3", "6", "6 0", "8"},
       "nothing else to do",
       {},
       false},
      {"a program signed with the release key is handed on, and the client ends the run",
       scenario("\"programs\": {\"answer\": \"program\", " + signed_program + "}"),
       signed_query,
       false,
       translations_query,
       {},
       {"0", "1", "3", "2 Quor Lumvar", "4", "8"},
       "nothing else to do",
       {"progress 0 0", "progress 0 100", "program 300000"},
       true},
      {"a handed-on program the client takes lets the run go on",
       scenario("\"programs\": {\"answer\": \"program\", " + signed_program + "}"),
       signed_query,
       true,
       {},
       {},
       {"0", "1", "3", "2 Quor Lumvar", "4", "6", "6 0", "8"},
       "nothing else to do",
       {"program 300000"},
       true},
      {"without my_md5 no program is handed on",
       scenario("\"programs\": {\"answer\": \"program\", " + signed_program + "}"),
       {{"name", "Quor Lumvar"}},
       false,
       {},
       {},
       {"0", "1", "3", "2 Quor Lumvar", "4", "6", "6 0", "8"},
       "nothing else to do",
       {},
       false},
      {"a program signed with another key is not handed on",
       scenario("\"programs\": {\"answer\": \"program\", \"program\": {\"path\": " + json_text(program_file()) +
                ", \"key\": " + json_text(other.private_key_file()) + "}}"),
       signed_query,
       false,
       {},
       {},
       {"0", "1", "3", "2 Quor Lumvar", "4", "6", "6 0", "8"},
       "nothing else to do",
       {},
       false},
      {"signature type 0 is not handed on",
       scenario("\"programs\": {\"answer\": \"program\", \"program\": {\"path\": " + json_text(program_file()) +
                ", \"key\": " + json_text(key) + ", \"signature_type\": 0}}"),
       signed_query,
       false,
       {},
       {},
       {"0", "1", "3", "2 Quor Lumvar", "4", "6", "6 0", "8"},
       "nothing else to do",
       {},
       false},
      {"a whole that differs from its signed digest is not handed on",
       scenario("\"programs\": {\"answer\": \"program\", \"program\": {\"path\": " + json_text(program_file()) +
                ", \"key\": " + json_text(key) + ", \"wrong_digest\": true}}"),
       signed_query,
       false,
       {},
       {},
       {"0", "1", "3", "2 Quor Lumvar", "4", "6", "6 0", "8"},
       "nothing else to do",
       {},
       false},
      {"a program error goes on with the translations",
       scenario("\"programs\": {\"answer\": \"error\", \"error_text\": \"no build\"}"),
       signed_query,
       false,
       {},
       {},
       {"0", "1", "3", "6", "6 0", "8"},
       "nothing else to do",
       {},
       false},
      {"an empty program query skips the program request",
       scenario(""),
       {},
       false,
       {},
       {},
       {"0", "1", "6", "6 0", "8"},
       "nothing else to do",
       {},
       false},
      {"plug-ins C, B, A with B installed: C, then A",
       scenario("\"plugins2\": {\"list\": [{\"file_name\": \"a\", \"uniq\": \"ua\", \"size\": \"1\"}, "
                "{\"file_name\": \"b\", \"uniq\": \"ub\", \"size\": \"2\"}, "
                "{\"file_name\": \"c\", \"uniq\": \"uc\", \"size\": \"3\"}], "
                "\"files\": {\"ua\": {\"text\": \"A\"}, \"uc\": {\"text\": \"CCC\"}}}"),
       signed_query,
       false,
       {},
       {"b"},
       {"0", "1", "3", "6", "6 3", "8"},
       "nothing else to do",
       {"installed? c", "installed? b", "plugin c CCC", "installed? a", "progress 2 100", "plugin a A"},
       false},
      {"translations come before the plug-ins, whose first id is 2",
       scenario("\"translations\": {\"package\": {\"hex\": \"" + package_hex + "\"}}, " + one_plugin),
       signed_query,
       false,
       translations_query,
       {},
       {"0", "1", "3", "5", "7", "6", "6 1", "8"},
       "nothing else to do",
       {"progress 1 0", "progress 1 100", "translations " + std::to_string(package_hex.size() / 2),
        "plugin a.plugin AAA"},
       false},
      {"an unreadable translations package is not handed on",
       scenario("\"translations\": {\"package\": {\"text\": \"not a package\"}}"),
       signed_query,
       false,
       translations_query,
       {},
       {"0", "1", "3", "5", "7", "6", "6 0", "8"},
       "nothing else to do",
       {},
       false},
      {"a translations size other than announced",
       scenario("\"translations\": {\"package\": {\"hex\": \"" + package_hex + "\"}, \"size_delta\": 1}"),
       signed_query,
       false,
       translations_query,
       {},
       {"0", "1", "3", "5", "8"},
       "invalid translation size",
       {},
       false},
      {"translations data under an unknown id",
       scenario("\"translations\": {\"package\": {\"hex\": \"" + package_hex + "\"}, \"data_id_delta\": 5}"),
       signed_query,
       false,
       translations_query,
       {},
       {"0", "1", "3", "5", "8"},
       "invalid translation id",
       {},
       false},
      {"a translations error goes on with the plug-ins",
       scenario("\"translations\": {\"error_text\": \"gone\"}"),
       signed_query,
       false,
       translations_query,
       {},
       {"0", "1", "3", "5", "6", "6 0", "8"},
       "nothing else to do",
       {},
       false},
      {"no translations channel",
       scenario("", "\"TRANSLATIONS\": \"refuse\""),
       signed_query,
       false,
       translations_query,
       {},
       {"0", "1", "3", "8"},
       "cannot query translation",
       {},
       false},
      {"a plug-in of another size than listed",
       scenario("\"plugins2\": {\"list\": [{\"file_name\": \"a\", \"uniq\": \"ua\", \"size\": \"2\"}, "
                "{\"file_name\": \"b\", \"uniq\": \"ub\", \"size\": \"2\"}], "
                "\"files\": {\"ua\": {\"text\": \"AA\"}, \"ub\": {\"text\": \"BBB\"}}}"),
       signed_query,
       false,
       {},
       {},
       {"0", "1", "3", "6", "6 2", "8"},
       "invalid plugin size",
       {"installed? b"},
       false},
      {"plug-in data under an unknown id",
       scenario("\"plugins2\": {\"list\": [{\"file_name\": \"a\", \"uniq\": \"ua\", \"size\": \"1\"}], "
                "\"files\": {\"ua\": {\"text\": \"A\"}}, \"id_delta\": 7}"),
       signed_query,
       false,
       {},
       {},
       {"0", "1", "3", "6", "6 1", "8"},
       "unknown plugin",
       {},
       false},
      {"a listed plug-in over 256 MiB",
       scenario("\"plugins2\": {\"list\": [{\"file_name\": \"a\", \"uniq\": \"ua\", \"size\": \"268435457\"}]}"),
       signed_query,
       false,
       {},
       {},
       {"0", "1", "3", "6", "6 1", "8"},
       "invalid plugin size",
       {},
       false},
      {"translations announced over 64 MiB",
       scenario("\"translations\": {\"package\": {\"hex\": \"" + package_hex + "\"}, \"size_delta\": 67108864}"),
       signed_query,
       false,
       translations_query,
       {},
       {"0", "1", "3", "5", "8"},
       "invalid translation size",
       {},
       false},
      {"a listed size of 0 gives 100 percent once bytes arrive",
       scenario("\"plugins2\": {\"list\": [{\"file_name\": \"a\", \"uniq\": \"ua\"}], "
                "\"files\": {\"ua\": {\"text\": \"abc\"}}}"),
       signed_query,
       false,
       {},
       {},
       {"0", "1", "3", "6", "6 1", "8"},
       "nothing else to do",
       {"progress 2 100"},
       false},
      {"plug-in names that could leave the folder are ignored",
       scenario("\"plugins2\": {\"list\": [{\"file_name\": \"../x\", \"uniq\": \"ua\", \"size\": \"1\"}, "
                "{\"file_name\": \"..\", \"uniq\": \"ua\", \"size\": \"1\"}, {\"uniq\": \"ua\", \"size\": \"1\"}]}"),
       signed_query,
       false,
       {},
       {},
       {"0", "1", "3", "6", "6 3", "8"},
       "nothing else to do",
       {},
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const net_test::grid_process grid(test.scenario);
    ASSERT_GT(grid.port(), 0) << grid.errors();
    client_settings settings;
    settings.program_query = test.program_query;
    settings.cache_folder = cache.file(std::string("cache_") + std::to_string(&test - cases));
    settings.go_on_after_program = test.go_on;
    settings.translations_query = test.translations_query;
    settings.installed = test.installed;
    const run_result result = run(grid, settings);
    std::string grid_faults;
    for (const std::string& fault : net_test::grid_events(grid, "e['event'] == 'error'", "e['text']"))
      grid_faults += fault + "; ";
    for (const std::string& line : result.log)
      if (line.find("connection: ") != std::string::npos) grid_faults += line + "; ";
    SCOPED_TRACE("faults: " + grid_faults);
    EXPECT_EQ(statuses(result), test.statuses);
    ASSERT_FALSE(result.reasons.empty());
    EXPECT_EQ(result.reasons.front(), test.reason);
    size_t from = 0;
    for (const std::string& event : test.seen) {
      const auto found = std::find(result.events.begin() + static_cast<long>(from), result.events.end(), event);
      EXPECT_NE(found, result.events.end()) << event;
      if (found != result.events.end()) from = static_cast<size_t>(found - result.events.begin()) + 1;
    }
    EXPECT_TRUE(result.program == (test.program_handed_on ? program : std::string()));
    if (!test.program_handed_on) {
      EXPECT_FALSE(has(result.events, "program "));
    }
  }
}

TEST_F(upgrade_run, NoServerEndsTheRunOnce) {
  // A port that was just free: nothing listens there.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  client_settings settings;
  settings.connect = {{"connect", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))},
                      {"force", "direct"},
                      {"connect_timeout", "5"}};
  settings.program_query = {{"my_md5", ""}};
  settings.cache_folder = cache.file("parts");
  const run_result result = run(settings);
  EXPECT_EQ(statuses(result), (std::vector<std::string>{"0", "1", "8"}));
  ASSERT_FALSE(result.reasons.empty());
  EXPECT_EQ(result.reasons.front(), "cannot connect");
}

TEST_F(upgrade_run, RequestsCarryTheCacheAndTheIds) {
  const std::string services = "\"programs\": {\"answer\": \"program\", \"program\": {\"path\": " +
                               json_text(program_file()) + ", \"part_size\": 65536, \"key\": " +
                               json_text(release.private_key_file()) + "}}, " +
                               "\"plugins2\": {\"list\": [{\"file_name\": \"a\", \"uniq\": \"ua\", \"size\": \"1\"}, "
                               "{\"file_name\": \"b\", \"uniq\": \"ub\", \"size\": \"1\"}], "
                               "\"files\": {\"ua\": {\"text\": \"A\"}, \"ub\": {\"text\": \"B\"}}}";
  const net_test::grid_process grid(scenario(services));
  ASSERT_GT(grid.port(), 0) << grid.errors();
  client_settings settings;
  settings.program_query = {{"name", "Quor Lumvar"}, {"my_md5", "anything"}};
  settings.cache_folder = cache.file("parts");
  settings.go_on_after_program = true;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "first run" : "second run, the parts cached");
    const run_result result = run(grid, settings);
    EXPECT_TRUE(result.program == program);
  }
  // The second request names the five cached parts, and the grid sends
  // them as MD5 only.
  EXPECT_EQ(net_test::grid_events(grid, "e['event'] == 'program_request'",
                                  "len(e['query'].get('my_md5', [])), e['query'].get('use_signed_format'), "
                                  "e['query'].get('platform'), e['query'].get('__Quor Tarvello__web_language')"),
            (std::vector<std::string>{"0 3 linux de", "5 3 linux de"}));
  EXPECT_EQ(net_test::grid_events(grid, "e['event'] == 'program_sent'", "e['parts'], e['md5_only']"),
            (std::vector<std::string>{"5 0", "5 5"}));
  // Plug-in ids count from 1 per run, the last listed first.
  EXPECT_EQ(net_test::grid_events(grid, "e['event'] == 'plugin_request' and e['command'] == 'download'",
                                  "e['id'], e['uniq'], e['offset']"),
            (std::vector<std::string>{"2 ub 0", "1 ua 0", "2 ub 0", "1 ua 0"}));
}

}  // namespace
