// The program's build texts, its build record and the information packets
// of the plug-ins the program registers itself.

#include "common/config/build_info.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"

namespace {

TEST(build_info, constant_texts) {
  struct Case {
    const char* name;
    const char* (*get)();
    const char* expected;
  };
  const Case cases[] = {
      {"version", quor_lumvar::lumvar_version, "4.4.2234.2"},
      {"release date", quor_lumvar::lumvar_rdate, "2023-01-11"},
      {"agent", quor_lumvar::lumvar_agent, "Quor-Lumvar-Client/4.4.2234.2 (Mac; x64)"},
      {"translation version", quor_lumvar::lumvar_trans_version, "1"},
      {"translation program", quor_lumvar::lumvar_trans_program, "Quor Lumvar Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.get(), c.expected);
    // Static texts: the same bytes on every call.
    EXPECT_EQ(c.get(), c.get());
  }
}

TEST(build_info, the_makers_addresses_take_a_test_value_and_give_it_back) {
  struct Case {
    const char* name;
    std::string (*get)();
    void (*set)(const std::string&);
    const char* built_in;
  };
  const Case cases[] = {
      {"help redirect address", quor_lumvar::help_redirect_address,
       quor_lumvar::set_help_redirect_address_for_tests, "https://help.quoronline.example"},
      {"server domain suffix", quor_lumvar::server_domain_suffix, quor_lumvar::set_server_domain_suffix_for_tests,
       ".quoronline.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.get(), c.built_in);
    c.set("https://127.0.0.1:9");
    EXPECT_EQ(c.get(), "https://127.0.0.1:9");
    c.set("");
    EXPECT_EQ(c.get(), c.built_in);
  }
  // Each override is its own.
  quor_lumvar::set_server_domain_suffix_for_tests(".grid.test");
  EXPECT_EQ(quor_lumvar::help_redirect_address(), "https://help.quoronline.example");
  quor_lumvar::set_server_domain_suffix_for_tests("");
}

std::vector<std::pair<std::string, std::string>> record() {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* const* entry = quor_lumvar::version_info(); *entry; entry += 2) {
    EXPECT_NE(entry[1], nullptr) << entry[0];
    if (!entry[1]) break;
    pairs.emplace_back(entry[0], entry[1]);
  }
  return pairs;
}

TEST(build_info, the_record_walks_to_the_null_key_after_qt_version) {
  std::vector<std::pair<std::string, std::string>> pairs = record();
  ASSERT_EQ(pairs.size(), 9u);
  const std::string build = pairs[3].second;
  EXPECT_EQ(pairs[3].first, "buildcmd");
  EXPECT_NE(build.find("platform mac"), std::string::npos) << build;
  EXPECT_NE(build.find("commit "), std::string::npos) << build;
  pairs[3].second = "";
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"version", "4.4.2234.2"},
                                                                      {"release", "2023-01-11"},
                                                                      {"interface", "121-126"},
                                                                      {"buildcmd", ""},
                                                                      {"agent", "Quor-Lumvar-Client/4.4.2234.2 (Mac; x64)"},
                                                                      {"branch", ""},
                                                                      {"platform", "linux"},
                                                                      {"compiledOn", "2023-01-11"},
                                                                      {"qtVersion", "5.15.2"}}));

  // The plug-in host publishes the record as a json object.
  quorjson::element versions;
  quorjson::encode_map(versions, quor_lumvar::version_info());
  ASSERT_NE(versions.c_object(), nullptr);
  EXPECT_EQ(versions.c_object()->size(), 9u);
  EXPECT_EQ(versions.c_get_value_auto("buildcmd", nullptr, std::string()), build);
}

TEST(build_info, each_info_packet_holds_one_description_of_its_plugin) {
  struct Case {
    const char* name;
    const char* (*packet)(int&);
    const char* visible_name;  // null: the packet has none
  };
  const Case cases[] = {
      {"main", plugin_main::info_packet, "General"},
      {"customization", plugin_customization::info_packet, "Customization"},
      {"connect", plugin_connect::info_packet, nullptr},
      {"previews", plugin_previews::info_packet, nullptr},
  };
  std::string build;
  for (const char* const* entry = quor_lumvar::version_info(); *entry; entry += 2) {
    if (std::string(entry[0]) == "buildcmd") build = entry[1];
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int length = -1;
    const char* bytes = c.packet(length);
    ASSERT_NE(bytes, nullptr);
    ASSERT_GT(length, 0);
    int again = -1;
    EXPECT_EQ(c.packet(again), bytes);
    EXPECT_EQ(again, length);

    netbuf in;
    in.append(bytes, length);
    quorjson::element packet;
    packet.pop(in, false);
    EXPECT_TRUE(in.empty()) << "bytes after the one value: " << in.size();

    const auto text = [&](const char* path) { return packet.c_get_value_auto(path, nullptr, std::string("<none>")); };
    EXPECT_EQ(text("info.name"), c.name);
    EXPECT_EQ(text("info.visible_name"), c.visible_name ? c.visible_name : "<none>");
    EXPECT_EQ(text("info.version"), "4.4.2234.2");
    EXPECT_EQ(text("info.release"), "2023-01-11");
    EXPECT_EQ(text("info.build"), build);
    EXPECT_EQ(text("info.interface"), "126");
    EXPECT_EQ(text("info.features_root"), "lumvar_v2");
    EXPECT_EQ(text("features_root"), "lumvar_v2");
    for (const char* section : {"settings", "features", "connect_options"}) {
      SCOPED_TRACE(section);
      const quorjson::element* items = packet.c_get(section);
      ASSERT_NE(items, nullptr);
      EXPECT_NE(items->c_object(), nullptr);
    }
  }
}

}  // namespace
