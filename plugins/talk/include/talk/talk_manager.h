#pragma once

#include <map>
#include <string>
#include <utility>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/executor.h"
#include "base/tasks/fut.h"
#include "base/tasks/queued_executor.h"
#include "common/plugin-host/plugin_session_abi.h"

// The meeting point between a session's call control and the media
// plug-ins of the same bundle: a media socket registers itself here under
// its handler name when it starts and goes when it stops; the call
// control's handler calls wait for that registration and are handed to it.

namespace talk {

// A media plug-in's socket as the talk side sees it: a plug-in socket that
// also takes call-control actions.
class sink : public plugin_abi::socket_sink {
public:
  // action is the handler name ("audio_handler"), value its argument.
  virtual quorjson::element handle(const std::string& action, const quorjson::element& value) = 0;

protected:
  sink() = default;
  ~sink() = default;
};

}  // namespace talk

// One process-wide instance; its keys are a session's path, ".talk." and a
// handler name. Every operation on the map runs on the manager's own queue.
class talk_manager : public vexa::refc_obj_class {
public:
  // A registration, or a handler call's wait for one.
  class data : public vexa::refc_obj_class {
  public:
    explicit data(std::string key);
    ~data() override;

    // On the manager's queue: the wait time ended; complete unset as false.
    void expire(int);

    const std::string key;
    vexa_abi::refc_obj<talk::sink> sink;  // empty until one registers
    // true once a sink registered, false when the wait ended first, the
    // error "erase" when the record went while unset. Set once.
    vexa::fut<bool> ready;
    // Done once the latest handler call for this record has its answer, so
    // that the next one goes after it: the calls waiting for the sink
    // reach it in the order they came.
    vexa::fut<int> calls_done;
  };

  explicit talk_manager(vexa::executor pool);
  ~talk_manager() override;

  // The singleton; throws vexa::exception ("get") when there is none.
  static vexa::refc_obj<talk_manager> get();
  // Makes manager the singleton, releasing a previous one.
  static void install(vexa::refc_obj<talk_manager> manager);

  vexa::executor queue() { return queue_.as_executor(); }

  // The following run on the manager's queue.
  void manage_(const std::string& key, vexa_abi::refc_obj<talk::sink> sink, bool add);
  // Removes every record whose key starts with prefix.
  void release_session(const std::string& prefix);
  // The record of key, created (empty sink, unset readiness) when missing;
  // the bool tells whether it existed.
  std::pair<vexa::refc_obj<data>, bool> find_or_create(const std::string& key);
  // The record of key, or none.
  vexa::refc_obj<data> find(const std::string& key);

private:
  vexa::queued_executor queue_;
  std::map<std::string, vexa::refc_obj<data>> records_;
};

namespace talk {

// Posts the registration (add) or removal of sink under the session's
// path, ".talk." and name on the manager's queue; does not wait.
void manage(plugin_abi::session_program_ifc* program, const std::string& name, const vexa_abi::refc_obj<sink>& sink,
            bool add);

// The session's path in the state tree: the text "this" of its node.
std::string session_path(plugin_abi::session_program_ifc& program);

}  // namespace talk
