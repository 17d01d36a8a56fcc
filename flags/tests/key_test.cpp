#include "flags/key.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(desc_to_key, turns_descriptions_into_storage_keys) {
  struct Case {
    std::string description;
    std::string key;
  };
  const Case cases[] = {
      {"2017-03-16 LIB-746 automatic key upgrade", "2017_03_16_lib_746_automatic_key_upgrade"},
      {"2018-09-17 LIB-935 store FD_CLOSE event", "2018_09_17_lib_935_store_fd_close_event"},
      {"--A--", "a"},
      {"", ""},
      {"---", ""},
      {" leading and trailing. ", "leading_and_trailing"},
      {"a  ..//b", "a_b"},
      {"Zz09", "zz09"},
      {"caf\xc3\xa9 au lait", "caf_au_lait"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"[@`{]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(flag::impl::desc_to_key(c.description), c.key);
  }
}

}  // namespace
