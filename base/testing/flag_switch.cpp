#include "testing/flag_switch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "flags/item.h"

namespace vexa_testing {
namespace {

// Resolves every fix flag of the program to a record of its own, so that a
// test can switch a flag for its duration.
class flag_switches final : public flag::init_item_api {
public:
  static flag_switches& instance() {
    static flag_switches* const switches = [] {
      auto* s = new flag_switches;
      flag::item::init_each_once(s);
      return s;
    }();
    return *switches;
  }

  flag::item_api* declare_in_binary(const char* description, bool default_value) override {
    record& r = records_[description];
    r.value = default_value;
    return &r;
  }
  // The value of a declared flag; null, failing the test, for a description
  // that no item of the program declares.
  bool* value_of(const std::string& description) {
    const auto it = records_.find(description);
    if (it == records_.end()) {
      ADD_FAILURE() << "no fix flag is declared as " << description;
      return nullptr;
    }
    return &it->second.value;
  }

  flag::item_api* find(const char*) override { return nullptr; }
  flag::item_api* declare(bool, const char*, const char*, bool) override { return nullptr; }
  flag::item_api* declare_in_script(bool, const char*, bool) override { return nullptr; }
  void for_each_item(void*, flag::item_callback) override {}
  void store(const char*, flag::item_api*) override {}
  flag::item_api* declare_removed(const char*) override { return nullptr; }
  void for_each_removed(void*, flag::item_callback) override {}
  void for_each_problem(void*, flag::problem_callback) override {}

private:
  struct record final : flag::item_api {
    bool value = false;
    int version() const override { return 1; }
    bool enabled() const override { return value; }
    bool is_default() const override { return false; }
    void set(bool, bool v) override { value = v; }
    const char* tag() const override { return nullptr; }
    int32_t in_binary() const override { return 1; }
    bool in_script() const override { return false; }
    bool default_value() const override { return false; }
  };
  std::map<std::string, record> records_;
};

}  // namespace

flag_switch::flag_switch(const char* description, bool on) : value_(flag_switches::instance().value_of(description)) {
  if (value_) {
    previous_ = *value_;
    *value_ = on;
  }
}

flag_switch::~flag_switch() {
  if (value_) *value_ = previous_;
}

}  // namespace vexa_testing
