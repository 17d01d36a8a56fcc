#pragma once

namespace vexa_testing {

// Turns one fix flag on or off for its life, then back to what it was.
//
// The program has no flag resolver yet, so the first switch resolves every
// fix flag of the test program through records of its own, each starting at
// its built-in default. Once the flag resolver exists, this stands aside for
// its in-memory flag storage.
class flag_switch {
public:
  // description is the flag's full description, as its item declares it;
  // any other text fails the test and switches nothing.
  flag_switch(const char* description, bool on);
  ~flag_switch();
  flag_switch(const flag_switch&) = delete;
  flag_switch& operator=(const flag_switch&) = delete;

private:
  bool* value_;
  bool previous_ = false;
};

}  // namespace vexa_testing
