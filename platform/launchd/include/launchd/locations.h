#pragma once

#include <optional>
#include <string>

namespace launchd {

// Where the supervisor and its clients meet, under a platform root: the
// empty root on a live system, a folder of the test's own in test builds.
class locations {
public:
  explicit locations(std::string root);

  const std::string& root() const { return root_; }
  // System jobs, run as root.
  std::string daemons_folder() const { return root_ + "/etc/quoronline/launchd/LaunchDaemons"; }
  // Jobs of every graphical login session.
  std::string agents_folder() const { return root_ + "/etc/quoronline/launchd/LaunchAgents"; }
  std::string control_socket() const { return root_ + "/run/quoronline/launchd.ipc"; }
  // The login manager's records: sessions/, users/ and seats/.
  std::string logind_folder() const { return root_ + "/run/systemd"; }

private:
  std::string root_;
};

// The platform root of a test build, from VSKR_DAEMON_TEST_ROOT; nothing
// when the variable is unset or empty, so that such a build refuses to run
// rather than reach the machine's folders.
std::optional<std::string> test_platform_root();

}  // namespace launchd
