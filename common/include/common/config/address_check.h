#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/core/refc.h"
#include "vexa-rpt/session-mux/address_checker.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace quor_lumvar {

// Rechecks, for an instant app, the addresses that the grid settings hold
// for each product ("<product>::address", "<product>::ports") against the
// grid named in the configuration file. For every product whose stored
// address differs from the file's "connect" it connects through the file's
// address asking for that product's service, takes the service address the
// server announces, verifies a new one by connecting to it and stores it.
//
// A fingerprint of the file's section and of the stored main address and
// ports, kept as the grid setting "conf_check" when the check ends, keeps
// it from running again until one of them changes. Every failure ends the
// whole check after its log line; nothing is retried.
//
// The object lives while the address checker holds it; each connection
// result arrives on the checker's executor, one at a time, and only the
// result starts the next connection.
class address_check final : public vexa::i_address_checker {
public:
  // Starts the check for the grid configuration grid_conf from the file's
  // section after its ports were normalised, and returns at once: false,
  // and nothing is done, when the fingerprint is the stored one.
  static bool start(const std::map<std::string, std::string>& section, const std::string& grid_conf);

  // 32 lowercase hex digits: the MD5 digest of a packet holding the
  // section's pairs in key order and their count, the grid configuration
  // name and the grid's stored "Quor Lumvar::address" and
  // "Quor Lumvar::ports".
  static std::string fingerprint(const std::map<std::string, std::string>& section, const std::string& grid_conf,
                                 const vexa::connection_def& grid);

  ~address_check() override;

  void get_options(std::map<std::string, std::string>& options) override;
  void check_result(autotransport* handle) override;

private:
  address_check(const std::map<std::string, std::string>& section, const std::string& grid_conf);

  // Starts the connection for the next product that needs one, or lets
  // the chain end.
  void next_product();
  void update(const std::string& service, const std::string& address, const std::string& ports);

  std::unique_ptr<vexa::connection_def> grid_;
  std::string grid_conf_;
  std::map<std::string, std::string> section_;
  std::map<std::string, std::string> options_;
  int32_t product_index_ = 0;
  bool need_check_ = false;
  bool verifying_ = false;
  std::string verify_address_;
  std::string verify_ports_;
};

}  // namespace quor_lumvar
