#include <cstdlib>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugins.h"
#include "common/session/session.h"

namespace quor_lumvar {

namespace {

constexpr char k_connection_broken[] = "Connection broken";

std::string value_of(const plugin_def& definition, const char* key) {
  const auto found = definition.m_def.find(key);
  return found == definition.m_def.end() ? std::string() : found->second;
}

}  // namespace

void downloader::start_download(const vexa::refc_obj<plugin_def>& definition) {
  const std::string ticket = value_of(*definition.get(), "download_ticket");
  const int64_t size = std::atoll(value_of(*definition.get(), "size").c_str());
  const std::string full_name = definition->get_full_name();
  vexa::object<vexa::SRDownloader> relay;
  bool restarted = false;
  {
    const vexa::rec_lock hold(owner_->m_lock);
    relay = owner_->m_downloader;
    restarted = running_.count(ticket) != 0;
  }
  // A download of the same ticket still running ends (cancelled) before the
  // new one is counted, so its end cannot take the new one with it.
  if (restarted && relay) relay->cancel(ticket);
  int64_t skip = 0;
  {
    const vexa::rec_lock hold(owner_->m_lock);
    netbuf kept;
    const auto found = partial_.find(full_name);
    if (found != partial_.end()) {
      kept = std::move(found->second);
      partial_.erase(found);
    }
    definition->m_download = std::move(kept);
    skip = static_cast<int64_t>(definition->m_download.size());
    // Counted before the relay is asked: its first packets may arrive on
    // the network thread before the request returns here, and a packet for
    // a download not yet counted would be lost from the middle of the file.
    running_[ticket] = running{next_number_++, definition, size, skip};
    total_size_ += size;
    total_received_ += skip;
  }
  const vexa::errlog log("downloader");
  log.log(vexa::fmt("downloading plugin %1% (skip:%2%)").add(full_name).add(std::to_string(skip)).str());
  try {
    if (!relay) throw vexa::exception::function("start_download");
    relay->download(ticket, static_cast<uint64_t>(size), static_cast<uint64_t>(skip));
  } catch (...) {
    // A kept part the relay refuses (larger than the package) is dropped,
    // so the next attempt starts at 0; one that could not be asked for,
    // for example on a channel that went away meanwhile, stays for it.
    const vexa::rec_lock hold(owner_->m_lock);
    const auto found = running_.find(ticket);
    if (found != running_.end() && found->second.definition.raw() == definition.raw()) {
      total_size_ -= found->second.size;
      total_received_ -= found->second.received;
      running_.erase(found);
    }
    if (skip <= size) partial_[full_name] = std::move(definition->m_download);
    definition->m_download = netbuf();
    throw;
  }
  notify(ticket, true);
}

void downloader::notify(const std::string& ticket, bool full) {
  std::map<std::string, std::string> one;
  std::map<std::string, std::string> all;
  int32_t number = 0;
  {
    const vexa::rec_lock hold(owner_->m_lock);
    const auto found = running_.find(ticket);
    if (found != running_.end()) {
      number = found->second.number;
      one["current"] = std::to_string(found->second.received);
      if (full) {
        one["total"] = std::to_string(found->second.size);
        one["full_name"] = found->second.definition->get_full_name();
        one["name"] = value_of(*found->second.definition.get(), "name");
      }
    }
    all["current"] = std::to_string(total_received_);
    if (full) all["total"] = std::to_string(total_size_);
  }
  if (!owner_->m_config) return;
  if (number != 0) owner_->m_config->set_map("plugins_dl." + std::to_string(number), one);
  owner_->m_config->set_map("plugins_dl.all", all);
}

void downloader::remove_download(const std::string& ticket) {
  int32_t number = 0;
  vexa::object<vexa::SRDownloader> relay;
  {
    const vexa::rec_lock hold(owner_->m_lock);
    const auto found = running_.find(ticket);
    if (found != running_.end()) {
      total_size_ -= found->second.size;
      total_received_ -= found->second.received;
      number = found->second.number;
      running_.erase(found);
    }
    relay = owner_->m_downloader;
  }
  if (relay) {
    try {
      relay->cancel(ticket);
    } catch (...) {
      // A channel that is gone has nothing left to cancel.
    }
  }
  if (owner_->m_config && number != 0) owner_->m_config->erase_value("plugins_dl." + std::to_string(number));
  notify(ticket, false);
}

void downloader::download_packet(const std::string& ticket, const netbuf& data) {
  const vexa::errlog log("downloader");
  log.log_fmt_i("got %1%", static_cast<int>(data.size()));
  {
    const vexa::rec_lock hold(owner_->m_lock);
    const auto found = running_.find(ticket);
    if (found == running_.end()) return;
    found->second.definition->m_download.append(data);
    found->second.received += static_cast<int64_t>(data.size());
    total_received_ += static_cast<int64_t>(data.size());
    owner_->m_plugins.plugins_prepare_download(found->second.definition);
  }
  notify(ticket, false);
}

vexa::refc_obj<plugin_def> downloader::end_download(const std::string& ticket, int32_t result) {
  const auto found = running_.find(ticket);
  if (found == running_.end()) return {};
  found->second.definition->m_download_result = result;
  return found->second.definition;
}

void downloader::download_error(const std::string& ticket, const std::string& message) {
  {
    const vexa::rec_lock hold(owner_->m_lock);
    const vexa::refc_obj<plugin_def> definition = end_download(ticket, plugin_def::download_failed);
    if (!definition) return;
    const std::string full_name = definition->get_full_name();
    if (message == k_connection_broken) {
      partial_[full_name] = std::move(definition->m_download);
      definition->m_download = netbuf();
    } else {
      partial_.erase(full_name);
    }
    definition->m_download_error = message;
    owner_->m_plugins.plugins_prepare_download(definition);
  }
  remove_download(ticket);
}

void downloader::download_cancelled(const std::string& ticket) {
  {
    const vexa::rec_lock hold(owner_->m_lock);
    const vexa::refc_obj<plugin_def> definition = end_download(ticket, plugin_def::download_cancelled);
    if (!definition) return;
    owner_->m_plugins.plugins_prepare_download(definition);
  }
  remove_download(ticket);
}

void downloader::download_complete(const std::string& ticket) {
  {
    const vexa::rec_lock hold(owner_->m_lock);
    const vexa::refc_obj<plugin_def> definition = end_download(ticket, plugin_def::download_complete);
    if (!definition) return;
    owner_->m_plugins.plugins_prepare_download(definition);
  }
  remove_download(ticket);
}

}  // namespace quor_lumvar
