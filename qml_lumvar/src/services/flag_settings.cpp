/*
 * Lists the program's flags for a settings page, keeps edits in memory and stores them once the
 * user agrees. schema() has to run first, because it fills the entries that get, set and has look
 * up. An edit changes only the pending values beside a flag's resolved record, so get reports the
 * edit while schema goes on listing the resolved state. save_changed asks the question through the
 * root state, and answered, running when the reply arrives, writes the changed entries to the
 * storage.
 */
#include "qml_lumvar/services/flag_settings.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "base/crash/crash.h"
#include "base/tasks/executor.h"
#include "base/tasks/fut.h"
#include "base/tasks/json_tasks.h"
#include "base/tasks/task.h"
#include "common/plugin-host/plugin_host.h"
#include "flags/elevated_storage.h"
#include "flags/resolver.h"

namespace lumvar {
namespace {

constexpr const char* k_question =
    "Do you want to save changed flags now?<br/><br/>Note: please restart the application after changes have been "
    "saved.";
constexpr const char* k_untagged = "Resolved";

class save_flags_impl final : public save_flags {
public:
  // One flag's pending state beside its resolved record; handed to the
  // storage as the value to store, of which only is_default and enabled
  // count.
  class setting_item final : public flag::item_api {
  public:
    setting_item(flag::item_api* record, bool value, bool at_default)
        : record_(record), value_(value), at_default_(at_default) {}

    int version() const override { return 2; }
    bool enabled() const override { return value_; }
    bool is_default() const override { return at_default_; }
    // Marks the entry as changed even when the new values equal the old ones, so switching a flag
    // on and off again still leads to the question.
    void set(bool reset, bool value) override {
      changed_ = true;
      at_default_ = reset;
      value_ = value;
    }
    const char* tag() const override { return nullptr; }
    int32_t in_binary() const override { return 0; }
    bool in_script() const override { return false; }
    bool default_value() const override { return record_->default_value(); }

    flag::item_api* record() const { return record_; }
    bool changed() const { return changed_; }
    void clear_changed() { changed_ = false; }

  private:
    flag::item_api* const record_;
    bool value_;
    bool at_default_;
    bool changed_ = false;
  };

  explicit save_flags_impl(save_flags_services services) : services_(std::move(services)) {}

  quorjson::element schema() override {
    flag::init_item_api* resolver = services_.resolver();
    // take_item runs for each flag the resolver knows. Without a resolver the list holds just the
    // entries taken earlier, or none.
    if (resolver) resolver->for_each_item(this, &save_flags_impl::take_item);
    // The set sorts the statuses and drops repeats, and the loops below then group the flags by
    // status. With a and c tagged "Beta" and b untagged, the order is a, c, b, since "Beta" sorts
    // before "Resolved".
    std::set<std::string> statuses;
    for (const auto& [description, entry] : entries_) statuses.insert(status_of(entry));
    quorjson::element list;
    // Made an array at once, so that a list without flags is an empty array and not null.
    quorjson::element::array_type& items = list.make_array();
    for (const std::string& status : statuses) {
      for (const auto& [description, entry] : entries_) {
        if (status_of(entry) == status) items.push_back(schema_item(description, status, *entry.record()));
      }
    }
    return list;
  }

  void get(const std::string& description, bool& at_default, bool& value) override {
    const setting_item& entry = listed(description);
    at_default = entry.is_default();
    // An entry at its default reports the record's default value and ignores the value passed
    // along with the reset: after set(description, true, true) on a flag whose default is false,
    // this gives false.
    value = at_default ? entry.default_value() : entry.enabled();
  }

  void set(const std::string& description, bool at_default, bool value) override {
    listed(description).set(at_default, value);
  }

  // Returns as soon as the question is sent; nothing is stored before the reply. Edits made while
  // the question is open are stored with it, because answered looks at the entries anew.
  void save_changed() override {
    bool any_changed = false;
    for (const auto& [description, entry] : entries_) any_changed = any_changed || entry.changed();
    if (!any_changed) return;
    quorjson::element question;
    question["text"].make_string() = k_question;
    question["buttons"].make_string() = "ok|cancel";
    const vexa::fut<quorjson::element> answer = services_.root().call("message.async", question);
    const vexa::executor now = vexa::executor::immediate();
    using answer_task = vexa::pcallmtask1<void, vexa::refc_obj<save_flags_impl>, decltype(&save_flags_impl::answered),
                                          vexa::fut<vexa::svar2<quorjson::element>>>;
    (new answer_task(now, vexa::refc_obj<save_flags_impl>(this), &save_flags_impl::answered,
                     vexa::pcatchtask_element_start(now, answer)))
        ->start();
  }

  bool has(const std::string& description) const override { return entries_.count(description) != 0; }

private:
  static void take_item(void* context, const char* description, flag::item_api* record) {
    auto* self = static_cast<save_flags_impl*>(context);
    // try_emplace leaves a known entry alone, so calling schema again adds new flags without
    // losing pending edits. Of two flags with the same description the first one counts.
    self->entries_.try_emplace(description, record, record->enabled(), record->is_default());
  }

  static std::string status_of(const setting_item& entry) {
    const char* tag = entry.record()->tag();
    return tag ? tag : k_untagged;
  }

  static quorjson::element schema_item(const std::string& description, const std::string& status,
                                       flag::item_api& record) {
    quorjson::element item;
    item["default"].make_string() = record.is_default() ? "true" : "false";
    item["value"].make_string() = record.enabled() ? "true" : "false";
    item["type"].make_string() = "boolean";
    item["tag"].make_string() = status;
    item["text"].make_string() = description;
    item["path"].make_string() = description;
    item["connect_option"].make_number() = 0;
    item["readonly"].make_number() = 0;
    item["class"].make_string() = "setting";
    return item;
  }

  // Callers hand only descriptions that schema listed; anything else is a
  // fault of the program, not of its input.
  setting_item& listed(const std::string& description) {
    const auto found = entries_.find(description);
    if (found == entries_.end()) vexa::drop_dead();
    return found->second;
  }

  void answered(const vexa::svar2<quorjson::element>& outcome) {
    // Tag 1 is a value. A failed question or any action other than "ok" leaves the changed marks
    // in place, so the next save_changed asks again.
    if (outcome.tag() != 1) return;
    std::map<std::string, std::string> answer;
    if (!quorjson::element_to_string_map(&outcome.value(), answer) || answer["action"] != "ok") return;
    // Created at the first confirmed save and kept for later ones.
    if (!storage_) storage_.reset(services_.create_storage());
    bool any_set = false;
    for (auto& [description, entry] : entries_) {
      if (!entry.changed()) continue;
      entry.clear_changed();
      // The storage gets the address of the entry inside the map; map nodes do not move, so it
      // still holds when save runs below.
      storage_->set(description, &entry);
      any_set = true;
    }
    // When two questions were open for the same edits, the second "ok" finds no marks left and
    // saves nothing.
    if (!any_set) return;
    try {
      storage_->save(nullptr);
    } catch (const vexa::exception&) {
      // Refused at the administrator prompt or failed: silent, and the
      // changes are not offered again.
    }
  }

  const save_flags_services services_;
  std::map<std::string, setting_item> entries_;
  std::unique_ptr<flag::item_storage_ex_api> storage_;
};

// Fills in just the services the caller left empty. The lambdas fetch the resolver, root state and
// storage when called, not here.
save_flags_services with_process_defaults(save_flags_services services) {
  if (!services.resolver) services.resolver = [] { return vexa_flag_init_system(); };
  if (!services.root) services.root = [] { return plugin_abi::state_ref(plugin::get_root_state()); };
  if (!services.create_storage) services.create_storage = [] { return flag::create_elevate(); };
  return services;
}

}  // namespace

vexa::refc_obj<save_flags> create_save_flags(save_flags_services services) {
  return vexa::refc_obj<save_flags>(new save_flags_impl(with_process_defaults(std::move(services))));
}

vexa::refc_obj<save_flags> get_save_flags() {
  // One object for the whole process, so pending edits are shared by everyone who asks for it.
  static const vexa::refc_obj<save_flags> holder = create_save_flags({});
  return holder;
}

}  // namespace lumvar
