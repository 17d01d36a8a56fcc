#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fut.h"
#include "base/json.h"
#include "base/netbuf.h"
#include "filexfer/audit.h"

// The file manager's commands: plain functions over this computer's file
// system that answer with a reply object whose numeric "status" follows the
// HTTP codes (200 done, 400 bad path, 403 not allowed, 404 missing, 409
// exists, 500 failed, 501 unknown command, 503 system disabled). Whether a
// command may run is settled before it is called (`allowed`); the commands
// of one connection run one at a time.

namespace ft_file {

// What the file manager needs of the plug-in's session object. Any thread.
class fm_session : public ft_audit::audit_session {
public:
  // The user's desktop session is not the active one: nothing may be done.
  virtual bool system_disabled() = 0;
  // "list" (the file manager), "send" or "recv" is enabled on this side.
  virtual bool feature_enabled(const std::string& name) = 0;
  // Shows a message element on this side's pages, or on the peer's with
  // to_peer; the future carries the pages' answer.
  virtual vexa::fut<quorjson::element> message(const quorjson::element& element, bool to_peer, bool modal) = 0;
  virtual std::string desktop_folder() = 0;
  virtual std::string default_destination() = 0;
  // The peer serves file-manager requests; the peer keeps "/" and "\" in
  // names (rpc v2).
  virtual bool peer_has_rpc() = 0;
  virtual bool peer_rpc_v2() = 0;
  // Starts a sending run of the files into the peer's destination folder;
  // its number as text, empty when it could not start.
  virtual std::string start_transfer(const std::vector<std::string>& files, const std::string& destination,
                                     bool peer_initiated, const std::string& group_id, const std::string& key) = 0;
  // The consent state of the session (see consent.h).
  virtual bool skip_permission_check() = 0;
  virtual void set_managed_by_me(bool managed) = 0;
  virtual bool set_managed_remotely(bool managed) = 0;
  // The stored consent; is_set tells whether any is stored.
  virtual bool managed_remotely(bool& is_set) = 0;
  virtual bool audit_history_opened() = 0;
  virtual void mark_audit_history_opened() = 0;
  virtual void note_history_view_open() = 0;
  // Keeps the event group of a transfer this side asks of the peer until
  // the peer's open message comes back with the key.
  virtual void park_group_id(const std::string& key, const std::string& group_id) = 0;
  // The help link of a topic; empty when there is none.
  virtual vexa::fut<std::string> topic_link(const std::string& topic) = 0;
  // To the peer's plug-in over the socket; dropped without one.
  virtual void send(const netbuf& packet) = 0;
};

// One entry of a folder as the lister gives it.
struct fm_entry {
  int32_t type = 0;  // 0 none, 1 file, 2 folder with its children, 3 folder not listed
  int64_t size = 0;
  int64_t modified = 0;  // seconds since 1970
  std::string name;      // the last component of path
  std::string path;
  int32_t attributes = 0;        // "oi"; 0 on this platform
  int32_t extra_attributes = 0;  // "i"; 0 on this platform
  std::map<std::string, fm_entry> children;
};

// The listing state that entries_2_js and file_2_js consume while they
// write entries.
struct list_options {
  int64_t offset = 0;  // entries still to skip; a negative value skips all
  int64_t count = -1;  // entries still to write
  // Strict weak order of entries, or none for the lister's order.
  std::function<bool(const fm_entry&, const fm_entry&)> order;
};

// The folder's entries, none of them expanded; an empty entry when the
// folder cannot be read. Links are entries of their own and never followed.
fm_entry list_folder(const std::string& path);

// Writes the folder's children, sorted and limited by options, into array;
// returns how many children the folder has.
int64_t entries_2_js(list_options& options, quorjson::element& array, const fm_entry& folder);
// Writes one entry's members into object. Throws vexa::exception
// ("file_2_js") for an entry of type 0.
void file_2_js(list_options& options, quorjson::element& object, const fm_entry& entry);

// "list" with the arguments "n" path, "o" offset, "c" count, "s" sort key
// and "a" ascending.
quorjson::element list_command(fm_session& session, const quorjson::element& args, bool allowed);
// "mv", "mkdir", "rm" over "files", and "send_dest", which starts a
// transfer of "files" into the peer's "destination". from_peer: the peer
// asked. Errors of the path rules escape (the caller answers them).
quorjson::element file_command(fm_session& session, const std::string& command, const quorjson::element& args,
                               bool allowed, bool from_peer);
// "desktop_directory" and "drop_location": the folder as "path".
quorjson::element location_command(fm_session& session, const std::string& command, bool allowed);

}  // namespace ft_file
