#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files/fs.h"
#include "testing/keyring.h"
#include "testing/support.h"

namespace {

using platform::delete_secret;
using platform::find_secret;
using platform::secret_status;
using platform::store_secret;
using vexa::quote_cmdline_unix;

const std::string service = "Quor Online";

// What secret-tool finds for service and account; found is false when it
// finds no item.
struct tool_lookup {
  bool found;
  std::string secret;
};

tool_lookup secret_tool_lookup(const std::string& service_name, const std::string& account) {
  vexa_testing::temp_folder folder;
  const std::string out = folder.file("out");
  const std::string command = "secret-tool lookup service " + quote_cmdline_unix(service_name) + " account " +
                              quote_cmdline_unix(account) + " > " + quote_cmdline_unix(out);
  const int status = std::system(command.c_str());
  tool_lookup result;
  result.found = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.secret = vexa_testing::read_file(out);
  return result;
}

void secret_tool_store(const std::string& label, const std::string& account, const std::string& secret) {
  vexa_testing::run_tool("secret-tool store --label=" + quote_cmdline_unix(label) + " service " +
                             quote_cmdline_unix(service) + " account " + quote_cmdline_unix(account),
                         secret);
}

// The attribute and label lines secret-tool prints for every item of the
// account, in its order.
std::string secret_tool_items(const std::string& account) {
  const std::string listing =
      vexa_testing::run_tool("secret-tool search --all account " + quote_cmdline_unix(account) + " 2>&1", "");
  std::string kept;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(start, end - start);
    if (line.rfind("label", 0) == 0 || line.rfind("attribute", 0) == 0 || line.rfind("[", 0) == 0)
      kept += line + "\n";
    start = end + 1;
  }
  return kept;
}

TEST(secret_store, secret_tool_reads_what_is_stored) {
  if (vexa_testing::rerun_in_test_keyring()) return;
  struct Case {
    const char* account;
    std::string secret;
  };
  const Case cases[] = {
      {"plain", "hunter2"},
      {"Quor Lumvar\\session\\token", "value with spaces and \xc3\xa9"},
      {"long", std::string(4096, 'q')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    const secret_status stored = store_secret(service, c.account, c.secret);
    ASSERT_TRUE(stored.ok) << stored.message;
    EXPECT_TRUE(stored.message.empty());
    const tool_lookup seen = secret_tool_lookup(service, c.account);
    EXPECT_TRUE(seen.found);
    EXPECT_EQ(seen.secret, c.secret);
  }
  // Only service and account identify an item: another service does not
  // see it.
  EXPECT_FALSE(secret_tool_lookup("Another Service", "plain").found);
  EXPECT_EQ(secret_tool_items("plain"), "[/1]\nlabel = plain\nattribute.account = plain\nattribute.service = Quor Online\n");
}

TEST(secret_store, reads_and_updates_what_secret_tool_stored) {
  if (vexa_testing::rerun_in_test_keyring()) return;
  secret_tool_store("stored by hand", "by-tool", "from the tool");
  std::string data = "stale";
  const secret_status found = find_secret(service, "by-tool", &data);
  ASSERT_TRUE(found.ok) << found.message;
  EXPECT_EQ(data, "from the tool");

  // Replacing keeps the one item with its label and attributes.
  ASSERT_TRUE(store_secret(service, "by-tool", "replaced").ok);
  EXPECT_EQ(secret_tool_lookup(service, "by-tool").secret, "replaced");
  EXPECT_EQ(secret_tool_items("by-tool"),
            "[/1]\nlabel = stored by hand\nattribute.account = by-tool\nattribute.service = Quor Online\n");
}

TEST(secret_store, values_are_carried_byte_for_byte) {
  if (vexa_testing::rerun_in_test_keyring()) return;
  const std::string cases[] = {
      std::string("nul\0inside", 10),
      std::string("\x01\x7f\x80\xff", 4),
      "trailing newline\n",
  };
  for (const std::string& secret : cases) {
    SCOPED_TRACE(secret);
    ASSERT_TRUE(store_secret(service, "bytes", secret).ok);
    std::string data;
    ASSERT_TRUE(find_secret(service, "bytes", &data).ok);
    EXPECT_EQ(data, secret);
  }
}

TEST(secret_store, find_without_data_and_delete) {
  if (vexa_testing::rerun_in_test_keyring()) return;
  ASSERT_TRUE(store_secret(service, "gone-soon", "x").ok);
  EXPECT_TRUE(find_secret(service, "gone-soon", nullptr).ok);

  const secret_status deleted = delete_secret(service, "gone-soon");
  EXPECT_TRUE(deleted.ok) << deleted.message;
  EXPECT_FALSE(secret_tool_lookup(service, "gone-soon").found);

  std::string data = "stale";
  const secret_status missing = find_secret(service, "gone-soon", &data);
  EXPECT_FALSE(missing.ok);
  EXPECT_FALSE(missing.message.empty());
  EXPECT_EQ(data, "");
  EXPECT_FALSE(find_secret(service, "gone-soon", nullptr).ok);
  const secret_status again = delete_secret(service, "gone-soon");
  EXPECT_FALSE(again.ok);
  EXPECT_FALSE(again.message.empty());
}

TEST(secret_store, no_secret_reaches_a_plain_file) {
  if (vexa_testing::rerun_in_test_keyring()) return;
  const std::string secret = "quor-marker-4f1c9e2b";
  ASSERT_TRUE(store_secret(service, "marker", secret).ok);
  const std::string home = vexa_testing::test_keyring_home();
  ASSERT_FALSE(home.empty());
  int keyring_files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().extension() == ".keyring") ++keyring_files;
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(vexa_testing::read_file(entry.path().string()).find(secret), std::string::npos);
  }
  // The keyring did write its store below HOME, so the search above looked
  // where the secret would have gone.
  EXPECT_GT(keyring_files, 0);
}

TEST(secret_store, unreachable_service_reports_failure) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string previous = saved ? saved : "";
  vexa_testing::temp_folder folder;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder.file("no-bus")).c_str(), 1);
  std::string data = "stale";
  const secret_status found = find_secret(service, "any", &data);
  const secret_status stored = store_secret(service, "any", "x");
  const secret_status deleted = delete_secret(service, "any");
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", previous.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  for (const secret_status& status : {found, stored, deleted}) {
    EXPECT_FALSE(status.ok);
    EXPECT_FALSE(status.message.empty());
  }
  EXPECT_EQ(data, "");
}

}  // namespace
