// The other processes of the session stack benchmark, this one program
// started in one of two roles:
//   session_stack_peer desk PORT RELAY_KEY_FILE
//     the desk side of a session through the relay on PORT: prints
//     "code CODE" once it has its session code, then answers pings on its
//     reliable channel until it is ended;
//   session_stack_peer forward GRID_PORT pair|echo
//     the frame forwarder in front of the grid on GRID_PORT: prints
//     "port PORT" and serves until it is ended.
// Either way "failed REASON" reports what went wrong before the process
// ends with status 1.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_runtime.h"
#include "support/child_process.h"
#include "support/frame_forwarder.h"
#include "support/session_stack.h"

namespace {

int fail(const std::string& reason) {
  std::printf("failed %s\n", reason.c_str());
  std::fflush(stdout);
  return 1;
}

int run_desk(int port, const std::string& relay_key) {
  bench::start_runtime();
  const vexa::object<bench::session_end> desk(new bench::session_end(true));
  std::string error;
  if (!desk->connect(port, relay_key, error)) return fail(error);
  std::string code;
  try {
    code = desk->request_code();
  } catch (const vexa::exception& e) {
    return fail("code request: " + e.description());
  }
  desk->start();
  std::printf("code %s\n", code.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

int run_forwarder(int grid_port, bool echo) {
  bench::frame_forwarder forwarder(grid_port, echo);
  const int port = forwarder.listen();
  if (port == 0) return fail("cannot listen");
  std::printf("port %d\n", port);
  std::fflush(stdout);
  forwarder.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "desk") == 0)
    return run_desk(std::atoi(argv[2]), bench::read_all(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "forward") == 0)
    return run_forwarder(std::atoi(argv[2]), std::strcmp(argv[3], "echo") == 0);
  std::fprintf(stderr, "usage: %s desk PORT RELAY_KEY_FILE | forward GRID_PORT pair|echo\n", argv[0]);
  return 2;
}
