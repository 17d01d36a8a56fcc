/*
 * Checks the product's flag table as data: its row counts, groups, order, descriptions, storage
 * keys and module uses are compared with fixed numbers and lists. The tests walk rows(),
 * module_uses() and uses_of(), mostly through small helpers that turn C strings into std::string
 * so that comparisons go by text. One test runs init_flags() against a recording object and
 * compares what arrives with the same rows. The expected figures hang together, so adding or
 * moving one row can change the total of 1439, a group size, a prefix count and the 1481 uses at
 * once.
 */
#include "flags/key.h"
#include "flags/product_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using product_flags::table_row;
using use_pair = std::pair<std::string, std::string>;

// A null tag reads as an empty string, so rows and test cases compare as strings. A null tag and
// an empty one cannot be told apart through this function.
std::string tag_of(const table_row& row) {
  return row.tag ? row.tag : "";
}

// The date is the first ten characters, year first and zero padded, so comparing two results as
// strings compares them in time.
std::string date_of(const table_row& row) {
  return std::string(row.description).substr(0, 10);
}

// Linear search for the exact text, blanks at the end included; nullptr when no row matches. The
// result points at the row itself, so it relies on rows() viewing storage that outlives the call.
const table_row* find_row(const std::string& description) {
  for (const table_row& row : product_flags::rows())
    if (description == row.description)
      return &row;
  return nullptr;
}

// Copies path and kind into strings so that two lists compare by content and not by pointer. The
// order of the row's uses is kept, and the tests that compare whole vectors depend on it.
std::vector<use_pair> use_pairs_of(const table_row& row) {
  std::vector<use_pair> pairs;
  for (const product_flags::module_use& use : product_flags::uses_of(row))
    pairs.emplace_back(use.path, use.kind);
  return pairs;
}

// The four counts split the table without overlap: 139 + 685 + 45 + 570 = 1439.
TEST(product_table, has_the_products_numbers_of_rows) {
  size_t removed = 0, version_tagged = 0, status_tagged = 0, untagged = 0;
  for (const table_row& row : product_flags::rows()) {
    // Removal is tested first, so a removed row is counted there whatever its tag. The null check
    // has to come before strncmp, which must not be given a null pointer.
    if (row.removed)
      ++removed;
    else if (!row.tag)
      ++untagged;
    else if (std::strncmp(row.tag, "4.4.", 4) == 0)
      ++version_tagged;
    else
      ++status_tagged;
  }
  EXPECT_EQ(product_flags::rows().size(), 1439u);
  EXPECT_EQ(removed, 139u);
  EXPECT_EQ(version_tagged, 685u);
  EXPECT_EQ(status_tagged, 45u);
  EXPECT_EQ(untagged, 570u);
}

// Every group of the table: its size, its default and its first and last
// description in byte order.
TEST(product_table, groups_have_their_sizes_defaults_and_bounds) {
  // A group is chosen by removed and tag together, and a null tag asks for rows without one. The
  // seven version tags below add up to 685 rows and the ten status tags to 45, as in the counts
  // above.
  struct Case {
    bool removed;
    const char* tag;
    size_t rows;
    bool default_value;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {true, nullptr, 139, true, "2017-03-16 LIB-746 automatic key upgrade",
       "2021-09-21 QUORLUMVAR-5860 set file encoding before opening log on macos"},
      {false, "4.4.1823", 62, true, "2017-11-27 QUORLUMVAR-4837 remove cmd line command on headless",
       "2018-11-13 QUORLUMVAR-5180 update modal dialogs"},
      {false, "4.4.1906", 23, true, "2018-08-24 QUORLUMVAR-5111 show users fullname instead of nickname in share dialog",
       "2019-08-02 QUORLUMVAR-5358 add support for user session when connecting to Quor Evrion"},
      {false, "4.4.2011", 75, true, "2019-01-21 LIB-980 disable local input when black screen is enabled",
       "2020-06-23 LIB-1117 prefer rfb_key to rfb_key_w"},
      {false, "4.4.2031", 98, true, "2019-09-16 LIB-1040 skip empty hw address",
       "2021-04-12 QUORLUMVAR-5740 fix sharing with user groups"},
      {false, "4.4.2116", 238, true, "2020-05-26 QUORLUMVAR-5776 rearrange buttons in the connect via menu",
       "2022-09-15 QUORLUMVAR-6113 update options before sending email"},
      {false, "4.4.2147", 108, true, "2022-01-24 QUORTULVE-1187 parse role permissions when joining meeting",
       "2022-08-17 QUORLUMVAR-6083 app switches to login view when rotating android"},
      {false, "4.4.2234", 81, true, "2021-05-31 QUORLUMVAR-5783 change yes no dialogs to action based v3",
       "2022-12-19 QUOREVRION-1652 generate crash dump ping"},
      {false, "REQ-4724", 14, false, "2022-09-20 QUORLUMVAR-6117 make top bar bigger and flatter",
       "2022-12-21 QUORLUMVAR-6190 improve top bar expand handle visibility"},
      {false, "bug", 3, false, "2018-03-27 LIB-892 stop view when desktop size is invalid",
       "2019-03-18 LIB-997 draw missing whiteboard lines"},
      {false, "req-confirm-join", 3, false, "2018-11-20 QUORLUMVAR-5188 add check user step when connecting",
       "2018-11-20 QUORLUMVAR-5188 skip check user on schema invokation"},
      {false, "req-vskr-daemon", 2, false, "2018-10-08 LIB-934 add support for cmdlines",
       "2018-10-08 LIB-937 get local pid via pipe"},
      {false, "req-vskr-optimize", 3, false, "2018-11-16 QUORLUMVAR-5185 win vskr optimize background on known only",
       "2018-11-16 QUORLUMVAR-5185 win vskr optimize detect proxy exit"},
      {false, "stalled-debug", 2, false, "2018-01-20 QUORLUMVAR-4885 load plugins at program start",
       "2018-03-12 LIB-883 win DEBUG use old clipboard api"},
      {false, "stalled-obsolete", 4, false, "2018-11-16 QUORLUMVAR-5185 win xp vskr optimize change hw acc type",
       "2019-05-28 QUORLUMVAR-5315 check session alive status"},
      {false, "stalled-qa", 8, false, "2017-11-15 QUORLUMVAR-4798 create computer shortcut on desktop",
       "2018-08-23 LIB-927 win decode handle injected wm_chars"},
      {false, "unused-android", 3, false,
       "2019-01-09 LIB-972 samsung driver do not modify mouse event coordinates in oreo",
       "2019-05-14 LIB-1017 deprecate screenshot driver"},
      {false, "unused-ios", 3, false, "2018-07-04 QUORLUMVAR-5066 handle rotations in image grab",
       "2018-09-26 LIB-939 use unpolish_connect_options_ports only on empty httpt_port"},
      {false, nullptr, 570, false, "2017-06-06 QUORKADRO-1057 login dialog",
       "2023-01-03 QUORLUMVAR-6193 optimize resolution metrics v4"},
  };
  size_t covered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed ? "removed" : c.tag ? c.tag : "untagged");
    std::vector<std::string> group;
    for (const table_row& row : product_flags::rows()) {
      // The removed case asks for no tag, so a removed row that carried one would match no case
      // and be missed by the covered total.
      if (row.removed != c.removed || tag_of(row) != (c.tag ? c.tag : ""))
        continue;
      group.push_back(row.description);
      EXPECT_EQ(row.default_value, c.default_value) << row.description;
    }
    // Ends the test on a wrong size, so front() and back() are not called on an empty vector.
    ASSERT_EQ(group.size(), c.rows);
    // Within the tagged and untagged parts the table promises only date order, so the group is
    // sorted before its ends are compared.
    std::sort(group.begin(), group.end());
    EXPECT_EQ(group.front(), c.first);
    EXPECT_EQ(group.back(), c.last);
    covered += group.size();
  }
  // No two cases share both removed and tag, so no row is counted twice, and the sum reaches the
  // table's size only if every row fell into a group.
  EXPECT_EQ(covered, product_flags::rows().size()) << "a row carries a tag outside the known groups";
}

// The table has three blocks: rows 0 to 138 are removed, 139 to 868 tagged and 869 to 1438
// untagged.
TEST(product_table, declares_removed_then_tagged_then_untagged_rows_by_date) {
  const auto rows = product_flags::rows();
  // The iterators below are set by fixed offsets, which stay in range only if the table has its
  // full size.
  ASSERT_EQ(rows.size(), 1439u);
  const auto tagged_begin = rows.begin() + 139;
  // 730 is the 685 version tags plus the 45 status tags.
  const auto untagged_begin = tagged_begin + 730;
  for (auto it = rows.begin(); it != rows.end(); ++it) {
    SCOPED_TRACE(it->description);
    // The position alone gives the expected value, so a row in the wrong block fails under its own
    // description.
    EXPECT_EQ(it->removed, it < tagged_begin);
    if (it >= tagged_begin) {
      EXPECT_EQ(it->tag != nullptr, it < untagged_begin);
    }
  }
  // The removed block ascends strictly by the whole description, so two equal rows fail here too.
  for (auto it = rows.begin() + 1; it != tagged_begin; ++it)
    EXPECT_LT(std::strcmp(it[-1].description, it->description), 0) << it->description;
  // The other two blocks are ordered by day alone, hence the less-or-equal: rows of one day may
  // stand in either order. The first untagged row is left out because the dates start again there,
  // with a day earlier than that of the last tagged row.
  for (auto it = tagged_begin + 1; it != rows.end(); ++it)
    if (it != untagged_begin) {
      EXPECT_LE(date_of(it[-1]), date_of(*it)) << it->description;
    }
}

// A blank at the end of a description is part of it, and easily lost on
// the way from the data to the table.
TEST(product_table, descriptions_keep_their_trailing_blanks) {
  const char* const with_trailing_space[] = {
      "2020-11-08 QUORLUMVAR-5895 fix untranslated idle warning dialog ",
      "2020-12-28 QUORLUMVAR-5620 add connection status indicator ",
      "2021-09-17 QUORLUMVAR-5859 two clicks required after combobox open fix ",
      "2022-03-22 QUORLUMVAR-5987 fix jscallbackproxy code paths ",
      "2022-03-25 QUORLUMVAR-5991 add paste to context menu on folder right click ",
      "2022-03-01 QUORTULVE-1216 android tulve classroom show podium video only ",
      "2022-03-25 QUORTULVE-1232 change registration field order android ",
      "2022-04-21 QUORTULVE-1255 add support for 2fa android ",
      "2022-05-26 QUORTULVE-1265 fix invalid characters shown before room name ",
      "2022-07-08 QUORTULVE-1296 use virtual memory for ipc ios ",
      "2022-07-20 QUORTULVE-1314 fixed tiles missing in non classroom meeting android ",
      "2022-07-05 QUORLUMVAR-6047 status bar speed up hide unhide ",
      "2022-11-04 QUORLUMVAR-6158 unify external and upgrade client ",
  };
  // The count over the whole table catches a trailing blank that the list does not know, while the
  // lookups below catch one that was lost. Neither check is enough without the other.
  size_t trailing = 0;
  for (const table_row& row : product_flags::rows())
    trailing += std::string(row.description).ends_with(' ');
  EXPECT_EQ(trailing, std::size(with_trailing_space));
  for (const char* description : with_trailing_space) {
    SCOPED_TRACE(description);
    EXPECT_NE(find_row(description), nullptr);
    // Drops the one blank at the end. Finding this shorter text would mean that the table holds
    // the row without its blank, alone or beside the right one.
    const std::string trimmed(description, std::strlen(description) - 1);
    EXPECT_EQ(find_row(trimmed), nullptr);
  }
}

TEST(product_table, descriptions_have_the_usual_form_and_ticket_prefixes) {
  // Group 1 is the date and group 2 the prefix. Exactly one blank may follow the number, because
  // the next character has to be something else, and the dot matches no line break, so a
  // description stays on one line.
  const std::regex form(R"(^(\d{4}-\d{2}-\d{2}) ([A-Z]+)-[0-9]+ [^ ].*$)");
  std::map<std::string, size_t> prefixes;
  // Both start values lie outside the range of the dates, 9999 above and the empty string below,
  // so the first row replaces them.
  std::string earliest = "9999", latest;
  for (const table_row& row : product_flags::rows()) {
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(row.description, m, form)) << row.description;
    ++prefixes[m[2].str()];
    earliest = std::min(earliest, m[1].str());
    latest = std::max(latest, m[1].str());
  }
  EXPECT_EQ(earliest, "2017-03-16");
  EXPECT_EQ(latest, "2023-01-03");
  // The counts add up to 1439. Comparing whole maps makes a new or misspelled prefix fail as well
  // as a wrong count.
  const std::map<std::string, size_t> expected = {
      {"QUORLUMVAR", 791}, {"LIB", 233},       {"QUORTULVE", 204},  {"QUOREVRION", 159},
      {"QUORKADRO", 37},   {"QUORPLAYER", 7}, {"QUORVANTREL", 5}, {"QUORTESTER", 3},
  };
  EXPECT_EQ(prefixes, expected);
}

// A flag's value is stored under its key, so two descriptions with one key would share a stored
// value. Case and the choice of separator do not survive in the key, so descriptions that differ
// only in these would collide.
TEST(product_table, storage_keys_are_distinct) {
  std::map<std::string, std::string> keys;
  for (const table_row& row : product_flags::rows()) {
    const std::string key = flag::impl::desc_to_key(row.description);
    EXPECT_FALSE(key.empty()) << row.description;
    // emplace() leaves an existing entry alone, so on a clash it->second is the earlier
    // description.
    const auto [it, inserted] = keys.emplace(key, row.description);
    EXPECT_TRUE(inserted) << row.description << " and " << it->second << " share the key " << key;
  }
  EXPECT_EQ(keys.size(), 1439u);
  // A worked example: letters become lower case, and the blanks, the hyphens and the underscore in
  // FD_CLOSE all end up as underscores.
  const table_row* row = find_row("2018-09-17 LIB-935 store FD_CLOSE event");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(flag::impl::desc_to_key(row->description), "2018_09_17_lib_935_store_fd_close_event");
}

// first_use and use_count describe a slice of module_uses(). The running total next_use is where
// the next slice has to start, and after the last row it has to equal the length of that list.
TEST(product_table, module_uses_keep_the_counts_per_row) {
  std::map<size_t, size_t> rows_by_use_count;
  size_t next_use = 0;
  for (const table_row& row : product_flags::rows()) {
    SCOPED_TRACE(row.description);
    // Each row's uses follow the previous row's, so together they cover the
    // list of uses exactly once.
    EXPECT_EQ(row.first_use, next_use);
    next_use += row.use_count;
    if (row.removed) {
      EXPECT_EQ(row.use_count, 0u);
      // Removed rows stay out of the histogram, so its bucket for zero holds only live rows
      // without a use.
      continue;
    }
    ++rows_by_use_count[row.use_count];
    const std::vector<use_pair> pairs = use_pairs_of(row);
    // The set drops duplicates, so it is smaller than the vector as soon as one pair occurs twice.
    EXPECT_EQ(std::set<use_pair>(pairs.begin(), pairs.end()).size(), pairs.size()) << "a pair used twice";
  }
  EXPECT_EQ(next_use, product_flags::module_uses().size());
  // The buckets hold 1300 rows, which is 1439 less the 139 removed, and 1129 + 2 * 151 + 3 * 14 +
  // 4 * 2 = 1481 uses.
  const std::map<size_t, size_t> expected = {{0, 4}, {1, 1129}, {2, 151}, {3, 14}, {4, 2}};
  EXPECT_EQ(rows_by_use_count, expected);
}

// The folders of the two in-house tools are not named by the product; they
// are told apart as the paths outside the listed ones.
const std::map<std::string, std::map<std::string, size_t>>& listed_paths() {
  // Built on the first call and shared by reference afterwards. The keys serve as the list of
  // known folders and the values as expected counts, so a new entry also changes what the other
  // tests take for a tool folder.
  static const std::map<std::string, std::map<std::string, size_t>> paths = {
      {"quor_lumvar/qml_lumvar/qml", {{"script", 313}}},
      {"quor_tulve", {{"cpp", 163}, {"java", 46}}},
      {"quor_libs/VSKR", {{"cpp", 116}}},
      {"quor_evrion", {{"cpp", 106}, {"qtui", 4}}},
      {"quor_lumvar/qml_lumvar", {{"cpp", 99}, {"pl", 3}}},
      {"quor_lumvar/modules", {{"cpp", 77}}},
      {"quor_lumvar/android", {{"java", 67}, {"cpp", 4}}},
      {"quor_lumvar/android_v4", {{"java", 64}, {"cpp", 7}}},
      {"quor_lumvar/ios", {{"cpp", 65}}},
      {"quor_lumvar/plugins/filexfer", {{"cpp", 54}}},
      {"quor_kadro", {{"cpp", 37}}},
      {"quor_libs/vexa-rpt", {{"cpp", 37}}},
      {"quor_lumvar/common", {{"cpp", 36}}},
      {"quor_lumvar/QuorLumvar", {{"cpp", 33}}},
      {"quor_lumvar/plugins/desktop", {{"cpp", 28}, {"pl", 3}}},
      {"quor_libs/xquor", {{"cpp", 19}, {"java", 3}}},
      {"quor_lumvar/fast_lumvar", {{"cpp", 16}}},
      {"quor_libs/VSKR_daemon", {{"cpp", 15}}},
      {"quor_lumvar/plugins/talk", {{"cpp", 12}}},
      {"quor_libs/osx_utils", {{"cpp", 10}}},
      {"quor_lumvar/plugins/port_forward", {{"cpp", 7}}},
      {"quor_lumvar/plugins/recording", {{"cpp", 7}}},
      {"quor_player", {{"cpp", 7}}},
      {"quor_lumvar/plugins/sysinfo", {{"cpp", 6}}},
      {"quor_libs/QtUtils", {{"cpp", 3}}},
      {"quor_tester", {{"cpp", 3}}},
      {"quor_libs/ios", {{"cpp", 2}}},
      {"quor_libs/android", {{"java", 1}}},
      {"quor_libs/appweblogin", {{"cpp", 1}}},
      {"quor_libs/u2f_host", {{"cpp", 1}}},
  };
  return paths;
}

TEST(product_table, module_uses_keep_the_counts_per_path_and_kind) {
  std::map<std::string, std::map<std::string, size_t>> listed, unlisted;
  std::map<std::string, size_t> kinds, unlisted_kinds;
  for (const product_flags::module_use& use : product_flags::module_uses()) {
    const bool is_listed = listed_paths().count(use.path) != 0;
    // Picks one of the two maps by reference and counts there; operator[] starts a missing path or
    // kind at zero.
    ++(is_listed ? listed : unlisted)[use.path][use.kind];
    ++kinds[use.kind];
    if (!is_listed)
      ++unlisted_kinds[use.kind];
  }
  EXPECT_EQ(product_flags::module_uses().size(), 1481u);
  // Equality of the maps also fails for a listed path that no row uses, since it would be absent
  // from the counted side.
  EXPECT_EQ(listed, listed_paths());
  EXPECT_EQ(unlisted.size(), 2u);
  const std::map<std::string, size_t> expected_unlisted = {{"cpp", 1}, {"script", 5}};
  EXPECT_EQ(unlisted_kinds, expected_unlisted);
  // The unlisted uses are included here: 971 listed cpp uses plus 1 make 972, and 313 script uses
  // plus 5 make 318.
  const std::map<std::string, size_t> expected_kinds = {
      {"cpp", 972}, {"script", 318}, {"java", 181}, {"pl", 6}, {"qtui", 4}};
  EXPECT_EQ(kinds, expected_kinds);
}

// The four cases with an empty list are all the live rows without a use, and the two with four
// uses are all that have so many; the histogram of uses per row has 4 and 2 in those buckets.
TEST(product_table, telling_rows_have_their_module_uses) {
  struct Case {
    const char* description;
    const char* tag;
    std::vector<use_pair> uses;
  };
  const Case cases[] = {
      {"2018-04-06 QUORLUMVAR-4991 simplify how image_ref g_max_texture is read", "stalled-qa", {}},
      {"2018-10-08 LIB-934 add support for cmdlines", "req-vskr-daemon", {}},
      {"2018-10-08 LIB-937 get local pid via pipe", "req-vskr-daemon", {}},
      {"2019-05-28 QUORLUMVAR-5315 check session alive status", "stalled-obsolete", {}},
      {"2021-12-20 QUORLUMVAR-5926 http https autotransport options android",
       nullptr,
       {{"quor_lumvar/android", "cpp"},
        {"quor_lumvar/android_v4", "cpp"},
        {"quor_lumvar/android", "java"},
        {"quor_lumvar/android_v4", "java"}}},
      {"2022-10-24 QUORLUMVAR-6145 change remote resolution v4",
       nullptr,
       {{"quor_libs/VSKR", "cpp"},
        {"quor_lumvar/plugins/desktop", "cpp"},
        {"quor_lumvar/qml_lumvar", "cpp"},
        {"quor_lumvar/qml_lumvar/qml", "script"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const table_row* row = find_row(c.description);
    ASSERT_NE(row, nullptr);
    EXPECT_FALSE(row->removed);
    EXPECT_EQ(tag_of(*row), c.tag ? c.tag : "");
    // Compares the order too: in these rows the cpp uses come before those of another kind.
    EXPECT_EQ(use_pairs_of(*row), c.uses);
  }
}

TEST(product_table, test_rows_alone_use_the_tool_folders) {
  std::set<std::string> test_rows, rows_using_tools;
  for (const table_row& row : product_flags::rows()) {
    const std::string description = row.description;
    // The blank before the prefix and the hyphen after it keep the match off the same word
    // elsewhere in the text.
    const bool is_test_row = description.find(" QUORVANTREL-") != std::string::npos;
    if (is_test_row) {
      test_rows.insert(description);
      EXPECT_FALSE(row.removed) << description;
      EXPECT_EQ(row.tag, nullptr) << description;
      EXPECT_GT(row.use_count, 0u) << description;
    }
    for (const use_pair& use : use_pairs_of(row)) {
      const bool tool_folder = listed_paths().count(use.first) == 0;
      if (tool_folder)
        rows_using_tools.insert(description);
      // Holds in both directions: a test row may use only tool folders, and a tool folder may be
      // used only by a test row.
      EXPECT_EQ(tool_folder, is_test_row) << description << " uses " << use.first;
    }
  }
  const std::set<std::string> expected = {
      "2020-06-30 QUORVANTREL-1000 test flag 1",
      "2020-06-30 QUORVANTREL-1002 test flag 3",
      "2020-06-30 QUORVANTREL-1003 test flag 3",
      "2020-06-30 QUORVANTREL-1003 test flag 4",
      "2020-06-30 QUORVANTREL-1004 test flag 5 not remove",
  };
  EXPECT_EQ(test_rows, expected);
  EXPECT_EQ(rows_using_tools, expected);
}

// Stands in for the flag resolver: queues module uses until the next declare
// attaches them, as the resolver does.
class recording_resolver {
public:
  // Holds the texts as strings of its own, so they compare by content with the rows later.
  struct declaration {
    bool removed;
    bool is_static;
    std::string tag;
    std::string description;
    bool default_value;
    std::vector<use_pair> uses;
  };

  // A removal passes only its description, so the other fields get fixed values, with the default
  // on as in the table's removed rows. The queue is left as it is and only its length is added up,
  // which exposes a use queued ahead of a removal.
  void declare_removed(const char* description) {
    declarations.push_back({true, true, "", description, true, {}});
    pending_at_removed += pending.size();
  }
  void add_module_use(const char* path, const char* kind) { pending.emplace_back(path, kind); }
  void declare(bool is_static, const char* tag, const char* description, bool default_value) {
    // The whole queue goes to this declaration and the next one starts empty. A use queued after
    // its own declare would land on the following row and fail the comparison of uses.
    declarations.push_back({false, is_static, tag ? tag : "", description, default_value, std::move(pending)});
    pending.clear();
  }

  std::vector<declaration> declarations;
  std::vector<use_pair> pending;
  size_t pending_at_removed = 0;
};

TEST(product_table, init_flags_declares_every_row_with_its_own_uses) {
  recording_resolver resolver;
  // The recorder has no base class, so init_flags() is compiled against the names and parameters
  // of its members; these have to stay in step with the calls that init_flags() makes.
  product_flags::init_flags(&resolver);

  const auto rows = product_flags::rows();
  // The loop indexes both lists with one counter, so unequal sizes have to end the test here.
  ASSERT_EQ(resolver.declarations.size(), rows.size());
  EXPECT_TRUE(resolver.pending.empty());
  EXPECT_EQ(resolver.pending_at_removed, 0u);
  std::map<use_pair, std::set<std::string>> records_by_use;
  size_t removed = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& d = resolver.declarations[i];
    SCOPED_TRACE(rows[i].description);
    EXPECT_EQ(d.description, rows[i].description);
    EXPECT_EQ(d.removed, rows[i].removed);
    // Tells something only about rows that are not removed; for the removed ones the recorder
    // itself fills in true.
    EXPECT_TRUE(d.is_static);
    EXPECT_EQ(d.tag, tag_of(rows[i]));
    EXPECT_EQ(d.default_value, rows[i].default_value);
    EXPECT_EQ(d.uses, use_pairs_of(rows[i]));
    removed += d.removed;
    for (const use_pair& use : d.uses)
      records_by_use[use].insert(flag::impl::desc_to_key(d.description));
  }
  EXPECT_EQ(removed, 139u);
  // The resolver keeps one set of records per (path, kind); every use of the
  // table must survive that as a distinct pair.
  size_t pairs = 0;
  // The sets hold keys, so two uses of one pair by the same key would collapse and the sum would
  // fall short of 1481.
  for (const auto& [use, records] : records_by_use)
    pairs += records.size();
  EXPECT_EQ(pairs, 1481u);
  // 37 listed pairs of path and kind plus 2 in the unlisted folders.
  EXPECT_EQ(records_by_use.size(), 39u);
}

TEST(product_table, removed_and_default_rows_of_note) {
  // One row of each sort: removed, version tag, status tag and no tag.
  struct Case {
    const char* description;
    bool removed;
    const char* tag;
    bool default_value;
  };
  const Case cases[] = {
      {"2017-03-16 LIB-746 automatic key upgrade", true, nullptr, true},
      {"2022-12-19 QUOREVRION-1652 generate crash dump ping", false, "4.4.2234", true},
      {"2018-08-23 LIB-927 win decode handle injected wm_chars", false, "stalled-qa", false},
      {"2023-01-03 QUORLUMVAR-6193 optimize resolution metrics v4", false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const table_row* row = find_row(c.description);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->removed, c.removed);
    EXPECT_EQ(tag_of(*row), c.tag ? c.tag : "");
    EXPECT_EQ(row->default_value, c.default_value);
  }
}

}  // namespace
