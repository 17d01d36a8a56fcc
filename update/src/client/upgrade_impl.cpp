#include "upgrade_impl.h"

#include "upgrade_log.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/locks.h"

namespace vexa {
namespace {

const errlog& status_log() {
  static const errlog log("upgrade_status");
  return log;
}
const errlog& connection_log() {
  static const errlog log("connection");
  return log;
}

std::string description_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const exception& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

upgrade_impl::upgrade_impl(refc_obj<i_upgrade_client> client)
    : executor_(scheduler_pool()), client_(std::move(client)) {}

upgrade_impl::~upgrade_impl() {
  if (connection_) {
    autotransport_disconnect(connection_);
    autotransport_delete(connection_);
  }
}

void upgrade_impl::begin() {
  self_.reset(this);
  report_status(0, "");
  upgrade_log().log("starting ...");
  post([this] { connect(); });
}

void upgrade_impl::post(std::function<void()> step) {
  refc_obj<upgrade_impl> hold(this);
  executor_.execute(runnable_of([hold, step = std::move(step)] {
    try {
      step();
    } catch (...) {
      // A step that fails would leave the run waiting for nothing.
      hold->stop(description_of(std::current_exception()));
    }
  }));
}

bool upgrade_impl::send(const std::atomic<int64_t>& channel, const netbuf& packet) {
  const int64_t id = channel.load();
  return id >= 0 && autotransport_send(connection_, id, packet.get_ptr()) == 1;
}

void upgrade_impl::connect() {
  const download_map params = client_->connect_params();
  connection_ = autotransport_new();
  const auto target = params.find("connect");
  target_ = target == params.end() ? std::string() : target->second;
  autotransport_fill_from_options(connection_, params);
  report_status(1, "");
  if (!autotransport_connect(connection_, -1, this, &received_cb, &broken_cb, nullptr, &channel_closed_cb,
                             &channel_error_cb, nullptr)) {
    stop("cannot connect");
    return;
  }
  {
    // A channel's refusal may come back at once: under the library lock,
    // which its callback also takes, the ids are known before any event
    // names them.
    const library_lock hold;
    programs_list_channel_ = autotransport_open_channel(connection_, programsList::proto());
    programs_channel_ = autotransport_open_channel(connection_, programs::proto());
    plugins_list_channel_ = autotransport_open_channel(connection_, plugins_list::proto());
    plugins2_channel_ = autotransport_open_channel(connection_, plugins::proto());
    translations_channel_ = autotransport_open_channel(connection_, vexa::translations::proto());
  }

  download_map query = client_->program_query();
  const std::string folder = client_->cache_folder();
  if (query.empty() || folder.empty()) {
    stage_translations();
    return;
  }
  send_program_request(std::move(query));
}

void upgrade_impl::stop(const std::string& reason) {
  const bool first = !ended_.exchange(true);
  try {
    upgrade_log().log(upgrade_line("broken %1%", {reason}));
    if (connection_) autotransport_disconnect(connection_);
  } catch (...) {
  }
  if (first) post([this] { ending(); });
}

void upgrade_impl::ending() {
  try {
    upgrade_log().log("ending ...");
    report_status(8, "");
  } catch (...) {
  }
  // Under the library lock, so that no connection callback is still
  // inside the run when it lets go of itself.
  const library_lock hold;
  self_.reset();
}

void upgrade_impl::report_status(int code, const std::string& argument) {
  status_log().log(upgrade_line("status: %1%, arg: %2%", {std::to_string(code), argument}));
  client_->status(code, argument);
}

void upgrade_impl::report_progress(int group, uint64_t expected, uint64_t received) {
  const uint64_t total = expected == 0 ? 1 : expected;
  const int percent = static_cast<int>(std::min(received, total) * 100 / total);
  status_log().log(
      upgrade_line("status progress: group: %1%, proc: %2%", {std::to_string(group), std::to_string(percent)}));
  client_->progress(group, percent);
}

void upgrade_impl::on_received(int64_t channel, netbuf data) {
  if (ended_) return;
  try {
    if (channel == programs_channel_)
      programs::received(data, *this);
    else if (channel == programs_list_channel_)
      programsList::received(data, *this);
    else if (channel == plugins_list_channel_)
      plugins_list::received(data, *this);
    else if (channel == plugins2_channel_)
      plugins::received(data, *this);
    else if (channel == translations_channel_)
      vexa::translations::received(data, translation_events_);
  } catch (...) {
    // A packet the codec cannot read ends the run, as an error of its
    // channel would.
    stop(description_of(std::current_exception()));
  }
}

void upgrade_impl::on_channel_error(int64_t channel, const std::string& text) {
  if (ended_) return;
  connection_log().log(upgrade_line("channel %1% error: %2%", {std::to_string(channel), text}));
  if (channel == translations_channel_) {
    translations_channel_ = -1;
    if (waiting_ == waiting::translations) stop("cannot query translation");
  } else if (channel == plugins_list_channel_ || channel == plugins2_channel_) {
    (channel == plugins2_channel_ ? plugins2_channel_ : plugins_list_channel_) = -1;
    if (waiting_ == waiting::plugins) stop("cannot query plugins");
  } else if (channel == programs_channel_ || channel == programs_list_channel_) {
    stop(text);
  }
  // Anything else is a channel already given up, whose close follows its
  // error.
}

void upgrade_impl::received_cb(void* user, int64_t channel, void* handle) {
  static_cast<upgrade_impl*>(user)->on_received(channel, netbuf(handle, true));
}

void upgrade_impl::broken_cb(void* user) {
  upgrade_impl* run = static_cast<upgrade_impl*>(user);
  if (!run->ended_) run->stop("broken");
}

void upgrade_impl::channel_closed_cb(void* user, int64_t channel) {
  static_cast<upgrade_impl*>(user)->on_channel_error(channel, "closed");
}

void upgrade_impl::channel_error_cb(void* user, int64_t channel, const char* text) {
  static_cast<upgrade_impl*>(user)->on_channel_error(channel, text ? text : "");
}

void start_upgrade_client(const refc_obj<i_upgrade_client>& client) {
  refc_obj<upgrade_impl> run(new upgrade_impl(client));
  run->begin();
}

}  // namespace vexa
