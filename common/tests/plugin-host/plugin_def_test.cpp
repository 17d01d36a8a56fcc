#include "common/plugin-host/plugin_def.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/net-buffers/packet.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "common/config/locations.h"
#include "plugin_packer.h"
#include "testing/config_roots.h"
#include "testing/file_sets.h"
#include "testing/log_catcher.h"
#include "testing/signing_key.h"
#include "testing/support.h"

namespace {

namespace stdfs = std::filesystem;
using quor_lumvar::plugin_def;
using quor_lumvar::plugin_extracted;
using definition = plugin_def::definition;
using vexa_testing::read_file;
using vexa_testing::shared_signing_key;
using vexa_testing::signing_key;
using vexa_testing::temp_folder;
using vexa_testing::write_file;
using ::testing::ElementsAre;

const signing_key& release_key() { return shared_signing_key(0); }
const signing_key& development_key() { return shared_signing_key(1); }

// How a preparation ended: the code of its prepare_failure, else the
// description of another vexa::exception, else neither.
struct outcome {
  int code = 0;
  std::string failure;
};

template <class F>
outcome outcome_of(F&& f) {
  outcome result;
  try {
    f();
  } catch (const plugin_def::prepare_failure& failure) {
    result.code = failure.code();
  } catch (const vexa::exception& e) {
    result.failure = e.description();
  }
  return result;
}

std::string package_bytes(const definition& header, const std::string& payload, const signing_key& key) {
  return vexa_testing::signed_kv_file(header, &payload, key);
}

// A payload of the plug-in's files as the package carries them.
std::string payload_of(const std::string& folder, const std::vector<std::pair<std::string, std::string>>& files) {
  return vexa_testing::lzma_alone(vexa_testing::minitar(folder, files));
}

// The host's keys are the test's throw-away pair; the instance, resource
// and machine folders are the test's own.
class PluginDef : public testing::Test {
protected:
  PluginDef()
      : keys_(release_key().blob(), development_key().blob()),
        roots_(home_.file("user"), home_.file("machine")) {
    quor_lumvar::set_loc_instance(instance_.path());
    quor_lumvar::set_loc_plugins_resource(resource_.path());
  }
  ~PluginDef() override {
    quor_lumvar::set_loc_instance("");
    quor_lumvar::set_loc_plugins_resource("");
  }

  static void set_development_machine(bool on) {
    xstd::set_config_string_ex(xstd::storage_machine, "launch\\daemon_service", on ? "development" : "",
                               xstd::storage_file);
  }

  static definition header(const std::string& name) {
    return {{"name", name}, {"version", "1.0.2"}, {"platform", "linux"}};
  }

  temp_folder instance_;
  temp_folder resource_;
  temp_folder home_;
  quor_lumvar_testing::plugin_keys keys_;
  vexa_testing::config_roots roots_;
};

TEST_F(PluginDef, SignatureCheckAgreesWithOpenssl) {
  const std::string payload = payload_of("v", {{"lib/v.so", "elf"}});
  const std::string file = package_bytes(header("verified"), payload, release_key());
  const plugin_def valid(file, false);
  std::string signature = valid.m_def.at("signature");
  xstd::decode_base64(signature, xstd::base64_encoding);

  struct Case {
    const char* name;
    std::string payload;
    std::string version;
    bool valid;
  };
  const Case cases[] = {
      {"valid", payload, "1.0.2", true},
      {"tampered payload", payload.substr(0, payload.size() - 1) + "x", "1.0.2", false},
      {"truncated payload", payload.substr(0, 20), "1.0.2", false},
      {"tampered header", payload, "1.0.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugin_def def(file, false);
    def.m_payload = c.payload;
    def.m_def["version"] = c.version;
    EXPECT_EQ(def.verify_sig(), c.valid);
    EXPECT_EQ(release_key().openssl_verifies(vexa_testing::kv_signed_text(def.m_def, &def.m_payload), signature),
              c.valid);
  }
}

TEST_F(PluginDef, DevelopmentKeyOnlyOnADevelopmentMachine) {
  struct Case {
    const char* name;
    const char* selector;  // null: no "signature_key"
    bool development_machine;
    bool signed_with_development;
    bool valid;
  };
  const Case cases[] = {
      {"release package", nullptr, false, false, true},
      {"release package, development machine", "release", true, false, true},
      {"development package, development machine", "development", true, true, true},
      {"development package elsewhere", "development", false, true, false},
      {"development package elsewhere, signed with release", "development", false, false, true},
      {"selector in other case", "Development", true, true, false},
      {"selector in other case, signed with release", "Development", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_development_machine(c.development_machine);
    definition head = header("gate");
    if (c.selector) head["signature_key"] = c.selector;
    const plugin_def def(
        package_bytes(head, "payload", c.signed_with_development ? development_key() : release_key()), false);
    EXPECT_EQ(def.verify_sig(), c.valid);
  }
}

TEST_F(PluginDef, RejectedPackages) {
  const std::string payload = payload_of("r", {{"r.so", "elf"}});
  const std::string valid = package_bytes(header("rejected"), payload, release_key());
  const std::string header_text = valid.substr(0, valid.find('\0'));
  struct Case {
    const char* name;
    std::string package;
    std::string expected_signature;
    int code;
    std::string error;    // the text appended
    std::string failure;  // the parser's, for packages it cannot read
  };
  const std::string invalid = "Plugin \"rejected_1_0_2\" not used due to invalid signature.\r\n";
  std::string bad_base64 = valid;
  const size_t signature = bad_base64.find("signature=") + 10;
  bad_base64.replace(signature, bad_base64.find('\n', signature) - signature, "!!!!");
  const Case cases[] = {
      {"no NUL", header_text, "", 0, "", ":Error in 'kv_load_content'"},
      {"header garbage", "name=x\ngarbage\n" + valid, "", 0, "", ":Error in 'parse_map_line'"},
      {"line of blanks", " \t\n" + valid, "", 0, "", ":Error in 'parse_map_line'"},
      {"truncated payload", valid.substr(0, valid.size() - 10), "", 2, invalid, ""},
      {"wrong key selector", "signature_key=development\n" + valid, "", 2, invalid, ""},
      {"bad Base64", bad_base64, "", 2, invalid, ""},
      {"other signature expected", valid, "c2lnbmF0dXJl", 3,
       "Plugin \"rejected_1_0_2\" not used due to mismatch in signature.\r\n", ""},
      {"expected signature matches", valid, plugin_def(valid, false).m_def.at("signature"), 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error = "before\n";
    const outcome result =
        outcome_of([&] { plugin_def::prepare_plugin_load(c.package, false, c.expected_signature, error); });
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(error, "before\n" + c.error);
  }
}

TEST_F(PluginDef, NamesThatWouldLeaveTheirFolderAreRefused) {
  struct Case {
    const char* key;
    std::string value;
    bool in_package;  // a line break can come only from the server's list
  };
  const Case cases[] = {
      {"name", "../up", true},           {"name", "a/b", true},       {"version", "1..2", true},
      {"platform", "linux\x7f", true},   {"platform", "/abs", true},  {"name", std::string("x\x01", 2), true},
      {"version", "1\n2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    definition head = header("named");
    head[c.key] = c.value;
    if (c.in_package) {
      std::string error;
      EXPECT_EQ(outcome_of([&] {
                  plugin_def::prepare_plugin(package_bytes(head, payload_of("named", {{"n.so", ""}}), release_key()),
                                             false, {}, error, true);
                }).code,
                1);
    }
    plugin_def listed(head);
    EXPECT_FALSE(listed.is_installed());
    EXPECT_EQ(vexa_testing::thrown_text([&] { listed.get_plugin_path("/plugins", "plugin"); }),
              ":Error in 'get_plugin_path'");
  }
  EXPECT_TRUE(stdfs::is_empty(instance_.path()));
  EXPECT_FALSE(stdfs::exists(home_.file("user/plugins")));
}

TEST_F(PluginDef, PreparedPackageIsExtractedRegisteredAndSaved) {
  const std::string package =
      package_bytes(header("prepared"), payload_of("prepared_files", {{"lib/prepared.so", "elf"}, {"README", "r"}}),
                    release_key());
  std::string error;
  vexa::refc_obj<plugin_def> def = plugin_def::prepare_plugin(package, false, {}, error, true);
  EXPECT_EQ(error, "");
  EXPECT_EQ(def->m_status, plugin_def::status_extracted);
  const std::string library = instance_.file("prepared_files/lib/prepared.so");
  EXPECT_EQ(plugin_extracted::library_file("prepared_1_0_2"), library);
  EXPECT_EQ(read_file(library), "elf");
  const std::string saved = home_.file("user/plugins/prepared_1_0_2_linux.plugin");
  EXPECT_EQ(read_file(saved), package);
  struct stat folder {};
  ASSERT_EQ(::stat(home_.file("user/plugins").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  // Registered already: nothing is unpacked or saved again.
  stdfs::remove(saved);
  vexa::refc_obj<plugin_def> again = plugin_def::prepare_plugin(package, false, {}, error, true);
  EXPECT_EQ(again->m_status, plugin_def::status_extracted);
  EXPECT_FALSE(stdfs::exists(saved));
  bool newly = true;
  EXPECT_TRUE(again->extract_plugin(newly));
  EXPECT_FALSE(newly);

  // From a file, no signature is expected; the file's bytes are kept.
  write_file(instance_.file("copy.plugin"), package);
  vexa::refc_obj<plugin_def> from_file =
      plugin_def::prepare_plugin(instance_.file("copy.plugin"), true, {{"signature", "unused"}}, error, false);
  EXPECT_EQ(from_file->m_raw, package);
  EXPECT_EQ(error, "");
}

TEST_F(PluginDef, PackerBuildsWhatTheHostAccepts) {
  temp_folder files;
  write_file(files.file("probe.so"), std::string("\x7f" "ELF\0\1", 6));
  write_file(files.file("data.txt"), "text");
  definition head = header("packed");
  head["signature_key"] = "development";
  const std::string package = quor_lumvar_testing::build_package(
      head, {{"lib/packed_1_0_2_linux.so", files.file("probe.so")}, {"/share//data.txt", files.file("data.txt")}},
      development_key(), "packed_files");
  set_development_machine(true);
  std::string error;
  vexa::refc_obj<plugin_def> def = plugin_def::prepare_plugin(package, false, {}, error, false);
  EXPECT_EQ(error, "");
  EXPECT_EQ(plugin_extracted::library_file("packed_1_0_2"), instance_.file("packed_files/lib/packed_1_0_2_linux.so"));
  EXPECT_EQ(read_file(instance_.file("packed_files/lib/packed_1_0_2_linux.so")), read_file(files.file("probe.so")));
  EXPECT_EQ(read_file(instance_.file("packed_files/share/data.txt")), "text");
}

TEST_F(PluginDef, PreparationsThatExtractNothing) {
  const std::string no_library = package_bytes(header("nolib"), payload_of("nolib", {{"x.dylib", "mac"}}),
                                               release_key());
  std::string error;
  EXPECT_EQ(outcome_of([&] { plugin_def::prepare_plugin(no_library, false, {}, error, true); }).code, 1);
  EXPECT_EQ(error, "Plugin \"nolib_1_0_2\" not used due to failed extraction.\r\n");
  plugin_def def(no_library, false);
  bool newly = true;
  EXPECT_FALSE(def.extract_plugin(newly));
  EXPECT_EQ(def.m_status, plugin_def::status_invalid);
  EXPECT_TRUE(stdfs::is_empty(instance_.path())) << "a refused package's files do not stay";

  // A payload that announces more than the extraction limit.
  std::string oversized = payload_of("big", {{"big.so", "elf"}});
  oversized.replace(5, 4, vexa_testing::u32_bytes(134217728));
  error.clear();
  EXPECT_EQ(outcome_of([&] {
              plugin_def::prepare_plugin(package_bytes(header("big"), oversized, release_key()), false, {}, error,
                                         false);
            }).code,
            1);
  EXPECT_EQ(error, "Plugin \"big_1_0_2\" not used due to failed extraction.\r\n");
  EXPECT_EQ(plugin_extracted::library_file("big_1_0_2"), "");
}

TEST_F(PluginDef, TheLibraryIsTheOneOfTheAttemptThatSucceeded) {
  // A link where the package's "lib" folder goes stops the first attempt
  // after it wrote stale.so.
  temp_folder outside;
  ASSERT_EQ(::mkdir(instance_.file("retry").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), instance_.file("retry/lib").c_str()), 0);
  const std::string package = package_bytes(
      header("retry"), payload_of("retry", {{"stale.so", "elf"}, {"lib/retry.so", "elf"}}), release_key());
  std::string error;
  vexa::refc_obj<plugin_def> def = plugin_def::prepare_plugin(package, false, {}, error, false);
  EXPECT_EQ(error, "");
  const std::string library = plugin_extracted::library_file("retry_1_0_2");
  ASSERT_TRUE(vexa::starts_with(library, instance_.file("retry_"))) << library;
  const std::string folder = library.substr(0, instance_.file("retry_").size() + 8);
  EXPECT_EQ(library, folder + "/lib/retry.so");
  EXPECT_TRUE(stdfs::exists(folder + "/writeacc.dat")) << "the folder the library is in is locked";
  EXPECT_FALSE(stdfs::exists(instance_.file("retry/stale.so")));
  EXPECT_TRUE(stdfs::is_empty(outside.path()));
}

TEST_F(PluginDef, InstalledBesideTheProgram) {
  stdfs::create_directories(resource_.file("shipped_1_0_2"));
  write_file(resource_.file("shipped_1_0_2/shipped_1_0_2_linux.so"), "elf");
  write_file(resource_.file("shipped_1_0_2/notes.txt"), "");
  plugin_def shipped(header("shipped"));
  EXPECT_TRUE(shipped.is_installed());
  EXPECT_EQ(plugin_extracted::library_file("shipped_1_0_2"), resource_.file("shipped_1_0_2/shipped_1_0_2_linux.so"));

  vexa_testing::log_catcher log{{"plugin: "}};
  plugin_def absent(header("absent"));
  EXPECT_FALSE(absent.is_installed());
  EXPECT_THAT(log.lines, ElementsAre("plugin: not installed in " + resource_.file("absent_1_0_2")));
}

TEST_F(PluginDef, ExtractedFilesGoWithTheirRecord) {
  const std::string package =
      package_bytes(header("replaced"), payload_of("replaced", {{"a.so", "1"}, {"b/c", "2"}}), release_key());
  plugin_def def(package, false);
  bool newly = true;
  ASSERT_TRUE(def.extract_plugin(newly));
  ASSERT_TRUE(stdfs::exists(instance_.file("replaced/b/c")));

  vexa::object<plugin_extracted> other(
      new plugin_extracted({}, "/elsewhere.so", vexa::object<vexa::lock_directory>()));
  plugin_extracted::register_extracted("replaced_1_0_2", other);
  EXPECT_EQ(plugin_extracted::library_file("replaced_1_0_2"), "/elsewhere.so");
  EXPECT_FALSE(stdfs::exists(instance_.file("replaced/a.so")));
  EXPECT_FALSE(stdfs::exists(instance_.file("replaced/b/c")));
  EXPECT_FALSE(stdfs::exists(instance_.file("replaced/writeacc.dat"))) << "the folder lock went with the record";
}

TEST(PluginDefNames, FullNamesPathsAndChannels) {
  const plugin_def def(definition{{"name", "desktop"}, {"version", "4.4.1"}, {"platform", "mac"}});
  EXPECT_EQ(def.get_full_name(), "desktop_4_4_1");
  EXPECT_EQ(def.get_plugin_path("/p", "plugin"), "/p/desktop_4_4_1_mac.plugin");
  EXPECT_EQ(plugin_def::get_full_name({}), "_");

  struct Case {
    definition def;
    std::set<std::string> channels;
  };
  const Case cases[] = {
      {{{"name", "chat"}}, {"chat"}},
      {{{"name", "chat"}, {"channels", "a,b"}}, {"a", "b"}},
      {{{"name", "chat"}, {"channels", ",,"}}, {""}},
      {{{"name", "chat"}, {"channels", ""}}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.def));
    EXPECT_EQ(plugin_def::channels(c.def), c.channels);
  }
}

TEST(PluginDefNames, LibrarySuffixAndFlags) {
  const std::set<std::string> files = {"/x/a.dylib", "/x/b.so", "/x/c.so"};
  EXPECT_EQ(plugin_def(definition{}).get_binary_file(files), "/x/b.so");
  EXPECT_EQ(plugin_def(definition{{"lib", ".dylib"}}).get_binary_file(files), "/x/a.dylib");
  EXPECT_EQ(plugin_def(definition{{"lib", ".dll"}}).get_binary_file(files), "");

  const plugin_def started(definition{{"auto_start", "true"}});
  EXPECT_TRUE(started.auto_dl());
  EXPECT_TRUE(started.auto_start());
  const plugin_def other_case(definition{{"auto_start", "True"}, {"auto_dl", "yes"}});
  EXPECT_FALSE(other_case.auto_start());
  EXPECT_FALSE(other_case.auto_dl());
}

TEST(PluginDefNames, UpdateDefMergesMissingKeys) {
  plugin_def listed(definition{{"name", "n"}, {"signature", "server"}});
  plugin_def prepared(definition{{"name", "other"}, {"lib", ".so"}, {"auto_start", "true"}});
  prepared.m_payload = "payload";
  prepared.m_status = plugin_def::status_extracted;
  listed.update_def(prepared);
  EXPECT_EQ(listed.m_def, (definition{{"auto_dl", "true"}, {"auto_start", "true"}, {"lib", ".so"}, {"name", "n"},
                                      {"signature", "server"}}));
  EXPECT_EQ(listed.m_payload, "payload");
  EXPECT_EQ(listed.m_status, plugin_def::status_extracted);
}

// plugins.map read back field by field from its end, as its readers do.
std::map<std::string, definition> read_plugins_map(const std::string& path) {
  std::string bytes = read_file(path);
  std::map<std::string, definition> map;
  unsigned int count = 0;
  vexa_packet<unsigned int>::pop(bytes, count);
  for (unsigned int i = 0; i < count; ++i) {
    unsigned int pairs = 0;
    vexa_packet<unsigned int>::pop(bytes, pairs);
    definition def;
    for (unsigned int j = 0; j < pairs; ++j) {
      std::string key;
      std::string value;
      vexa_packet<std::string>::pop(bytes, value);
      vexa_packet<std::string>::pop(bytes, key);
      def[key] = value;
    }
    std::string name;
    vexa_packet<std::string>::pop(bytes, name);
    map[name] = def;
  }
  EXPECT_TRUE(bytes.empty());
  return map;
}

TEST_F(PluginDef, ExtractPluginsRewritesTheMap) {
  temp_folder source;
  write_file(source.file("one.plugin"), package_bytes(header("one"), payload_of("one", {{"one.so", "1"}}),
                                                      release_key()));
  write_file(source.file("unsigned.plugin"), "name=bad\nversion=1\n" + std::string(1, '\0') + "x");
  temp_folder target;
  plugin_def::extract_plugins(source.path(), target.path());
  EXPECT_EQ(read_file(target.file("one/one.so")), "1");
  EXPECT_TRUE(stdfs::exists(target.file("one.plugin"))) << "copied beside what it unpacked";
  EXPECT_FALSE(stdfs::exists(target.file("unsigned.plugin")));
  auto map = read_plugins_map(target.file("plugins.map"));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["one_1_0_2"].at("path"), target.file("one"));
  EXPECT_EQ(map["one_1_0_2"].at("name"), "one");

  // In place: nothing is copied, and an entry whose package is gone stays.
  stdfs::remove(target.file("one.plugin"));
  write_file(target.file("two.plugin"), package_bytes(header("two"), payload_of("two", {{"two.so", "2"}}),
                                                      release_key()));
  vexa_testing::log_catcher log{{"extract_plugins: "}};
  plugin_def::extract_plugins(target.path(), "");
  map = read_plugins_map(target.file("plugins.map"));
  EXPECT_THAT(map, ::testing::SizeIs(2));
  EXPECT_EQ(map["two_1_0_2"].at("path"), target.file("two"));
  EXPECT_EQ(map["one_1_0_2"].at("path"), target.file("one"));
  EXPECT_THAT(log.lines, ElementsAre("extract_plugins: got 1 plugins", "extract_plugins: checking " +
                                         target.file("two.plugin"), "extract_plugins: ... extracting",
                                     "extract_plugins: ... done", "extract_plugins: extracted 2 plugins"));
}

}  // namespace
