#pragma once

#include <string>

// Generic secrets in the user's keyring, reached over the Secret Service
// (D-Bus) through libsecret. An item is known by two attributes only,
// "service" and "account"; lookups match those whatever schema name the item
// was stored with, so items that other tools stored are found too. Values
// are carried byte for byte. Nothing here ever writes a secret to a file of
// its own or keeps it beyond the call.
//
// Every call is synchronous and may run on any thread. None throws: each
// reports its outcome in a secret_status.

namespace platform {

struct secret_status {
  // The call did what was asked (an item was found, stored or deleted).
  bool ok = false;
  // Why not, as the keyring service or this module words it (at most 1023
  // bytes, cut at a UTF-8 character boundary); empty when ok.
  std::string message;
};

// Finds the item of service and account. With data given its secret is read
// into data (cleared first); without, the secret is not loaded. Not ok when
// no item matches or the service fails.
secret_status find_secret(const std::string& service, const std::string& account, std::string* data);

// Replaces the secret of the item of service and account, leaving its other
// attributes and its label alone, or adds a new item to the default
// collection when none matches.
secret_status store_secret(const std::string& service, const std::string& account, const std::string& data);

// Deletes the item of service and account; not ok when none matches.
secret_status delete_secret(const std::string& service, const std::string& account);

}  // namespace platform
