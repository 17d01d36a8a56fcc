/*
 * Decodes the packed settings record and compares it as JSON with a golden file, after replacing
 * the build text, which no fixed file could match.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "desktop/settings_schema.h"
#include "plugin_outside.h"
#include "testing/support.h"

// The desktop plug-in's information record as the host receives it.

namespace {

TEST(settings_schema, is_3500_bytes_that_decode_from_the_end_into_the_golden_record) {
  int32_t size = 0;
  const char* bytes = desktop::settings_schema(&size);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(size, 3500);
  int32_t again = 0;
  EXPECT_EQ(desktop::settings_schema(&again), bytes) << "one record for the process";
  EXPECT_EQ(again, size);

  plugin_outside::descriptor decoded = plugin_outside::decode_descriptor(&desktop::settings_schema);
  EXPECT_EQ(decoded.left, 0) << "every byte belongs to the one value";
  quorjson::element& record = decoded.tree;

  // The build text is the one part that changes from build to build.
  const quorjson::element* build = record.c_get("info.build");
  // Both checks must stop the test, since the lines below dereference the node and its text.
  ASSERT_NE(build, nullptr);
  ASSERT_NE(build->c_string(), nullptr) << "a text";
  EXPECT_EQ(build->c_string()->size(), desktop::k_build_text_length);
  EXPECT_EQ(build->c_string()->rfind("repository quor-lumvar commit ", 0), 0u) << *build->c_string();
  // The golden file has to hold the same placeholder here, or the comparison below fails.
  record["info"]["build"].make_string() = "<build>";

  const std::string golden_text =
      vexa_testing::read_file(std::string(QUOR_SOURCE_DIR) + "/plugins/desktop/tests/data/settings_schema.json");
  quorjson::element golden;
  quorjson::element::parse_json(golden, golden_text.data(), static_cast<int32_t>(golden_text.size()));
  // Both sides are printed by to_javascript, so the golden file's own line breaks and spacing do
  // not matter.
  EXPECT_EQ(record.to_javascript(), golden.to_javascript());
}

}  // namespace
