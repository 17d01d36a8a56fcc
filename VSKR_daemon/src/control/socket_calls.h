#pragma once

// The system calls both ends of the agent link make on their descriptors,
// in one form: interrupted calls tried again, the blocking mode, the
// peer's uid, and which peer an agent may serve.

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

#include "../layout/test_hooks.h"

namespace daemon_impl {

// Interrupted calls are tried again, but not forever: a signal storm must
// not hold a thread in here.
constexpr int k_eintr_tries = 100;

// What peer_uid gives for a socket whose peer's credentials cannot be
// read; no user has it.
constexpr uid_t k_no_uid = static_cast<uid_t>(-1);

// call() until it gives something other than -1 with errno EINTR, at most
// k_eintr_tries times; its last result, with errno as that call left it.
template <class Call>
auto retry_eintr(Call call) -> decltype(call()) {
  auto result = call();
  for (int tries = 1; result == -1 && errno == EINTR && tries < k_eintr_tries; ++tries) result = call();
  return result;
}

// Switches fd into or out of non-blocking mode; false when that fails.
inline bool set_non_blocking(int fd, bool on) {
  int value = on ? 1 : 0;
  return retry_eintr([&] { return ::ioctl(fd, FIONBIO, &value); }) == 0;
}

// The uid of the process at the other end of the Unix socket fd, from the
// kernel's credentials; k_no_uid when they cannot be read.
inline uid_t peer_uid(int fd) {
  if (fd < 0) return k_no_uid;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (retry_eintr([&] { return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size); }) != 0 ||
      size != sizeof peer)
    return k_no_uid;
  return peer.uid;
}

// Whether an agent may serve a service whose socket uid owns: only root's,
// as anyone can bind a socket where a stopped service's was. A test build
// also trusts the user its tests name, as the command server does.
inline bool trusted_service(uid_t uid) {
  if (uid == 0) return true;
  const unsigned* trusted = test_hooks::trusted_uid ? test_hooks::trusted_uid() : nullptr;
  return trusted != nullptr && uid != k_no_uid && uid == *trusted;
}

}  // namespace daemon_impl
