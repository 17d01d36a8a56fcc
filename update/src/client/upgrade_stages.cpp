#include <set>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/system/platform.h"
#include "base/system/sysquery.h"
#include "base/text/hash.h"
#include "base/text/url.h"
#include "base/translation/tr_engine.h"
#include "common/plugin-host/plugin_keys.h"
#include "update/cache/signed_parts.h"
#include "update/client/signed_package.h"
#include "upgrade_impl.h"
#include "upgrade_log.h"
#include "vexa-ssl/verify_rsa.h"

namespace vexa {
namespace {

std::string value_of(const download_map& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

// The list's "size" as a 32-bit number; 0 when missing or not a number.
int32_t announced_size(const download_map& entry) {
  const std::string text = value_of(entry, "size");
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (value < INT32_MIN || value > INT32_MAX) return 0;
    return static_cast<int32_t>(value);
  } catch (...) {
    return 0;
  }
}

// A plug-in file is stored under its name in the upgrade folder: a name
// that could leave that folder is no plug-in.
bool usable_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The cache's MD5 set as the server reads it: the count comes off first,
// then the digests in ascending order.
std::string encoded_md5_set(const std::set<std::string>& md5s) {
  netbuf packet;
  for (auto md5 = md5s.rbegin(); md5 != md5s.rend(); ++md5) vexa_packet<std::string>::push(packet, *md5);
  vexa_packet<unsigned long long>::push(packet, static_cast<unsigned long long>(md5s.size()));
  return packet.to_string();
}

}  // namespace

void upgrade_impl::send_program_request(download_map query) {
  report_status(3, "");
  programsList::start_boot_query(query, client_->web_language(), client_->web_country());
  const std::string folder = client_->cache_folder();
  try {
    construct_signed_parts::prepare_cache(folder, 70);
  } catch (...) {
  }
  if (query.count("my_md5")) {
    construct_signed_parts::set_signed_format_query(query);
    std::set<std::string> md5s;
    try {
      construct_signed_parts::get_my_md5(folder, md5s);
    } catch (...) {
      stop("cannot get_my_md5");
      return;
    }
    query["my_md5"] = encoded_md5_set(md5s);
    signed_ = true;
  }
  query["platform"] = platform();
  const std::string version = os_version();
  if (!version.empty()) query["os_version"] = version;
  upgrade_log().log(upgrade_line("query: %1%", {cgi_get_param(query, urlencode_strict)}));
  waiting_ = waiting::program;
  const netbuf request =
      programsList::start_boot(client_->agent(), target_, query, programs_channel_, nullptr, nullptr, false);
  if (!send(programs_list_channel_, request)) stop("cannot send programs");
}

bool upgrade_impl::append_capped(netbuf& held, const netbuf& bytes, uint64_t cap, const char* reason) {
  if (static_cast<uint64_t>(held.size()) + static_cast<uint64_t>(bytes.size()) > cap) {
    stop(reason);
    return false;
  }
  held.append(bytes);
  return true;
}

// Program events, on the connection's thread.

void upgrade_impl::boot_none() {
  program_log().log("no upgrade available");
  stage_translations();
}

void upgrade_impl::error(const std::string&, const std::string& message) {
  program_log().log(upgrade_line("error downloading program %1%", {message}));
  stage_translations();
}

void upgrade_impl::cancelled(const std::string&) { stage_translations(); }

void upgrade_impl::start(const std::string& id, const std::string&, uint64_t total_size, const std::string&,
                         uint64_t) {
  report_status(2, id);
  if (total_size > k_max_program_size) {
    stop("invalid program size");
    return;
  }
  program_expected_ = total_size;
  program_.clear();
  report_progress(0, program_expected_, 0);
}

void upgrade_impl::data(const std::string&, const netbuf& bytes) {
  if (!append_capped(program_, bytes, k_max_program_size, "invalid program size")) return;
  report_progress(0, program_expected_, static_cast<uint64_t>(program_.size()));
}

void upgrade_impl::done(const std::string&) {
  waiting_ = waiting::nothing;
  post([this] { program_done(); });
}

void upgrade_impl::list(const download_maps&) {}

void upgrade_impl::translations(const netbuf& package) {
  waiting_ = waiting::nothing;
  post([this, package] { stage_plugins(package); });
}

// Program verification, on the executor.

bool upgrade_impl::read_program(netbuf& program) {
  construct_signed_parts parts;
  std::string signature;
  read_signed_package(program_, parts, signature);
  upgrade_log().log("ok, updating cache & checking signature");
  // Only a digest that the makers signed with the release key, as they
  // sign their files, vouches for the whole; nothing unvouched reaches
  // the cache.
  const std::string& key = quor_lumvar::plugin_key(false);
  if (parts.signature_type != 1 ||
      !verify_rsa(reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()),
                  reinterpret_cast<const unsigned char*>(signature.data()), static_cast<int>(signature.size()),
                  reinterpret_cast<const unsigned char*>(parts.digest.data()),
                  static_cast<int>(parts.digest.size()))) {
    upgrade_log().log("failed");
    return false;
  }
  if (parts.save(client_->cache_folder(), program) != 0) {
    upgrade_log().log("failed");
    return false;
  }
  upgrade_log().log("program download ok");
  return true;
}

void upgrade_impl::program_done() {
  program_log().log(upgrade_line("unpacking signed package, bytes: %1%", {std::to_string(program_.size())}));
  report_status(4, "");
  netbuf program;
  bool have = false;
  if (signed_) {
    try {
      have = read_program(program);
    } catch (...) {
      have = false;
    }
  }
  program_.clear();
  if (have && !client_->program_data(program)) {
    stop("nothing else to do");
    return;
  }
  upgrade_log().log("done stage program");
  stage_translations();
}

// Translations.

void upgrade_impl::stage_translations() {
  if (translations_channel_ < 0) {
    stop("cannot query translation");
    return;
  }
  upgrade_log().log("starting stage translations");
  const download_map query = client_->translations_query();
  if (query.empty()) {
    stage_plugins(netbuf());
    return;
  }
  report_status(5, "");
  waiting_ = waiting::translations;
  const uint64_t id = static_cast<uint64_t>(next_id_.fetch_add(1));
  const netbuf request = vexa::translations::download(id, value_of(query, "module"), value_of(query, "program"),
                                                value_of(query, "plugin"), value_of(query, "tver"),
                                                value_of(query, "seq"));
  if (!send(translations_channel_, request)) stop("cannot send translation");
}

void upgrade_impl::translation_start(uint64_t id, uint64_t total_size) {
  if (total_size > k_max_translations_size) {
    stop("invalid translation size");
    return;
  }
  refc_obj<download_item> item(new download_item);
  item->expected = total_size;
  {
    const std::lock_guard<std::mutex> hold(items_mutex_);
    translation_items_[id] = item;
  }
  translations_expected_ = total_size;
  translations_received_ = 0;
  report_progress(1, total_size, 0);
}

void upgrade_impl::translation_data(uint64_t id, const netbuf& bytes) {
  refc_obj<download_item> item;
  {
    const std::lock_guard<std::mutex> hold(items_mutex_);
    const auto found = translation_items_.find(id);
    if (found != translation_items_.end()) item = found->second;
  }
  if (!item) {
    stop("invalid translation id");
    return;
  }
  if (!append_capped(item->data, bytes, k_max_translations_size, "invalid translation size")) return;
  translations_received_ += bytes.size();
  report_progress(1, translations_expected_, static_cast<uint64_t>(translations_received_.load()));
}

void upgrade_impl::translation_done(uint64_t id) {
  refc_obj<download_item> item;
  {
    const std::lock_guard<std::mutex> hold(items_mutex_);
    const auto found = translation_items_.find(id);
    if (found != translation_items_.end()) {
      item = found->second;
      translation_items_.erase(found);
    }
  }
  if (!item) {
    stop("invalid translation id");
    return;
  }
  if (static_cast<uint64_t>(item->data.size()) != item->expected) {
    stop("invalid translation size");
    return;
  }
  waiting_ = waiting::nothing;
  const netbuf package = item->data;
  post([this, package] { stage_plugins(package); });
}

void upgrade_impl::translation_error(uint64_t id, const std::string& message) {
  upgrade_log().log(upgrade_line("translation error: %1%", {message}));
  {
    const std::lock_guard<std::mutex> hold(items_mutex_);
    translation_items_.erase(id);
  }
  waiting_ = waiting::nothing;
  post([this] { stage_plugins(netbuf()); });
}

// Plug-ins.

void upgrade_impl::stage_plugins(const netbuf& package) {
  upgrade_log().log(upgrade_line("checking translations %1%", {std::to_string(package.size())}));
  if (!package.empty()) report_status(7, "");
  try {
    netbuf copy = package;
    tr_engine engine;
    vexa_packet<tr_engine>::pop(copy, engine);
    upgrade_log().log(upgrade_line("seems ok %1%", {engine.name}));
    client_->translations_data(package);
  } catch (...) {
  }
  if (plugins_list_channel_ < 0 || plugins2_channel_ < 0) {
    stop("cannot query plugins");
    return;
  }
  upgrade_log().log("starting stage plugins");
  report_status(6, "");
  const download_map query = client_->plugins_query();
  const std::string language = client_->web_language();
  const std::string country = client_->web_country();
  const netbuf request =
      plugins_list::list(value_of(query, "module"), value_of(query, "plugin_interface"), language, country);
  waiting_ = waiting::plugins;
  if (query.empty() || !send(plugins_list_channel_, request)) stop("cannot send plugins");
}

void upgrade_impl::list_reply(const download_maps& entries) {
  plugins_expected_ = 0;
  {
    const std::lock_guard<std::mutex> hold(items_mutex_);
    plugin_items_.clear();
    pending_plugins_.clear();
  }
  report_status(6, std::to_string(entries.size()));
  for (const download_map& entry : entries) {
    refc_obj<plugin_download> item(new plugin_download);
    item->entry = entry;
    item->file_name = value_of(entry, "file_name");
    item->uniq = value_of(entry, "uniq");
    if (!usable_file_name(item->file_name)) continue;
    const int32_t size = announced_size(entry);
    if (size < 0 || static_cast<uint64_t>(size) > k_max_plugin_size) {
      stop("invalid plugin size");
      return;
    }
    item->expected = static_cast<uint64_t>(size);
    const uint64_t id = static_cast<uint64_t>(next_id_.fetch_add(1));
    {
      const std::lock_guard<std::mutex> hold(items_mutex_);
      plugin_items_[id] = item;
      pending_plugins_.push_back(id);
    }
    plugins_expected_ += size;
  }
  post([this] { next_plugin(); });
}

refc_obj<upgrade_impl::plugin_download> upgrade_impl::plugin_item(uint64_t id) {
  const std::lock_guard<std::mutex> hold(items_mutex_);
  const auto found = plugin_items_.find(id);
  return found == plugin_items_.end() ? refc_obj<plugin_download>() : found->second;
}

void upgrade_impl::next_plugin() {
  uint64_t id = 0;
  refc_obj<plugin_download> item;
  {
    const std::lock_guard<std::mutex> hold(items_mutex_);
    if (!pending_plugins_.empty()) {
      id = pending_plugins_.back();
      pending_plugins_.pop_back();
      item = plugin_items_[id];
    }
  }
  if (!item) {
    stop("nothing else to do");
    return;
  }
  if (client_->plugin_installed(item->file_name)) {
    plugins_received_ += static_cast<int32_t>(item->expected);
    upgrade_log().log(upgrade_line("plugin %1% already installed", {item->file_name}));
    post([this] { next_plugin(); });
    return;
  }
  upgrade_log().log(upgrade_line("plugin %1% scheduled for download", {std::to_string(item->expected)}));
  if (!send(plugins2_channel_, plugins::download(id, item->uniq, 0))) stop("cannot send programs");
}

void upgrade_impl::pkt(uint64_t id, const netbuf& bytes) {
  const refc_obj<plugin_download> item = plugin_item(id);
  if (!item) {
    stop("unknown plugin");
    return;
  }
  if (!append_capped(item->data, bytes, k_max_plugin_size, "invalid plugin size")) return;
  plugins_received_ += bytes.size();
  report_progress(2, static_cast<uint64_t>(std::max(plugins_expected_.load(), 0)),
                  static_cast<uint64_t>(std::max(plugins_received_.load(), 0)));
}

void upgrade_impl::complete(uint64_t id) {
  const refc_obj<plugin_download> item = plugin_item(id);
  if (!item) {
    stop("unknown plugin");
    return;
  }
  post([this, item] { plugin_done(item); });
}

void upgrade_impl::error(uint64_t id, const std::string& message) {
  const refc_obj<plugin_download> item = plugin_item(id);
  if (!item) {
    stop("unknwon plugin");
    return;
  }
  upgrade_log().log(upgrade_line("error downloading %1%: %2%", {std::to_string(id), message}));
  plugins_received_ -= item->data.size();
  plugins_expected_ -= static_cast<int32_t>(item->expected);
  report_progress(2, static_cast<uint64_t>(std::max(plugins_expected_.load(), 0)),
                  static_cast<uint64_t>(std::max(plugins_received_.load(), 0)));
  post([this, item] { plugin_done(item); });
}

void upgrade_impl::plugin_done(const refc_obj<plugin_download>& item) {
  next_plugin();
  if (item->done) return;
  item->done = true;
  upgrade_log().log(upgrade_line("plugin %1% downloaded", {item->file_name}));
  if (static_cast<uint64_t>(item->data.size()) == item->expected)
    client_->plugin_data(item->file_name, item->data);
  else
    stop("invalid plugin size");
}

}  // namespace vexa
