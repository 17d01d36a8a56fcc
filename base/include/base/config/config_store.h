#pragma once

#include <map>
#include <string>
#include <vector>

namespace vexa {
class small_file_reads;
}

// The configuration store: small named values kept between runs, one file
// per key under the root folder of a storage location, plus a per-process
// table of values that live only in memory. Secrets go to the user's
// keyring instead of files.
//
// A key is a path of pieces separated by "\" or "/"; empty pieces are
// dropped and each piece is percent-encoded (ASCII letters, digits and "_"
// stay, a space becomes "+"), so no key can name anything outside its root.
// A key without pieces names the file "_" in the root. Pieces before the
// last are folders.
//
// Files of the user location are readable by the user only (folders 0700,
// files 0600, from creation on); machine-location files and folders are
// world-readable so that every process can read them. A value is written to
// a temporary file whose name starts with "." and renamed into place; no
// encoded piece starts with ".", and listings skip such names.
//
// The file operations never throw for a missing key or an I/O failure. Any
// thread may call any operation.

namespace xstd {

enum StorageLocation {
  storage_machine = 0,  // "/etc/quoronline/", shared by every user
  storage_user = 1,     // ".quoronline" in the home folder of the current user
};

enum StorageType {
  storage_file = 0,    // the value lives in its file
  storage_memory = 1,  // the value lives only in this process's override table
};

// Creates the store lock; later calls do nothing. Runs during single-threaded
// start-up before any other operation of the store.
void init_storage();

// The root folder of location, ending in "/". The user root is HOME, or the
// home folder of the user's passwd entry when HOME is unset or empty.
std::string get_config_dir_ex(StorageLocation location);
// The same, appended to out.
void append_config_dir_ex(StorageLocation location, std::string& out);
// The file (or folder) path of key under the root of location.
std::string get_config_dir_ex(StorageLocation location, const std::string& key);

// The value of key: its memory value when it has one (type storage_memory),
// else its file's content (type storage_file). A missing or unreadable file
// gives an empty value; type_out may be null.
std::string get_config_string_ex(StorageLocation location, const std::string& key, StorageType* type_out);
// The same, the file read through reads: for lookups that read several
// values as of one moment.
std::string get_config_string_ex(StorageLocation location, const std::string& key, StorageType* type_out,
                                 vexa::small_file_reads& reads);

// Always drops the memory value of key first. storage_memory keeps a
// non-empty value in memory only and leaves the file alone. storage_file
// writes the file, turning files that stand where its folders belong into
// folders; an empty value deletes the file. When the file cannot be
// written, a machine-location value is kept in memory instead, so this
// process still reads it; a user-location value is dropped.
void set_config_string_ex(StorageLocation location, const std::string& key, const std::string& value,
                          StorageType type);

// String lists, kept as the value of key (the same file, folders and modes
// as set_config_string_ex with storage_file): "{", each string as a
// double-quoted token with C-style escapes (the form xstd::lang_pop reads),
// "}", separated by blanks. get_config_strings replaces out with the list
// and answers its length; a missing value, or one that is not such a list,
// gives 0 and an empty out. An empty list is stored as "{ }".
size_t get_config_strings(StorageLocation location, const std::string& key, std::vector<std::string>& out);
void set_config_strings(StorageLocation location, const std::string& key, const std::vector<std::string>& strings);
// The stored form of a list, and the list in a stored form: false (out
// then empty) for text that is no such list.
std::string config_strings_text(const std::vector<std::string>& strings);
bool parse_config_strings(const std::string& text, std::vector<std::string>& out);

// Appends the decoded names of the folders directly below key.
void list_config_keys_ex(StorageLocation location, const std::string& key, std::vector<std::string>& out);
// Sets out[name] to the content of every file directly below key, by
// decoded name; unreadable files are skipped.
void list_config_values_ex(StorageLocation location, const std::string& key, std::map<std::string, std::string>& out);

// Removes key with everything below it; failures are ignored. Memory values
// stay.
void delete_config_storage(StorageLocation location, const std::string& key);
// Whether a file or folder stands at key's path; memory values do not count.
bool exists_config_storage(StorageLocation location, const std::string& key);

// Secure values: generic secrets in the user's default keyring with the
// attributes service (service, or "Quor Online" when null) and account
// (key). location is accepted and not used. An empty key throws
// vexa::exception naming the operation; keyring failures are logged on the
// channel "secure_storage" and give an empty value or false.

// The stored value, empty when there is none.
std::string get_secure_value(StorageLocation location, const std::string& key, const char* service);
// Whether value is stored; an empty value deletes the item.
bool set_secure_value(StorageLocation location, const std::string& key, const std::string& value, const char* service);
// Whether an item was deleted.
bool delete_secure_value(StorageLocation location, const std::string& key, const char* service);
// Whether an item with a non-empty value exists.
bool exists_secure_value(StorageLocation location, const std::string& key, const char* service);

}  // namespace xstd
