#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/net-buffers/packet.h"
#include "base/system/process.h"
#include "base/text/encoding.h"
#include "daemon/commands.h"
#include "daemon/installation.h"
#include "daemon/package.h"
#include "daemon_testing/platform_root.h"
#include "desktop/daemon_services.h"
#include "peer_fakes.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

// The plug-in's checks of the daemon: scripted daemons answer what a real
// one would not (an older generation, another package id), and the test
// daemon run as the service under a root of the test's own answers the
// rest.

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

constexpr char k_generation_flag[] = "2021-07-21 LIB-1191 raise daemon version on unix";
constexpr char k_password[] = "pw-secret-4711";

// A daemon's client whose answers the test gives; every call is noted.
class scripted_client final : public daemon_client::ifc {
public:
  scripted_client() : previous_(daemon_client::replace_default(this)) {}
  ~scripted_client() override { daemon_client::replace_default(previous_); }
  scripted_client(const scripted_client&) = delete;
  scripted_client& operator=(const scripted_client&) = delete;

  // The version answers in turn; the last one repeats.
  struct version_answer {
    int64_t protocol = 1;
    std::string versions = "1,2";
    std::string failure;  // "other": not the system's exception
  };
  std::vector<version_answer> versions{version_answer()};
  bool installed = false;
  std::string installed_id;         // what install answers
  std::string install_failure;

  bool check(const std::string& package_id) override {
    calls.add("check " + package_id);
    return installed;
  }
  std::string install(const std::string& package_file, bool& flag) override {
    calls.add("install " + package_file);
    if (!install_failure.empty()) throw vexa::exception(install_failure);
    flag = true;
    return installed_id;
  }
  std::string start(const std::string&, const std::string&, const std::string&,
                    const std::map<std::string, std::string>&, int32_t&,
                    const daemon_client::ifc_caller_info&) override {
    calls.add("start");
    return std::string();
  }
  void delete_instance(const std::string&) override { calls.add("delete"); }
  std::string version(int64_t& protocol, std::string& info, std::string* runtime_path) override {
    calls.add("version");
    version_answer answer;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      answer = versions.front();
      if (versions.size() > 1) versions.erase(versions.begin());
    }
    if (answer.failure == "other") throw std::runtime_error("not the system's");
    if (!answer.failure.empty()) throw vexa::exception(answer.failure);
    protocol = answer.protocol;
    info = "info1";
    if (runtime_path) *runtime_path = "/runtime1";
    return answer.versions;
  }

  peer_fakes::notes calls;

private:
  daemon_client::ifc* const previous_;
  std::mutex mutex_;
};

// A consent that agrees or refuses at once and keeps what it was told.
class given_consent final : public daemon_service::install_consent {
public:
  explicit given_consent(bool yes) : yes_(yes) {}
  vexa::fut<bool> ask() override {
    notes.add("asked");
    vexa::fut<bool> answer;
    answer.set(yes_);
    return answer;
  }
  void installed(bool answering) override { notes.add(answering ? "answering" : "not answering"); }
  peer_fakes::notes notes;

private:
  const bool yes_;
};

// The installations the checks ran, as "domain|user|password".
struct recording_installer {
  int result = 0;
  std::function<void()> on_install;
  peer_fakes::notes runs;
  daemon_service::service_installer installer() {
    return [this](const std::string& domain, const std::string& user, const std::string& password) {
      runs.add(domain + "|" + user + "|" + password);
      if (on_install) on_install();
      return result;
    };
  }
};

std::string packet_of(const strings& fields, int clear = -1) {
  std::string packet;
  if (clear >= 0) vexa_packet<bool>::push(packet, clear == 1);
  for (const std::string& field : fields) vexa_packet<std::string>::push(packet, field);
  return packet;
}

netbuf netbuf_of(const std::string& bytes) {
  netbuf buffer;
  buffer.append(bytes.data(), bytes.size());
  return buffer;
}

std::string settled(const vexa::fut<std::string>& answer) {
  if (!answer.wait(60000, false)) return "pending";
  return answer.get();
}

// Every line caught, of the plug-in's category, with the password nowhere.
strings daemon_lines(const vexa_testing::log_catcher& log) {
  strings lines;
  for (const std::string& line : log.snapshot()) {
    EXPECT_EQ(line.find(k_password), std::string::npos) << line;
    if (line.rfind("daemon: ", 0) == 0) lines.push_back(line.substr(8));
  }
  return lines;
}

TEST(daemon_checks, the_service_is_accepted_by_its_generation_and_else_installed_with_the_credentials) {
  struct Case {
    std::string label;
    bool second_generation;
    std::vector<scripted_client::version_answer> versions;
    std::string packet;  // the credentials' bytes
    int result;          // the installation's
    std::string runtime;
    strings installs;
    strings told;  // the consent's notes
    strings lines;
  };
  const std::string wrong_1 = "agent check error: wrong version: 1 info: info1 proto: 1";
  const std::string install_0 = "install returned: 0x0";
  const strings fresh = {"agent check error: cannot connect to ipc (line:99)", "installing service ..."};
  const scripted_client::version_answer unreachable{1, "", "cannot connect to ipc (line:99)"};
  const scripted_client::version_answer new_one{1, "1,2", ""};
  const std::string credentials = packet_of({k_password, "domain1", "user1"});
  const Case cases[] = {
      {"1 with the first generation", false, {{1, "1", ""}}, "", 0, "/runtime1", {}, {}, {}},
      {"1 with the second generation is reinstalled", true, {{1, "1", ""}, new_one}, "", 0, "/runtime1",
       {"||"}, {"asked", "answering"}, {wrong_1, "installing service ...", install_0}},
      {"1,2 with the second generation", true, {new_one}, "", 0, "/runtime1", {}, {}, {}},
      {"another protocol", false, {{2, "1,2", ""}, new_one}, "", 0, "/runtime1", {"||"},
       {"asked", "answering"},
       {"agent check error: wrong version: 2 info: info1 proto: 1,2", "installing service ...", install_0}},
      {"a failure of another kind", false, {{1, "", "other"}, new_one}, "", 0, "/runtime1", {"||"},
       {"asked", "answering"}, {"agent check error: NA", "installing service ...", install_0}},
      {"credentials", false, {unreachable, new_one}, credentials, 0, "/runtime1",
       {std::string("domain1|user1|") + k_password}, {"asked", "answering"},
       {fresh[0], fresh[1], "with provided credentials", install_0}},
      {"an empty domain becomes .", false, {unreachable, new_one}, packet_of({k_password, "", "user1"}), 0,
       "/runtime1", {std::string(".|user1|") + k_password}, {"asked", "answering"},
       {fresh[0], fresh[1], "with provided credentials", install_0}},
      {"clear discards them", false, {unreachable, new_one}, packet_of({k_password, "domain1", "user1"}, 1), 0,
       "/runtime1", {"||"}, {"asked", "answering"}, {fresh[0], fresh[1], "with provided credentials", install_0}},
      {"clear false keeps them", false, {unreachable, new_one}, packet_of({k_password, "domain1", "user1"}, 0), 0,
       "/runtime1", {std::string("domain1|user1|") + k_password}, {"asked", "answering"},
       {fresh[0], fresh[1], "with provided credentials", install_0}},
      {"a broken packet installs nothing", false, {unreachable}, "x", 0,
       "", {}, {"asked", "not answering"},
       {fresh[0], fresh[1], "with provided credentials", "service check error: error parsing packet"}},
      {"a refused prompt", false, {unreachable}, "", -60006, "", {"||"}, {"asked", "not answering"},
       {fresh[0], fresh[1], "install returned: 0xffff159a", "service check error: "}},
      {"installed but still not answering", false, {unreachable}, "", 0, "", {"||"}, {"asked", "not answering"},
       {fresh[0], fresh[1], install_0, fresh[0], "service check error: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const vexa_testing::flag_switch generation(k_generation_flag, c.second_generation);
    scripted_client client;
    client.versions = c.versions;
    recording_installer installer;
    installer.result = c.result;
    const auto checks = daemon_service::make_checks(installer.installer());
    const auto consent = std::make_shared<given_consent>(true);
    const vexa_testing::log_catcher log({"daemon: "});
    EXPECT_EQ(settled(checks->ensure_service_async(netbuf_of(c.packet), consent)), c.runtime);
    EXPECT_EQ(installer.runs.take(), c.installs);
    EXPECT_EQ(consent->notes.take(), c.told);
    EXPECT_EQ(daemon_lines(log), c.lines);
  }
}

TEST(daemon_checks, a_refusal_installs_nothing) {
  scripted_client client;
  client.versions = {{1, "", "cannot connect to ipc (line:99)"}};
  recording_installer installer;
  const auto consent = std::make_shared<given_consent>(false);
  EXPECT_EQ(settled(daemon_service::make_checks(installer.installer())->ensure_service_async(netbuf(), consent)), "");
  EXPECT_EQ(installer.runs.take(), strings{});
  EXPECT_EQ(consent->notes.take(), strings{"asked"});
}

// A package description of the right form; its signature is not checked
// before the daemon has it.
class package_file {
public:
  package_file() {
    quorjson::element document;
    quorjson::element::parse_json(document, k_text, sizeof k_text - 1);
    vexa_testing::write_file(path, k_text);
    id = daemon_impl::package_id(document);
  }
  vexa_testing::temp_folder folder;
  const std::string path = folder.file("vskr_daemon.json");
  std::string id;

private:
  static constexpr char k_text[] = R"({"files":["x"],"commands":{"run":{"binary":"x"}},"signature":"c2lnbmF0dXJl"})";
};

TEST(daemon_checks, a_package_is_sent_to_the_daemon_only_when_it_is_not_installed) {
  const package_file package;
  struct Case {
    std::string label;
    bool installed;
    std::string installed_id;  // "same": the package's
    std::string failure;
    std::string path;  // empty: the package's
    std::string result;  // "same": the package's id
    strings sent;
    std::string last_line;
  };
  const std::string checking = "checking id: " + package.id + " ...";
  const Case cases[] = {
      {"installed already", true, "", "", "", "same", {"check " + package.id}, checking},
      {"installed now", false, "same", "", "", "same", {"check " + package.id, "install " + package.path},
       "installing..."},
      {"installed under another id", false, "0123", "", "", "", {"check " + package.id, "install " + package.path},
       "package check error: package id changed"},
      {"the daemon refuses", false, "", "Package signature is invalid.", "", "",
       {"check " + package.id, "install " + package.path}, "package check error: Package signature is invalid."},
      {"no description", false, "", "", package.folder.file("missing.json"), "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    scripted_client client;
    client.installed = c.installed;
    client.installed_id = c.installed_id == "same" ? package.id : c.installed_id;
    client.install_failure = c.failure;
    recording_installer installer;
    const vexa_testing::log_catcher log({"daemon: "});
    const std::string path = c.path.empty() ? package.path : c.path;
    EXPECT_EQ(settled(daemon_service::make_checks(installer.installer())->check_package_async(path)),
              c.result == "same" ? package.id : c.result);
    EXPECT_EQ(client.calls.take(), c.sent);
    const strings lines = daemon_lines(log);
    ASSERT_FALSE(lines.empty());
    if (c.last_line.empty()) {
      EXPECT_EQ(lines.back().rfind("package check error: ", 0), 0u) << lines.back();
    } else {
      EXPECT_EQ(lines.back(), c.last_line);
    }
  }
}

// The test daemon run as the service under a root of the test's own.
class real_service : public ::testing::Test {
protected:
  void SetUp() override {
    daemon_ = std::make_unique<vexa::process>(
        "env", strings{"VSKR_DAEMON_TEST_ROOT=" + folder_.path(), VSKR_DAEMON_TEST_PROGRAM, "--service"});
    daemon_->close_write();
    ASSERT_TRUE(vexa_testing::eventually([&] { return log().find("ipc initialized") != std::string::npos; }))
        << log();
  }
  void TearDown() override {
    ::kill(daemon_->pid(), SIGTERM);
    int64_t status = -1;
    EXPECT_TRUE(daemon_->wait(60, &status));
    EXPECT_EQ(status, 0);
  }
  std::string log() const {
    const std::string path = folder_.file("vskr_daemon.out");
    return fs::exists(path) ? vexa_testing::read_file(path) : std::string();
  }

  vexa_testing::temp_folder folder_;
  daemon_testing::platform_root root_{folder_.path(), ::getuid()};
  std::unique_ptr<vexa::process> daemon_;
};

TEST_F(real_service, answers_for_both_generations_and_needs_no_installation) {
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "second generation" : "first generation");
    const vexa_testing::flag_switch generation(k_generation_flag, second);
    std::string runtime;
    EXPECT_TRUE(daemon_service::check_agent(runtime));
    EXPECT_EQ(runtime, daemon_service::installation::get().runtime_path());
    recording_installer installer;
    const auto consent = std::make_shared<given_consent>(true);
    EXPECT_EQ(settled(daemon_service::make_checks(installer.installer())
                          ->ensure_service_async(netbuf_of(packet_of({k_password, "", "user1"})), consent)),
              runtime);
    EXPECT_EQ(installer.runs.take(), strings{});
    EXPECT_EQ(consent->notes.take(), strings{});
  }
}

TEST_F(real_service, an_installed_package_is_not_sent_again_and_an_unsigned_one_is_refused) {
  const package_file package;
  const auto checks = daemon_service::make_checks(recording_installer().installer());
  {
    SCOPED_TRACE("not installed: the service refuses its signature");
    const vexa_testing::log_catcher caught({"daemon: "});
    EXPECT_EQ(settled(checks->check_package_async(package.path)), "");
    const strings lines = daemon_lines(caught);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("package check error: ", 0), 0u) << lines.back();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "installing..."), lines.end());
  }
  {
    SCOPED_TRACE("installed");
    fs::create_directories(daemon_service::installation::get().packages_folder(package.id));
    const vexa_testing::log_catcher caught({"daemon: "});
    EXPECT_EQ(settled(checks->check_package_async(package.path)), package.id);
    const strings lines = daemon_lines(caught);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "checking id: " + package.id + " ...");
  }
}

}  // namespace
