#include "flags/item.h"

namespace flag {

item::item(const char* description, bool default_value) : description_(description), default_(default_value) {
  item** head = first();
  next_ = *head;
  *head = this;
}

init_item_api* (*item::g_starter)() = nullptr;
void (*item::g_bind)(item_api*, item*) = nullptr;

bool item::enabled_unresolved() const {
  init_item_api* api = g_starter ? g_starter() : nullptr;
  item_api* record = api ? api->find(description_) : nullptr;
  return record ? record->enabled() : default_;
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
    item_api* record = api->declare_in_binary(it->description_, it->default_);
    it->resolved_.store(record, std::memory_order_release);
    if (record && g_bind) g_bind(record, it);
  }
}

}  // namespace flag
