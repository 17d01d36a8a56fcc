#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/config/config_store.h"

struct autotransport;

namespace vexa {

// Names one grid in the configuration store: the grid's folder, the
// folder of one user inside it, and single grid settings. The names come
// from the relay or from callers and are made safe as folder names first
// (fix_reg_conf).
//
// The definition is fixed once made; making it stores the grid id and
// cp_protocol value it brings unless the grid has them already, so the
// first definition that brings one wins. Used by one thread at a time.
class connection_def {
public:
  // Grid and user names "tmp".
  explicit connection_def(xstd::StorageLocation location);
  // The map's "grid_conf", "user_conf" (kept for the user location only),
  // "grid_id" and "cp_protocol"; other keys are ignored.
  connection_def(const std::map<std::string, std::string>& definition, xstd::StorageLocation location);
  connection_def(const std::string& grid_id, const std::string& grid_conf, const std::string& cp_protocol,
                 xstd::StorageLocation location);
  virtual ~connection_def();
  connection_def(const connection_def&) = delete;
  connection_def& operator=(const connection_def&) = delete;

  // Takes the names from the map and stores the grid settings it brings
  // that the grid does not hold yet.
  virtual void init(const std::map<std::string, std::string>& definition);
  // The grid setting "address".
  virtual std::string address();

  // The sanitised grid name alone, as the relay's definition text carries
  // it.
  const std::string& grid_conf() const { return grid_conf_; }
  // "Grid\<grid name>".
  std::string get_grid_conf() const;
  // "Grid\<grid name>\Users\<user name>". Throws vexa::exception
  // ":Error in 'get_user_conf'" unless the location is the user's.
  std::string get_user_conf() const;
  // Empty when the setting is absent.
  std::string get_grid_setting(const std::string& key) const;
  // Writes the setting's file; an empty value deletes it.
  void set_grid_setting(const std::string& key, const std::string& value) const;
  // Whether the grid's folder exists in the store.
  bool exists() const;

  // Keeps letters, digits, '-' and '.'; every other byte becomes a blank;
  // runs of blanks shrink to one, a blank before a dot goes, dots and
  // blanks at either end go. An empty result is "tmp". So no name can
  // climb out of its folder or hide as a dot file.
  static void fix_reg_conf(std::string& name);

private:
  std::string grid_setting_key_(const std::string& key) const;

  xstd::StorageLocation location_;
  std::string grid_conf_;
  std::string user_conf_;
};

// A definition in the user location from the connection definition that
// the relay of handle sent. Throws vexa::exception
// ":Error in 'create_connection_def_from_autotransport'" when the handle has
// no connection.
__attribute__((visibility("default"))) std::unique_ptr<connection_def> create_connection_def_from_autotransport(
    autotransport* handle);

}  // namespace vexa
