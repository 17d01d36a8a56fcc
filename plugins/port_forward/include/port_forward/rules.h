#pragma once

#include <functional>
#include <string>

#include "base/json/json.h"

// Tunnel rules: the resolver that turns a request (a schema name or a
// URL) into a full rule from the built-in schemas and the settings, the
// hash that identifies a tunnel, the names rules are saved under for a
// computer and the list of rules a computer offers.

namespace quor_port_forward {

// The value of a setting of the state node a rule is resolved against
// ("port_forward.ssh_schema"); empty when it has none.
using setting_reader = std::function<std::string(const std::string& name)>;

// The full rule for request. Throws vexa::exception "url does not match
// schema parameters", "url does not match user parameters" or
// "unsupported schema"; keys of the request it does not know are dropped.
quorjson::element resolve_rule(const setting_reader& settings, const quorjson::element& request);

// The part of a rule that identifies the tunnel: {"url": ...} when it has
// a URL, else the rule without the keys that only say how it was asked for.
quorjson::element rule_hash_basis(const quorjson::element& rule);
// The lowercase MD5 hex of a basis.
std::string rule_hash(const quorjson::element& basis);
// The hash of rules saved before the basis existed: the whole rule.
std::string old_rule_hash(const quorjson::element& rule);

// The configuration store's folder of the saved rules (user location).
inline constexpr const char k_saved_rules_key[] = "Quor Lumvar\\port_forward";

// The name and content a rule is saved under for a computer.
struct saved_rule {
  std::string name;
  std::string content;
};
saved_rule saved_rule_for(const std::string& computer_id, const quorjson::element& rule);

// The entry name of the built-in rules and the prefix of a computer's
// saved ones.
std::string saved_rule_prefix(const std::string& computer_id);

// Entry name -> rule: the built-in RDP and SSH rules (when included) and
// the rules saved for the computer (none for an empty id). A saved rule
// that is no JSON is deleted from the store and left out. Store errors
// propagate.
quorjson::element list_rules(const std::string& computer_id, const setting_reader& settings, bool include_ssh,
                             bool include_rdp);

}  // namespace quor_port_forward
