/*
 * Drives one reliable channel from a worker thread: each wake-up leads to one pass, which ends the
 * loop, calls the sender for the current carrier, stops a carrier that has to go, or asks the
 * factory for a fresh one. State is read and changed under the library lock, while stopping a
 * replaced carrier, the pause and the factory call run without it. A standard exception in a pass
 * does not end the worker: it becomes a move to idle, unless the channel has been stopped, and a
 * new wake-up.
 */
#include "sc_thread.h"

#include <unistd.h>

#include <exception>

#include "base/threads/locks.h"
#include "carrier_link.h"
#include "flags/item.h"

namespace vexa {

namespace {

flag::item flag_2022_09_16_LIB_1280_start_rptChannel_paused("2022-09-16 LIB-1280 start rptChannel paused", false);

// The pause after a carrier has been stopped on purpose, before the next
// one is asked for. Taken without the library lock.
constexpr useconds_t k_replace_pause_us = 2000000;

}  // namespace

sc_thread::sc_thread(const vexa::object<rptSafeChannel>& channel)
    : thread(true, "sc_thread", 0), channel_(channel), log_("thread", true, &channel->name_) {}

void sc_thread::run() {
  try {
    do {
      channel_->wake_up_.wait();
    } while (channel_->worker_pass_(log_));
  } catch (...) {
  }
  channel_ = {};
}

bool rptSafeChannel::worker_pass_(const errlog& thread_log) {
  try {
    vexa::object<rptChannel> replaced;
    {
      library_lock lock;
      if (state_ == k_stopped) {
        thread_log.log("channel stopped, exiting...");
        return false;
      }
      // One report is used up per pass; the handler's post brings the next pass, so two reports
      // take two rounds.
      if (broken_count_ > 0) {
        --broken_count_;
        throw exception("got broken msg");
      }
      if (carrier_ && (state_ == k_idle || state_ == k_wanted)) {
        log_args_(thread_log, "stopping current transport %1%", {carrier_text_()});
        replaced = take_carrier_();
      } else if (state_ == k_idle) {
        return true;
      } else if (carrier_) {
        handle_send_();
        return true;
      }
    }
    if (replaced) {
      replaced->stop();
      // The library lock stays free during the pause: every other channel
      // and the session go on meanwhile.
      usleep(k_replace_pause_us);
      // Goes through the handler below, which sets idle and wakes the worker again: if the state
      // is still k_wanted by then, the status broken is told; if it is k_idle, it is not.
      throw exception("stopping");
    }
    fetch_carrier_(thread_log);
  } catch (const std::exception&) {
    library_lock lock;
    const bool broken = state_ != k_idle;
    log_args_(thread_log, "exception occured: state=%1%, broken=%2%",
              {std::to_string(state_), std::to_string(broken)});
    // A stop that came meanwhile wins; the next pass ends the worker.
    if (state_ != k_stopped) {
      switch_state_(k_idle);
      if (broken) status("broken");
    }
    wake_up_.post();
  }
  return true;
}

void rptSafeChannel::fetch_carrier_(const errlog& thread_log) {
  vexa::object<rptChannelFactory> factory;
  vexa::object<carrier_link> link;
  {
    library_lock lock;
    if (state_ == k_stopped) return;
    factory = factory_;
    link = vexa::object<carrier_link>(new carrier_link(vexa::object<rptSafeChannel>(this), ++carrier_serial_));
  }
  thread_log.log("getting fresh channel");
  vexa::object<rptChannel> carrier;
  try {
    carrier = factory->get_channel(vexa::object<rptChannelSink>(link.get()));
  } catch (const repeat_connect&) {
    library_lock lock;
    if (state_ == k_stopped) return;
    switch_state_(k_idle);
    wake_up_.post();
    status("broken");
    return;
  } catch (const std::exception&) {
    library_lock lock;
    if (state_ == k_stopped) return;
    switch_state_(k_idle);
    status("connect_failed");
    return;
  }
  library_lock lock;
  // The library lock was free during get_channel, so the state or the serial may have moved on:
  // with link serial 4 and carrier_serial_ now 5, this carrier is stopped and not installed.
  if (state_ == k_stopped || carrier_serial_ != link->serial() || !carrier) {
    if (carrier) carrier->stop();
    return;
  }
  carrier_ = carrier;
  ready_to_send_ = true;
  log_args_(thread_log, "new transport %1%", {carrier_text_()});
  switch_state_(k_open);
  handshaking_ = true;
  // handshaking_ has to be cleared on both ways out; the rethrow reaches worker_pass_, whose
  // handler takes the lock after this one is released.
  try {
    open_carrier_();
  } catch (...) {
    handshaking_ = false;
    throw;
  }
  handshaking_ = false;
  status("connected");
  if (flag_2022_09_16_LIB_1280_start_rptChannel_paused.enabled()) carrier->resume();
  link->installed();
}

}  // namespace vexa
