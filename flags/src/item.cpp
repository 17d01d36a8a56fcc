#include "flags/item.h"

namespace flag {

item::item(const char* description, bool default_value) : description_(description), default_(default_value) {
  item** head = first();
  next_ = *head;
  *head = this;
}

bool item::enabled() const {
  return resolved_ ? resolved_->enabled() : default_;
}

item** item::first() {
  // Items are constructed by static initialisers of other files, so the head
  // must exist before any of them runs.
  static item* head = nullptr;
  return &head;
}

void item::init_each_once(init_item_api* api) {
  item** head = first();
  while (item* it = *head) {
    *head = it->next_;
    it->next_ = nullptr;
    it->resolved_ = api->declare_in_binary(it->description_, it->default_);
  }
}

}  // namespace flag
