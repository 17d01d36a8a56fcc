#include "testing/flag_switch.h"

#include <gtest/gtest.h>

#include "flags/product_table.h"
#include "flags/resolver.h"
#include "flags/storage.h"

namespace vexa_testing {
namespace {

flag::init_item_api* flag_system_in_memory() {
  static flag::init_item_api* const api = [] {
    if (!vexa_flag_init_api) {
      flag::init_item_api_v1* in_memory = flag::create_api(flag::create_cgi());
      product_flags::init_flags(in_memory);
      vexa_flag_init_api = in_memory;
    }
    return vexa_flag_init_system();
  }();
  return api;
}

}  // namespace

flag_switch::flag_switch(const char* description, bool on) : record_(flag_system_in_memory()->find(description)) {
  if (!record_) {
    ADD_FAILURE() << "no fix flag of the program is declared as \"" << description << "\"";
    return;
  }
  was_default_ = record_->is_default();
  was_on_ = record_->enabled();
  record_->set(false, on);
  if (record_->enabled() != on) ADD_FAILURE() << "\"" << description << "\" is removed and stays on";
}

flag_switch::~flag_switch() {
  if (record_) record_->set(was_default_, was_on_);
}

}  // namespace vexa_testing
