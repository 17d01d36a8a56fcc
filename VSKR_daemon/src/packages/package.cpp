#include "daemon/package.h"

#include "base/config/config_store.h"
#include "base/json/json_text.h"
#include "base/log/errlog.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "daemon/file_read.h"
#include "daemon/line_error.h"
#include "flags/item.h"
#include "common/plugin-host/plugin_keys.h"
#include "vexa-ssl/json_verify.h"

namespace daemon_impl {
namespace {

const flag::item g_filter_options("2019-12-03 LIB-999 filter unknown options", false);

const vexa::errlog g_daemon_log("daemon");
const vexa::errlog g_installer_log("installer");

// The Base64 text decoded; false when it is not Base64.
bool decoded(std::string text, std::string& bytes) {
  try {
    xstd::decode_base64(text, xstd::base64_encoding);
  } catch (const vexa::exception&) {
    return false;
  }
  bytes = std::move(text);
  return true;
}

}  // namespace

quorjson::element read_package(const std::string& path) {
  g_daemon_log.log_fmt_s("reading package %1% ...", path);
  std::string text;
  struct stat status {};
  if (!read_regular_file(path, k_max_package_file, true, text, status))
    throw line_error("daemon file missing or too big", 86);
  return parse_package(text);
}

quorjson::element parse_package(const std::string& text) {
  g_daemon_log.log_fmt("parsing ...");
  quorjson::element document;
  try {
    quorjson::parse(document, text);
  } catch (const vexa::exception&) {
    throw line_error("invalid daemon package", 93);
  }
  g_daemon_log.log_fmt("checking ...");
  const quorjson::element* files = document.c_get("files");
  if (!files || !files->c_array() || files->c_array()->empty()) throw line_error("files are missing", 101);
  const quorjson::element* commands = document.c_get("commands");
  if (!commands || !commands->c_object() || commands->c_object()->empty())
    throw line_error("commands are missing", 105);
  const quorjson::element* signature = document.c_get("signature");
  if (!signature || !signature->c_string() || signature->c_string()->empty())
    throw line_error("signature is missing", 110);
  return document;
}

std::string package_id(const quorjson::element& document) {
  const quorjson::element* field = document.c_get("signature");
  const std::string signature = field ? field->to_stdstring() : std::string();
  if (signature.empty()) throw line_error("package signature is missing", 67);
  std::string bytes;
  if (!decoded(signature, bytes)) throw line_error("package signature is invalid ", 73);
  xstd::md5 digest;
  digest.update(bytes.data(), bytes.size());
  return xstd::hexcode(digest.finish());
}

void verify::verify_file(const std::string& content, const std::string& hash) const {
  std::string expected;
  if (!decoded(hash, expected)) {
    g_installer_log.log_fmt("content signature is not base64");
    throw line_error("file signature is invalid - not base64", 38);
  }
  xstd::sha512 digest;
  digest.update(content.data(), content.size());
  if (digest.finish() != expected) {
    g_installer_log.log_fmt("invalid content signature");
    throw line_error("file signature is invalid", 45);
  }
}

void verify::verify_package(const quorjson::element& document) const {
  bool development = false;
  const quorjson::element* asked = document.c_get("signature_key");
  if (asked && asked->to_stdstring() == "development" &&
      xstd::get_config_string_ex(xstd::storage_machine, "launch\\daemon_service", nullptr) == "development") {
    g_installer_log.log_fmt("using development signature");
    development = true;
  }
  if (!quorjson::json_verify(document, quor_lumvar::plugin_key(development))) {
    g_installer_log.log_fmt("invalid json signature");
    throw vexa::exception("Package signature is invalid.");
  }
}

const verify& verify::get() {
  static const verify* const instance = new verify;
  return *instance;
}

bool parse_command_spec(const quorjson::element& value, command_spec& out) {
  const quorjson::element* binary = value.c_get("binary");
  out.binary = binary ? binary->to_stdstring() : std::string();
  if (out.binary.empty()) return false;
  if (const quorjson::element* args = value.c_get("args"); args && args->c_array()) {
    out.args.clear();
    for (const quorjson::element& item : *args->c_array())
      if (const std::string* text = item.c_string()) out.args.push_back(*text);
  }
  if (const quorjson::element* options = value.c_get("options"); options && options->c_object()) {
    out.options.clear();
    for (const auto& [name, item] : *options->c_object())
      if (const std::string* text = item.c_string()) out.options[name] = *text;
  }
  if (g_filter_options.enabled()) {
    if (const quorjson::element* allowed = value.c_get("options_allow")) {
      out.allowed.emplace();
      if (const quorjson::element::array_type* items = allowed->c_array())
        for (const quorjson::element& item : *items)
          if (const std::string* text = item.c_string()) out.allowed->insert(*text);
    }
  }
  return true;
}

}  // namespace daemon_impl
