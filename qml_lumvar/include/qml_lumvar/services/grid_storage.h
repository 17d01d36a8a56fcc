#pragma once

#include <set>
#include <string>

// What the main view's grid and storage methods build on: where a page's
// values live under its grid, which grids exist, the packed list of Evrion
// computers that may reach this one, and the answer to an Evrion connect
// challenge. Stateless; any thread.
namespace lumvar_qml {

// Whether the grid has a stored configuration, in the user's store or else
// the machine's.
bool grid_configured(const std::string& grid);

// "Grid\<grid>\Users\qml\<key>": the per-user key of a page value of the
// grid (the user "qml" is kept for pages). The store encodes every piece,
// so no key reaches outside the grid's folder. Throws vexa::exception
// ("get_grid_conf") for an empty grid.
std::string page_value_key(const std::string& grid, const std::string& key);

// The grid's machine-wide list of Evrion computers granted access, added
// to out. The list is packed: a count, then that many strings, read from
// the end. A list that breaks off keeps what was read before the break.
void read_evrion_access(const std::string& grid, std::set<std::string>& out);
void unpack_access_list(std::string packed, std::set<std::string>& out);

// The 32 lower-case hex digits of MD5(A + P), where A is auth decoded from
// hex and P is pwd decoded from hex when pwd_md5 (it is then already the
// password's digest), else the MD5 of pwd. Hex decoding counts a non-hex
// digit as 0; a text of odd length is not decoded and is used as it is.
std::string connect_challenge_answer(const std::string& auth, const std::string& pwd, bool pwd_md5);

}  // namespace lumvar_qml
