#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/host/api_table.h"
#include "common/plugin-host/plugin_abi.h"

// A host for loading plug-in bundles in tests: it notes what a bundle asks
// of it, and swaps the module's host for the length of a load.

namespace bundle_host {

// The host interface as a bundle sees it, noting what the bundle asks of
// it in order (from any thread: a bundle's pool work asks too); every slot answers as the real host does, except that the
// service table can be one older than any bundle's runtime accepts. A
// bundle keeps its host for good, so these are never freed.
class recording_host final : public plugin_abi::init_ifc {
public:
  // A host started without a service table (a test's own) stays without one.
  explicit recording_host(bool old_table)
      : real_(plugin_abi::g_init_ifc), has_table_(real_->base_api() != nullptr),
        table_(has_table_ ? *real_->base_api() : vexa::init::api_table{}) {
    if (old_table) table_.version = 15;
  }
  int32_t version() override { return reported_version > 0 ? reported_version : real_->version(); }
  const vexa::init::api_table* base_api() override {
    note("base_api");
    return has_table_ ? &table_ : nullptr;
  }
  int32_t reserved_2() override { return real_->reserved_2(); }
  int32_t translate(const char* context, const char* text, void* ignored, plugin_abi::result_out out) override {
    return real_->translate(context, text, ignored, out);
  }
  int32_t reserved_4() override { return real_->reserved_4(); }
  plugin_abi::state_ifc* root_state() override {
    note("root_state");
    return real_->root_state();
  }
  int32_t reserved_6() override { return real_->reserved_6(); }
  int32_t translate_replace(const char* context, const char* text,
                            const xapi_in<std::map<std::string, std::string>>* replacements_t, const void* replacements,
                            void* ignored, plugin_abi::result_out out) override {
    return real_->translate_replace(context, text, replacements_t, replacements, ignored, out);
  }
  int32_t register_plugin(const char* name, plugin_abi::session_plugin_factory factory,
                          plugin_abi::plugin_info_function info) override {
    note(std::string("register_plugin ") + name);
    registered_factory = factory;
    return real_->register_plugin(name, factory, info);
  }
  int32_t callback_manage(const xapi_in<std::string>* name_t, const void* name, plugin_abi::callback_ifc* callback,
                          bool add) override {
    return real_->callback_manage(name_t, name, callback, add);
  }
  int32_t callback_invoke(const xapi_in<std::string>* name_t, const void* name, void* data) override {
    return real_->callback_invoke(name_t, name, data);
  }
  void register_counter(const char* name, const std::atomic<int32_t>* counter) override {
    note(std::string("register_counter ") + name);
    real_->register_counter(name, counter);
  }
  vexa_abi::image_frame_ifc* frame_alloc(const xapi_in<std::string>* name_t, const void* name, const int32_t* size,
                                         void* options) override {
    return real_->frame_alloc(name_t, name, size, options);
  }
  flag::init_item_api* flag_api() override {
    note("flag_api");
    return real_->flag_api();
  }
  int32_t reserved_14() override { return real_->reserved_14(); }
  void* query_api(const char* name) override {
    note(std::string("query_api ") + name);
    return real_->query_api(name);
  }

  // What was asked so far, in order.
  std::vector<std::string> asked() const {
    const std::lock_guard<std::mutex> hold(asked_mutex_);
    return asked_;
  }
  // Above 0: the host version the bundle is told, in place of the real one.
  int32_t reported_version = 0;
  // The session factory of the last registration.
  plugin_abi::session_plugin_factory registered_factory = nullptr;

private:
  void note(std::string what) {
    const std::lock_guard<std::mutex> hold(asked_mutex_);
    asked_.push_back(std::move(what));
  }

  mutable std::mutex asked_mutex_;
  std::vector<std::string> asked_;
  plugin_abi::init_ifc* const real_;
  const bool has_table_;
  vexa::init::api_table table_;
};

// The module's host for the length of a test.
class host_swap {
public:
  explicit host_swap(plugin_abi::init_ifc* host) : saved_(plugin_abi::g_init_ifc) { plugin_abi::g_init_ifc = host; }
  ~host_swap() { plugin_abi::g_init_ifc = saved_; }
  host_swap(const host_swap&) = delete;
  host_swap& operator=(const host_swap&) = delete;

private:
  plugin_abi::init_ifc* saved_;
};

}  // namespace bundle_host
