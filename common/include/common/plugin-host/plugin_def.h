#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/files/lock_file.h"
#include "base/net-buffers/netbuf.h"
#include "base/threads/locks.h"

namespace vexa::init {
struct api_table;
}

namespace quor_lumvar {

// A plug-in definition: the header keys of a plug-in package (or of an
// entry of the server's list), its payload and how far the host got with
// it. Shared between the host's start-up, the session's plug-in list, the
// loader and the downloader, which guard the mutable fields with their own
// locks.
//
// A package file ("*.plugin") is a signed flat key-value file: header
// lines, one NUL, then the payload, an LZ-packed minitar of the plug-in's
// files (base/kv_file.h, base/lz_extract.h).
//
// The signature check links only into programs, as vexa::kv_verify does.
class plugin_def : public vexa::refc_obj_class {
public:
  using definition = std::map<std::string, std::string>;

  // How far the host got with the plug-in.
  enum status_value : int32_t {
    status_listed = 0,           // listed, not yet wanted
    status_download_wanted = 1,  // to be prepared or downloaded
    status_preparing = 2,        // prepared from a local package; downloaded next when there is none
    status_downloading = 3,
    status_downloaded = 4,  // to be prepared from the received bytes
    status_extracted = 5,
    status_loaded = 6,
    status_invalid = 7,
  };
  // How the last download ended.
  enum download_result_value : int32_t {
    download_none = 0,
    download_complete = 1,
    download_cancelled = -1,
    download_failed = -2,
  };

  // A package that could not be prepared. code() is 1 (not extracted, no
  // library in it, or a name unfit for a path), 2 (invalid signature) or 3
  // (signature other than the one expected).
  class prepare_failure : public vexa::exception {
  public:
    explicit prepare_failure(int code);
    int code() const { return code_; }

  private:
    int code_;
  };

  // A package: with from_file, the whole file at path text (bytes kept in
  // m_raw), else text is the package itself. Throws the parser's
  // vexa::exception ("parse_map_line", "kv_load_content", "_mmap_open").
  plugin_def(const std::string& text, bool from_file);
  // A definition without package bytes (the server's list, the program's
  // own list); "auto_start" = "true" also sets "auto_dl".
  explicit plugin_def(const definition& def);

  int32_t m_status = status_listed;
  // A preparation of this definition is under way.
  bool m_preparing = false;
  // Package bytes received so far.
  netbuf m_download;
  std::string m_download_error;
  int32_t m_download_result = download_none;
  // The whole package as read or received; what save_plugin writes.
  std::string m_raw;
  definition m_def;
  std::string m_payload;

  // Reads and checks a package (log component "plugin_def"). With an
  // expected signature, a package whose "signature" differs fails with 3;
  // one that does not verify fails with 2; each appends its line to error.
  // Parse failures pass as the parser throws them.
  static vexa::refc_obj<plugin_def> prepare_plugin_load(const std::string& text, bool from_file,
                                                        const std::string& expected_signature, std::string& error);
  // prepare_plugin_load (expecting def's "signature" for bytes in memory,
  // nothing for a file), then extract_plugin; fails with 1, appending a
  // line to error, when nothing could be extracted. With save set, a
  // package extracted now is also kept in the user's plug-in folder.
  static vexa::refc_obj<plugin_def> prepare_plugin(const std::string& text, bool from_file, const definition& def,
                                                   std::string& error, bool save);

  // The signature check: the development key only when "signature_key" is
  // exactly "development" AND the machine's configuration value
  // "launch\daemon_service" is "development"; the release key otherwise.
  // False without "signature" or with one that is not Base64.
  bool verify_sig() const;

  // Unpacks the payload into the instance folder and registers the result
  // (status 5), or finds it registered already (status 5, newly_extracted
  // cleared). False when nothing was extracted or no library is among the
  // files (status 7).
  bool extract_plugin(bool& newly_extracted);
  // Registered, or shipped with the program: a folder named by the full
  // name in the resource plug-in folder holds the library (registered now).
  bool is_installed();
  // The first of paths (in order) that ends with "lib" (".so" by default).
  std::string get_binary_file(const std::set<std::string>& paths) const;
  // Writes the package bytes to the package path in the user's plug-in
  // folder. Throws the file functions' vexa::exception.
  bool save_plugin() const;

  // Every piece of "channels" split at "," (empty pieces too), or "name".
  static std::set<std::string> channels(const definition& def);
  bool auto_start() const;
  bool auto_dl() const;
  // Adds other's keys missing here, takes its "auto_start" when true, its
  // payload and its status.
  void update_def(const plugin_def& other);

  // "name", "_", "version", with every "." then made "_".
  static std::string get_full_name(const definition& def);
  std::string get_full_name() const { return get_full_name(m_def); }
  // folder/<full name>_<platform>.<extension>. Throws vexa::exception
  // ("get_plugin_path") when name, version or platform holds "/", ".." or
  // a control character, as they would lead elsewhere.
  std::string get_plugin_path(const std::string& folder, const std::string& extension) const;

  // Checks and extracts every "*.plugin" of source into target (empty: the
  // source) and records them in target's "plugins.map". A package that
  // fails is skipped.
  static void extract_plugins(const std::string& source, const std::string& target);

  // The plug-in host's recursive mutex, made by startup: its presence marks
  // the host as started. Work on plug-in packages and on the plug-in list
  // holds it.
  static std::atomic<vexa::rec_mutex*> g_plugins_mtx;
  // True when the program uses only the plug-ins installed beside it and
  // downloads no others.
  static std::atomic<bool> g_use_installed_plugins_only;

  // Starts the host once (plugin::startup), then registers the built-in
  // plug-ins (plugin::register_basic_plugins).
  static void startup(const vexa::init::api_table* services, bool installed_only);
};

// The extracted files of one plug-in. Dropping the last handle deletes the
// files (in path order, stopping at the first that cannot be deleted) and
// then unlocks their folder.
class plugin_extracted {
public:
  plugin_extracted(std::set<std::string> files, std::string library, vexa::object<vexa::lock_directory> lock);
  ~plugin_extracted();
  plugin_extracted(const plugin_extracted&) = delete;
  plugin_extracted& operator=(const plugin_extracted&) = delete;

  const std::set<std::string> m_files;
  const std::string m_library;

  // The library path registered under the full name, or an empty text.
  static std::string library_file(const std::string& full_name);
  // Registers record under full_name, replacing (and releasing) an earlier
  // one.
  static void register_extracted(const std::string& full_name, vexa::object<plugin_extracted> record);

private:
  vexa::object<vexa::lock_directory> lock_;
};

}  // namespace quor_lumvar
