#include "daemon/commands.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "daemon/installation.h"
#include "daemon/ipc.h"
#include "daemon_testing/packets.h"
#include "daemon_testing/platform_root.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using daemon_testing::error_of;
using daemon_testing::request_of;
using options_map = std::map<std::string, std::string>;

// The service side as the handler sees it: notes each call and answers
// with fixed values.
class recording_service : public daemon_client::ifc {
public:
  bool check(const std::string& package_id) override {
    calls.push_back("check " + package_id);
    return package_id == "abc";
  }
  std::string install(const std::string& package_file, bool& flag) override {
    calls.push_back("install " + package_file);
    flag = true;
    return "installed";
  }
  std::string start(const std::string& instance_id, const std::string& package_id, const std::string& command_id,
                    const options_map& options, int32_t& result, const daemon_client::ifc_caller_info& caller) override {
    std::string call = "start " + instance_id + " " + package_id + " " + command_id;
    for (const auto& [key, value] : options) call += " " + key + "=" + value;
    calls.push_back(call);
    last_caller = caller;
    result = -5;
    return "started";
  }
  void delete_instance(const std::string& instance_id) override { calls.push_back("delete " + instance_id); }
  std::string version(int64_t& protocol, std::string& info, std::string* runtime_path) override {
    calls.push_back("version");
    protocol = 1;
    info = "Compiled date today";
    if (runtime_path) *runtime_path = "/runtime";
    return "1,2";
  }

  std::vector<std::string> calls;
  daemon_client::ifc_caller_info last_caller;
};

// The client's transport straight into the handler, with descriptor as the
// connection, counting what is sent.
class handler_transport : public daemon_impl::os_ipc {
public:
  explicit handler_transport(daemon_client::ifc& service, int descriptor = 0)
      : service_(service), descriptor_(descriptor), previous_(os_ipc::replace(this)) {}
  ~handler_transport() override { os_ipc::replace(previous_); }

  std::string send(const std::string& request) override {
    requests.push_back(request);
    return reply_override ? *reply_override : ipc_2_ifc(descriptor_, request, service_);
  }

  std::vector<std::string> requests;
  std::optional<std::string> reply_override;

private:
  daemon_client::ifc& service_;
  int descriptor_;
  os_ipc* previous_;
};

TEST(SafeId, OneTableForTheClientAndTheHandler) {
  struct Case {
    std::string id;
    bool safe;
  };
  const Case cases[] = {
      {"abc", true},      {".hidden", true}, {"a-b.c_9", true}, {"COM1", false}, {"com1", false},
      {"LPT9", false},    {"lpt9", false},   {"nul", false},    {"a..b", false}, {"a/b", false},
      {"a\\b", false},    {"x y", false},    {"end.", false},   {"", false},     {"COM10", true},
      {"\xc3\xa9", false},
  };
  recording_service service;
  handler_transport transport(service);
  daemon_client::ifc& client = daemon_client::default_ifc();
  for (const Case& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\"");
    EXPECT_EQ(daemon_client::safe_id(c.id), c.safe);
    const size_t sent = transport.requests.size();
    struct Call {
      const char* name;
      std::function<void()> run;
      std::string refusal;
    };
    int32_t result = 0;
    const Call calls[] = {
        {"check", [&] { client.check(c.id); }, "unsafe package id (line:213)"},
        {"start", [&] { client.start(c.id, "p", "c", {}, result, {}); }, "unsafe instance id (line:244)"},
        {"start's package", [&] { client.start("i", c.id, "c", {}, result, {}); }, "unsafe instance id (line:244)"},
        {"start's command", [&] { client.start("i", "p", c.id, {}, result, {}); }, "unsafe instance id (line:244)"},
        {"delete", [&] { client.delete_instance(c.id); }, "unsafe package id (line:276)"},
    };
    for (const Call& call : calls) {
      SCOPED_TRACE(call.name);
      const std::string thrown = vexa_testing::thrown_text_or_none(call.run);
      EXPECT_EQ(thrown, c.safe ? "no exception" : call.refusal);
    }
    EXPECT_EQ(transport.requests.size() - sent, c.safe ? 5u : 0u) << "an unsafe id was sent";
    // The handler refuses what a client of its own would send.
    const std::string handler_requests[] = {
        request_of({c.id, "check"}),
        request_of({c.id, "delete"}),
    };
    for (const std::string& request : handler_requests)
      EXPECT_EQ(error_of(ipc_2_ifc(0, request, service)), c.safe ? "" : "unsafe id (line:57)");
  }
}

TEST(Commands, CheckRequestAndReplyBytes) {
  recording_service service;
  handler_transport transport(service);
  EXPECT_TRUE(daemon_client::default_ifc().check("abc"));
  ASSERT_EQ(transport.requests.size(), 1u);
  EXPECT_EQ(daemon_testing::hex(transport.requests[0], " "), "61 62 63 03 01 63 68 65 63 6B 05 01");
  EXPECT_EQ(daemon_testing::hex(ipc_2_ifc(0, transport.requests[0], service), " "), "54 00");
  EXPECT_FALSE(daemon_client::default_ifc().check("abd"));
  EXPECT_EQ(daemon_testing::hex(ipc_2_ifc(0, transport.requests[1], service), " "), "46 00");
}

TEST(Commands, EveryCommandThroughClientAndHandler) {
  recording_service service;
  handler_transport transport(service);
  daemon_client::ifc& client = daemon_client::default_ifc();
  bool flag = false;
  EXPECT_EQ(client.install("/any/path/with/slashes.json", flag), "installed");
  EXPECT_TRUE(flag);
  int32_t result = 0;
  EXPECT_EQ(client.start("i1", "pkg", "cmd", {{"b", "2"}, {"a", "1"}}, result, {}), "started");
  EXPECT_EQ(result, -5);
  client.delete_instance("i1");
  int64_t protocol = 0;
  std::string info;
  std::string runtime;
  EXPECT_EQ(client.version(protocol, info, &runtime), "1,2");
  EXPECT_EQ(protocol, 1);
  EXPECT_EQ(info, "Compiled date today");
  EXPECT_EQ(runtime, "/runtime");
  EXPECT_EQ(service.calls, (std::vector<std::string>{"install /any/path/with/slashes.json", "start i1 pkg cmd a=1 b=2",
                                                     "delete i1", "version"}));
  // Without a connection the caller is nobody.
  EXPECT_EQ(service.last_caller.handle, 0u);
  EXPECT_EQ(service.last_caller.pid, 0u);
  EXPECT_EQ(service.last_caller.session, "");
}

TEST(Commands, StartWithoutOptionsCarriesACountOfZero) {
  recording_service service;
  handler_transport transport(service);
  int32_t result = 0;
  daemon_client::default_ifc().start("i", "p", "c", {}, result, {});
  ASSERT_EQ(transport.requests.size(), 1u);
  // Read back from the end: the command, the three ids, then the count.
  std::string body = transport.requests[0];
  std::string field;
  for (int i = 0; i < 4; ++i) vexa_packet<std::string>::pop(body, field);
  EXPECT_EQ(static_cast<unsigned char>(body.back()), 0u);
  EXPECT_EQ(service.calls, (std::vector<std::string>{"start i p c"}));
}

// The caller is the socket's peer; a start that states another process is
// refused.
TEST(Commands, StartIdentifiesTheCallerByTheSocket) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  recording_service service;
  {
    SCOPED_TRACE("own pid");
    handler_transport transport(service, pair[0]);
    int32_t result = 0;
    daemon_client::default_ifc().start("i", "p", "c", {}, result, {});
    EXPECT_EQ(service.last_caller.handle, static_cast<uint64_t>(pair[0]));
    EXPECT_EQ(service.last_caller.pid, static_cast<uint64_t>(::getpid()));
    EXPECT_EQ(service.last_caller.session, std::to_string(::geteuid()));
    EXPECT_EQ(service.last_caller.is_admin, ::geteuid() == 0);
  }
  {
    SCOPED_TRACE("another pid");
    std::string pid;
    vexa_packet<unsigned long>::push(pid, static_cast<unsigned long>(::getpid()) + 1);
    std::string request = request_of({pid});
    vexa_packet<unsigned long>::push(request, 0ul);
    request += request_of({"c", "p", "i", "start"});
    const vexa_testing::log_catcher log({"ipc_2_ifc: pipe info", "ipc_2_ifc: command"});
    EXPECT_EQ(error_of(ipc_2_ifc(pair[0], request, service)),
              "input pid is invalid (line:159)");
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"ipc_2_ifc: command start from uid " + std::to_string(::geteuid()),
                                                        "ipc_2_ifc: pipe info pid:" + std::to_string(::getpid()) +
                                                        " session:" + std::to_string(::geteuid()) + " in_pid:" +
                                                        std::to_string(::getpid() + 1) + " is_admin:" +
                                                        (::geteuid() == 0 ? "1" : "0")}));
  }
  {
    SCOPED_TRACE("a check: its caller logged, not handed on");
    const vexa_testing::log_catcher log({"ipc_2_ifc: command"});
    ipc_2_ifc(pair[0], request_of({"abc", "check"}), service);
    EXPECT_EQ(log.snapshot(),
              (std::vector<std::string>{"ipc_2_ifc: command check from uid " + std::to_string(::geteuid())}));
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(Commands, HandlerFailuresBecomeReplies) {
  recording_service service;
  struct Case {
    const char* name;
    std::string request;
    // The reply's error text; none: an empty reply.
    std::string error;
  };
  const Case cases[] = {
      {"unknown command", request_of({"stop"}), "unknown command (line:184)"},
      {"no command", "", ""},
      {"truncated command", std::string("\x05\x01", 2), ""},
      {"check without its id", request_of({"check"}), "error parsing packet"},
      {"start cut short", request_of({"c", "start"}), "error parsing packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = ipc_2_ifc(0, c.request, service);
    if (c.error.empty()) {
      EXPECT_EQ(reply, "");
    } else {
      EXPECT_NE(error_of(reply).find(c.error), std::string::npos) << error_of(reply);
    }
  }
  EXPECT_TRUE(service.calls.empty());
}

TEST(Commands, ClientReadsDaemonErrorsAndOlderVersionReplies) {
  recording_service service;
  handler_transport transport(service);
  daemon_client::ifc& client = daemon_client::default_ifc();
  {
    SCOPED_TRACE("the daemon's error text");
    transport.reply_override = request_of({"unknown command (line:184)"});
    EXPECT_EQ(vexa_testing::thrown_text([&] { client.check("abc"); }), "unknown command (line:184)");
  }
  {
    SCOPED_TRACE("an empty reply");
    transport.reply_override = std::string();
    EXPECT_NE(vexa_testing::thrown_text([&] { client.check("abc"); }).find("error parsing packet"),
              std::string::npos);
  }
  // An older daemon: protocol and info only.
  std::string older;
  vexa_packet<std::string>::push(older, std::string("old info"));
  netbuf number;
  vexa_packet<long>::push(number, 1l);
  older += number.to_string();
  vexa_packet<std::string>::push(older, std::string());
  transport.reply_override = older;
  int64_t protocol = 0;
  std::string info;
  EXPECT_EQ(client.version(protocol, info, nullptr), "");
  EXPECT_EQ(protocol, 1);
  EXPECT_EQ(info, "old info");
  std::string runtime;
  EXPECT_NE(vexa_testing::thrown_text([&] { client.version(protocol, info, &runtime); }).find("error parsing packet"),
            std::string::npos);
}

// Only root's daemon may answer a client: a server that another user
// bound where the daemon's socket belongs is refused before anything is
// sent.
TEST(Commands, ClientRefusesAServerOfAnotherUser) {
  const vexa_testing::temp_folder folder;
  const daemon_testing::platform_root root(folder.path(), ::getuid());
  const std::string sockets = daemon_service::installation::get().socket_folder();
  fs::create_directories(sockets);
  const std::string path = sockets + "vskr_daemon.ipc";
  int listener = -1;
  ASSERT_TRUE(vexa::open_unix_socket(path, true, listener, false));
  ::close(listener);
  ::unlink(path.c_str());
  // The peer credentials are those of the call to listen: the child binds
  // as the test's user, then becomes another one and listens.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::setresgid(4321, 4321, 4321) != 0 || ::setresuid(4321, 4321, 4321) != 0 || ::listen(fd, 1) != 0)
      ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    const int connection = ::accept(fd, nullptr, nullptr);
    std::string request;
    const bool got = connection >= 0 && vexa::ipc::read_frame(connection, request);
    ::_exit(got ? 3 : 0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const daemon_testing::platform_root other(folder.path(), 0);
  EXPECT_EQ(vexa_testing::thrown_text([] { daemon_client::default_ifc().check("abc"); }),
            "cannot connect to ipc (line:99)");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the request reached the other user's server";
}

}  // namespace
