#pragma once

#include "flags/item.h"

namespace vexa_testing {

// Switches one fix flag of the test program on or off for its life, then
// puts back what was stored before.
//
// The first switch starts the program's flag system with the product flag
// table over an in-memory storage, so that tests never write the stored
// flags of the machine; a flag system that is already running is used as it
// is.
class flag_switch {
public:
  // description is the flag's full description, as its item declares it;
  // a flag that no item of the program declares fails the test and nothing
  // is switched. A removed flag stays on and fails the test when switched
  // off.
  flag_switch(const char* description, bool on);
  ~flag_switch();
  flag_switch(const flag_switch&) = delete;
  flag_switch& operator=(const flag_switch&) = delete;

private:
  flag::item_api* record_;
  bool was_default_ = true;
  bool was_on_ = false;
};

}  // namespace vexa_testing
