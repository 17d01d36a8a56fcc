#pragma once

#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/executor.h"
#include "base/tasks/fut.h"
#include "common/webapi/webapi2.h"

// The session list of a grid as the dashboard shows it: the support
// sessions of the logged-in user that the web API reports, merged with the
// sessions that this program runs itself. It lives in the state tree below
// "grids.<URL-encoded grid name>.sessions", one child per session id.

namespace quor_lumvar {

// One updater per grid. Every operation may be called from any thread; it
// only counts and posts, and the work runs on the updater's own queued
// executor, one task at a time, in the order of the calls. Session ids are
// the server's database ids as text; an empty id, or one holding ".", "["
// or "]", would address another part of the tree and is ignored (logged).
class i_sessions_updater : public vexa::refc_obj_class {
 public:
  // Starts a round with client, or joins the running one (the latest
  // client is the one a follow-up round uses). A round asks the list once,
  // then the details of each session that is new or may have changed.
  virtual void refresh(const vexa::refc_obj<vexa::webapi2::i_client>& client) = 0;
  // A session of this program got its id; path is its state-tree path.
  virtual void session_added(const std::string& id, const std::string& path) = 0;
  // A session of this program is gone.
  virtual void session_removed(const std::string& id) = 0;
  // A session of this program got its session code.
  virtual void code_changed(const std::string& id, const std::string& code) = 0;
  // A session of this program changed its id.
  virtual void session_renamed(const std::string& old_id, const std::string& new_id) = 0;
  // The peer joined a session of this program.
  virtual void session_connected(const std::string& id) = 0;
  // The next round asks this session again.
  virtual void mark_dirty(const std::string& id) = 0;
  // The next round asks every listed session again.
  virtual void mark_all_dirty() = 0;
};

// The updater of the grid, made on the first call for that name and kept
// for the life of the process; its list is the node at sessions_node_path
// of the plug-in host's state tree. Throws vexa::exception before the host
// has made the tree.
vexa::refc_obj<i_sessions_updater> get_sessions_updater(const std::string& grid);

// The state-tree path of a grid's session list: "grids.", the grid name
// URL-encoded (letters, digits and "_" kept, a space as "+"), ".sessions".
std::string sessions_node_path(const std::string& grid);

// What an updater needs of its state-tree node, so that tests can watch
// each write and answer the user messages. Paths are relative to the node.
class i_sessions_node : public vexa::refc_obj_class {
 public:
  // Copies the value at path into out; false when there is none.
  virtual bool get(const std::string& path, quorjson::element& out) = 0;
  virtual void set(const std::string& path, const quorjson::element& value) = 0;
  virtual void erase(const std::string& path) = 0;
  // Calls the handler of path ("message.async": a message for the user);
  // the future completes with its answer or fails.
  virtual vexa::fut<quorjson::element> call(const std::string& path, const quorjson::element& argument) = 0;
};

// A new updater over node whose queued executor runs on target (which must
// outlive it): the form behind get_sessions_updater, for callers that
// bring their own node and threads. Not registered.
vexa::refc_obj<i_sessions_updater> create_sessions_updater(const std::string& grid,
                                                           const vexa::refc_obj<i_sessions_node>& node,
                                                           const vexa::executor& target);

}  // namespace quor_lumvar
