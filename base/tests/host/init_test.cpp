#include "base/host/init.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/core/random.h"
#include "base/net-buffers/netbuf.h"
#include "base/threads/thread.h"
#include "testing/support.h"

namespace {

// The test main has started the library already.
TEST(Init, StartsOncePerProcess) {
  EXPECT_EQ(vexa_testing::thrown_text([] { vexa::init::install_api(); }), "vexa-rpt already initialized")
      << "a second start-up must throw";
}

TEST(Init, ModulesAreUp) {
  EXPECT_FALSE(netbuf::install(netbuf_imp::own_table())) << "the library's own table is installed";
  netbuf b = netbuf::from_string("up");
  EXPECT_EQ(b.to_string(), "up");
  ASSERT_NE(vexa::thread_startup_error, nullptr);
  EXPECT_LE(vexa::rand(), 2147483647u);

  struct sigaction pipe_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
}

}  // namespace
