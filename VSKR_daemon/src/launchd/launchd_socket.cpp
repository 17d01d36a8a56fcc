#include "daemon/launchd_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/core/exception.h"
#include "base/log/fmt.h"
#include "daemon/launchd_sessions.h"
#include "job_runs.h"

namespace osx::launchd {

namespace {

using job_runs::g_log;

constexpr size_t k_receive_piece = 8192;
constexpr int64_t k_reply_pause_ms = 100;

void put_word(char* out, uint64_t word) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(word >> (8 * i));
}

uint64_t get_word(const std::string& bytes, size_t at) {
  uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = (word << 8) | static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)]);
  return word;
}

// Closes the descriptor on every way out.
class owned_fd {
public:
  explicit owned_fd(int fd) : fd_(fd) {}
  ~owned_fd() {
    if (fd_ != -1) ::close(fd_);
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// What the connect helper tells the daemon beside the descriptor.
struct helper_report {
  enum step_code : int { connected, identity, creation, connection };
  int step = identity;
  int error = EPROTO;
};

// In the forked helper: only async-signal-safe calls from here on, since
// the daemon's other threads may hold locks that were copied taken.
[[noreturn]] void run_connect_helper(int channel, uid_t uid, const sockaddr_un& address) {
  helper_report report;
  int fd = -1;
  if (::setresuid(uid, uid, uid) != 0) {
    report = {helper_report::identity, errno};
  } else if ((fd = ::socket(AF_UNIX, SOCK_STREAM, 0)) == -1) {
    report = {helper_report::creation, errno};
  } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    report = {helper_report::connection, errno};
  } else {
    report = {helper_report::connected, 0};
  }
  iovec data{&report, sizeof report};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (report.step == helper_report::connected) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  ::sendmsg(channel, &message, MSG_NOSIGNAL);
  ::_exit(0);
}

// The helper's report and, when it connected, the descriptor it sent.
int receive_from_helper(int channel, helper_report& report) {
  iovec data{&report, sizeof report};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (got == -1 && errno == EINTR);
  int fd = -1;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); got > 0 && header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  }
  if (got != static_cast<ssize_t>(sizeof report)) report = helper_report{};
  return fd;
}

// A stream socket connected to path as uid. The daemon's threads stay root
// throughout: a helper process takes uid's identity, creates and connects
// the socket and hands it back, so the job manager sees the user connect.
int connect_as(uid_t uid, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    throw vexa::exception::system_error_context("send_to_sock", "connect", "cannot connect");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
    throw vexa::exception::system_error("send_to_sock", "socketpair");
  owned_fd daemon_end(channel[0]);
  const pid_t helper = ::fork();
  if (helper == 0) run_connect_helper(channel[1], uid, address);
  ::close(channel[1]);
  if (helper == -1) throw vexa::exception::system_error("send_to_sock", "fork");

  helper_report report;
  const int fd = receive_from_helper(daemon_end.get(), report);
  while (::waitpid(helper, nullptr, 0) == -1 && errno == EINTR) {
  }
  if (report.step == helper_report::connected && fd != -1) return fd;
  if (fd != -1) ::close(fd);
  errno = report.error;
  switch (report.step) {
    case helper_report::connection:
      throw vexa::exception::system_error_context("send_to_sock", "connect", "cannot connect");
    case helper_report::creation:
      throw vexa::exception::system_error("send_to_sock", "socket");
    default:
      throw vexa::exception::system_error("send_to_sock", "setresuid");
  }
}

void send_request(int fd, const netbuf& body) {
  char header[k_header_size];
  put_word(header, k_message_magic);
  put_word(header + 8, static_cast<uint64_t>(body.size()) + k_header_size);
  std::string bytes = body.to_string();
  iovec pieces[2] = {{header, sizeof header}, {bytes.data(), bytes.size()}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = 2;
  // A short send on a stream socket leaves the rest to send.
  while (message.msg_iovlen > 0) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent == -1 && errno == EINTR) continue;
    if (sent <= 0) throw vexa::exception::system_error_context("send_to_sock", "sendmsg", "while sending to launchd");
    size_t left = static_cast<size_t>(sent);
    while (message.msg_iovlen > 0 && left >= message.msg_iov->iov_len) {
      left -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen > 0) {
      message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + left;
      message.msg_iov->iov_len -= left;
    }
  }
}

std::string receive_reply(int fd) {
  std::string received;
  for (;;) {
    const size_t before = received.size();
    received.resize(before + k_receive_piece);
    iovec piece{received.data() + before, k_receive_piece};
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    ssize_t got = 0;
    do {
      got = ::recvmsg(fd, &message, 0);
    } while (got == -1 && errno == EINTR);
    received.resize(before + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got == 0)
      throw vexa::exception::system_error("send_to_sock", "recvmsg",
                                          "[while receiving from launchd] connection closed");
    if (got < 0 || (message.msg_flags & MSG_CTRUNC))
      throw vexa::exception::system_error_context("send_to_sock", "recvmsg", "while receiving from launchd");
    if (reply_bytes_missing(received) == 0) return received;
    g_log.log_fmt_i("got %1% - retrying", static_cast<int>(got));
  }
}

}  // namespace

netbuf pack_header(uint64_t type, uint64_t value) {
  netbuf record;
  char* out = record.allocate_back(static_cast<int>(k_record_size));
  put_word(out, type);
  put_word(out + 8, 0);
  put_word(out + 16, value);
  return record;
}

netbuf pack_string(const std::string& text) {
  netbuf encoded = pack_header(k_type_string, text.size());
  encoded.append(text);
  // The terminator and the padding: (length + 8) rounded down to 8 in all.
  const size_t data = (text.size() + 8) & ~size_t{7};
  encoded.append(std::string(data - text.size(), '\0'));
  return encoded;
}

netbuf pack_array(const std::vector<netbuf>& elements, uint64_t type) {
  netbuf encoded = pack_header(type, elements.size());
  encoded.append(std::string(8 * elements.size(), '\0'));
  for (const netbuf& element : elements) encoded.append(element);
  return encoded;
}

netbuf pack_dict(const std::map<std::string, netbuf>& entries) {
  std::vector<netbuf> list;
  for (const auto& [key, value] : entries) {
    list.push_back(pack_string(key));
    list.push_back(value);
  }
  return pack_array(list, k_type_dictionary);
}

netbuf pack_boolean(bool value) { return pack_header(k_type_boolean, value ? 1 : 0); }

netbuf remove_message() { return pack_dict({{"RemoveJob", pack_string(k_submitted_label)}}); }

netbuf submit_message(const std::vector<std::string>& program_arguments) {
  std::vector<netbuf> arguments;
  for (const std::string& argument : program_arguments) arguments.push_back(pack_string(argument));
  return pack_dict({{"SubmitJob", pack_dict({{"KeepAlive", pack_boolean(false)},
                                             {"Label", pack_string(k_submitted_label)},
                                             {"OnDemand", pack_boolean(true)},
                                             {"ProgramArguments", pack_array(arguments)},
                                             {"RunAtLoad", pack_boolean(true)}})}});
}

uint64_t reply_bytes_missing(const std::string& received) {
  if (received.size() < k_header_size) return k_header_size - received.size();
  const uint64_t length = get_word(received, 8);
  if (get_word(received, 0) != k_message_magic || length <= k_header_size || length > k_reply_limit)
    throw vexa::exception::function("send_to_sock");
  return length > received.size() ? length - received.size() : 0;
}

reply_record reply_record_of(const std::string& reply) {
  if (reply_bytes_missing(reply) != 0) throw vexa::exception::function("pop");
  const uint64_t length = get_word(reply, 8);
  if (length - k_header_size < k_record_size) throw vexa::exception::function("pop");
  return reply_record{get_word(reply, 16), get_word(reply, 24), get_word(reply, 32)};
}

void send_to_sock(uint32_t uid, const std::string& socket_path, const netbuf& body) {
  g_log.log_fmt_s("rpc to %1%", socket_path);
  const owned_fd connection(connect_as(uid, socket_path));
  send_request(connection.get(), body);
  const reply_record record = reply_record_of(receive_reply(connection.get()));
  g_log.log(vexa::fmt("received %1%-%2%-%3%")
                .add(std::to_string(record.type))
                .add(std::to_string(record.reserved))
                .add(std::to_string(record.value))
                .str());
  if (record.type != k_type_error) throw vexa::exception::function("launchd_call");
  // The job manager's refusal is not judged here, but must not go unseen.
  if (record.value != 0) g_log.log(vexa::fmt("launchd error %1%").add(std::to_string(record.value)).str());
  job_runs::pause_ms(k_reply_pause_ms);
}

void submit_job(uint32_t uid, const std::vector<std::string>& program_arguments) {
  const std::map<uint32_t, std::string> sessions = user_sessions();
  const auto session = sessions.find(uid);
  if (session == sessions.end()) {
    g_log.log_fmt("session not found");
    return;
  }
  const std::string socket_path = session->second + "/sock";
  const netbuf remove = remove_message();

  g_log.log_fmt("preparing ...");
  try {
    send_to_sock(uid, socket_path, remove);
  } catch (const vexa::exception&) {
    // Usually no job is left from before.
  }
  g_log.log_fmt("submiting ...");
  try {
    send_to_sock(uid, socket_path, submit_message(program_arguments));
  } catch (const vexa::exception& e) {
    g_log.log_fmt_s("err %1%", e.description());
  }
  g_log.log_fmt("cleaning ...");
  try {
    send_to_sock(uid, socket_path, remove);
  } catch (const vexa::exception&) {
    // Swallowed: the next submission removes a leftover job first.
  }
}

}  // namespace osx::launchd
