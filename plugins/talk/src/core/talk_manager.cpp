/*
 * Maps a socket's key, made of the session path, ".talk." and a name, to a record with its sink
 * and a readiness future. talk::manage builds the key on the caller's side and queues the change,
 * and manage_ then adds or removes the record. The records have no lock here, so work on them
 * belongs on the manager's queue; the mutex guards just the installed manager.
 */
#include "talk/talk_manager.h"

#include <mutex>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "base/tasks/task.h"
#include "talk/counters.h"
#include "talk/value_members.h"

namespace {

// The installed manager and its lock live to the process's end: a
// session's last work may still ask for the manager while the process
// exits and its static objects go.
std::mutex& singleton_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}
vexa::refc_obj<talk_manager>& singleton() {  // singleton_mutex()
  static auto* const manager = new vexa::refc_obj<talk_manager>;
  return *manager;
}

// Completes a readiness, or finds it complete already.
void complete(vexa::fut<bool>& ready, bool value) {
  // The first result stands: once an add has set true, a later expire changes nothing.
  try {
    ready.set(value);
  } catch (const vexa::exception&) {
  }
}

}  // namespace

talk_manager::data::data(std::string key_text) : key(std::move(key_text)) {
  calls_done.set(1);
  ++talk::counters::data;
}

talk_manager::data::~data() { --talk::counters::data; }

void talk_manager::data::expire(int) { complete(ready, false); }

talk_manager::talk_manager(vexa::executor pool) : queue_(pool) {}

talk_manager::~talk_manager() = default;

vexa::refc_obj<talk_manager> talk_manager::get() {
  const std::lock_guard<std::mutex> hold(singleton_mutex());
  if (!singleton()) throw vexa::exception::function("get");
  return singleton();
}

void talk_manager::install(vexa::refc_obj<talk_manager> manager) {
  // Declared outside the locked block, so that if this was the old manager's last reference, its
  // destructor runs after the mutex is free.
  vexa::refc_obj<talk_manager> previous;
  {
    const std::lock_guard<std::mutex> hold(singleton_mutex());
    previous = std::exchange(singleton(), std::move(manager));
  }
}

void talk_manager::manage_(const std::string& key, vexa_abi::refc_obj<talk::sink> sink, bool add) {
  static const vexa::errlog log("talk::manage");
  const auto found = records_.find(key);
  if (add) {
    // A record made earlier without a sink is reused, so whoever holds its ready future sees it
    // complete.
    const vexa::refc_obj<data> record = found != records_.end() ? found->second : find_or_create(key).first;
    complete(record->ready, true);
    if (record->sink) log.log(vexa::fmt("socket already set: %1%").add(key).str());
    // The previous sink goes with this work's copy of it.
    std::swap(record->sink, sink);
    return;
  }
  if (found == records_.end()) return;
  // Only the current sink may remove the record: if B has replaced A, a late removal by A is
  // logged and B stays.
  if (found->second->sink.raw() != sink.raw()) {
    log.log(vexa::fmt("invalid socket: %1%").add(key).str());
    return;
  }
  try {
    found->second->ready.set_exception(vexa::exception::function("erase"));
  } catch (const vexa::exception&) {
  }
  records_.erase(found);
}

void talk_manager::release_session(const std::string& prefix) {
  // manage_ erases from the map, which would break a walk in progress, so the keys are collected
  // first. The map is ordered, so keys with the same prefix stand together from lower_bound on.
  std::vector<std::string> keys;
  for (auto at = records_.lower_bound(prefix); at != records_.end() && at->first.compare(0, prefix.size(), prefix) == 0;
       ++at) {
    keys.push_back(at->first);
  }
  for (const std::string& key : keys) manage_(key, records_.at(key)->sink, false);
}

// The second value is true when the record already existed.
std::pair<vexa::refc_obj<talk_manager::data>, bool> talk_manager::find_or_create(const std::string& key) {
  const auto found = records_.find(key);
  if (found != records_.end()) return {found->second, true};
  vexa::refc_obj<data> record(new data(key));
  records_[key] = record;
  return {record, false};
}

vexa::refc_obj<talk_manager::data> talk_manager::find(const std::string& key) {
  const auto found = records_.find(key);
  return found == records_.end() ? vexa::refc_obj<data>() : found->second;
}

namespace talk {

std::string session_path(plugin_abi::session_program_ifc& program) {
  const std::string empty;
  const plugin_abi::state_ref node(program.state(xapi_in<std::string>::local(), &empty));
  quorjson::element value;
  return node && node.try_get("this", value) ? text_of(value) : std::string();
}

void manage(plugin_abi::session_program_ifc* program, const std::string& name, const vexa_abi::refc_obj<sink>& sink,
            bool add) {
  static const vexa::errlog log("talk::manage");
  if (!program) {
    log.log(vexa::fmt("null session !! on: %1%").add(name).str());
    return;
  }
  const std::string key = session_path(*program) + ".talk." + name;
  const vexa::refc_obj<talk_manager> manager = talk_manager::get();
  // The work holds its own reference to the manager, which therefore outlives it even if another
  // is installed meanwhile.
  vexa::start_call(manager->queue(), [manager, key, sink, add] { manager->manage_(key, sink, add); });
}

}  // namespace talk
