#include "update/cache/signed_parts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using vexa::construct_signed_parts;
using vexa_testing::read_file;
using vexa_testing::run_tool;
using vexa_testing::temp_folder;
using vexa_testing::write_file;

// Digests come from the system's own tools, so that a fault in our
// digest code cannot agree with itself.
std::string peer_digest(const char* tool, const std::string& data) {
  const std::string line = run_tool(tool, data);
  return line.substr(0, line.find(' '));
}
std::string raw_of_hex(const std::string& hex) {
  std::string raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return raw;
}
std::string md5_hex(const std::string& data) { return peer_digest("md5sum", data); }
std::string md5_raw(const std::string& data) { return raw_of_hex(md5_hex(data)); }
std::string sha512_raw(const std::string& data) { return raw_of_hex(peer_digest("sha512sum", data)); }

std::string cache_name(const std::string& data) { return "file_cache_v2_" + md5_hex(data); }

std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> names;
  vexa::read_dir dir(folder);
  for (std::string name = dir.next(); !name.empty(); name = dir.next()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

void set_mtime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

time_t mtime_of(const std::string& path) { return static_cast<time_t>(vexa::file_mtime(path)); }

constexpr time_t k_long_ago = 1000000000;

// A part of the list: held in the cache before the save (by content), or
// given with its bytes.
struct part {
  std::string bytes;
  bool cached;
  bool no_cache = false;
};

struct expected_file {
  std::string name;
  std::string content;
};

TEST(SignedPartsSave, AssemblesChecksAndCaches) {
  const std::string a = "first part\n", b = std::string(70000, 'b'), c = "third";
  struct Case {
    const char* name;
    std::vector<part> parts;
    // Cache files present before the save, beyond those of the cached parts.
    std::vector<expected_file> before;
    // Parts whose cached file is changed (or, with an empty content, removed)
    // after the list was made.
    std::vector<expected_file> tamper;
    int signature_type;
    bool right_digest;
    int result;
    std::string reason;
    // The cache folder afterwards.
    std::vector<expected_file> after;
    // The files of after whose modification time is the save's: stored or
    // touched by it. All others keep the age they were given.
    std::vector<std::string> fresh;
  };
  const Case cases[] = {
      {"only cached parts: the concatenation, every file touched, nothing new",
       {{a, true}, {b, true}},
       {},
       {},
       1,
       true,
       0,
       "returning ok",
       {{cache_name(a), a}, {cache_name(b), b}},
       {cache_name(a), cache_name(b)}},
      {"only given parts: one cache file each",
       {{a, false}, {b, false}, {c, false}},
       {},
       {},
       1,
       true,
       0,
       "returning ok",
       {{cache_name(a), a}, {cache_name(b), b}, {cache_name(c), c}},
       {cache_name(a), cache_name(b), cache_name(c)}},
      {"a given part marked no_cache is used, not stored",
       {{a, false}, {b, false, true}},
       {},
       {},
       1,
       true,
       0,
       "returning ok",
       {{cache_name(a), a}},
       {cache_name(a)}},
      {"a cached part marked no_cache is used, then removed",
       {{a, true, true}, {c, false}},
       {},
       {},
       1,
       true,
       0,
       "'no_cache': marking cached chunk for removal",
       {{cache_name(c), c}},
       {cache_name(c)}},
      {"signature type 0 takes a wrong digest and stores the parts",
       {{a, false}, {c, false}},
       {},
       {},
       0,
       false,
       0,
       "cannot handle signature type 0, ignoring",
       {{cache_name(a), a}, {cache_name(c), c}},
       {cache_name(a), cache_name(c)}},
      {"an unknown signature type is not checked either",
       {{a, false}},
       {},
       {},
       7,
       false,
       0,
       "cannot handle signature type 7, ignoring",
       {{cache_name(a), a}},
       {cache_name(a)}},
      {"the same new part twice is stored once and the save succeeds",
       {{a, false}, {a, false}},
       {},
       {},
       1,
       true,
       0,
       "returning ok",
       {{cache_name(a), a}},
       {cache_name(a)}},
      {"a stored copy with other bytes is replaced by the checked part",
       {{a, false}},
       {{cache_name(a), "not the part"}},
       {},
       1,
       true,
       0,
       "returning ok",
       {{cache_name(a), a}},
       {cache_name(a)}},
      {"a wrong digest stores nothing",
       {{a, true}, {c, false}},
       {},
       {},
       1,
       false,
       2,
       "signature error, should_be=[",
       {{cache_name(a), a}},
       {}},
      {"a changed cached file gives 1 and stays",
       {{a, true}, {c, false}},
       {},
       {{cache_name(a), "changed"}},
       1,
       true,
       1,
       "error, corrupt cache",
       {{cache_name(a), "changed"}},
       {}},
      {"a missing cached file gives 3",
       {{c, false}, {a, true}},
       {},
       {{cache_name(a), ""}},
       1,
       true,
       3,
       "returning error",
       {},
       {}},
      {"no parts gives 3", {}, {}, {}, 1, true, 3, "error, no chunks", {}, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    temp_folder cache;
    construct_signed_parts parts;
    std::string whole;
    for (const part& p : test.parts) {
      construct_signed_parts::chunk chunk;
      chunk.no_cache = p.no_cache;
      if (p.cached) {
        write_file(cache.file(cache_name(p.bytes)), p.bytes);
        set_mtime(cache.file(cache_name(p.bytes)), k_long_ago);
        chunk.md5 = md5_raw(p.bytes);
      } else {
        chunk.data = netbuf::from_string(p.bytes);
      }
      parts.chunks.push_back(std::move(chunk));
      whole += p.bytes;
    }
    for (const expected_file& file : test.before) {
      write_file(cache.file(file.name), file.content);
      set_mtime(cache.file(file.name), k_long_ago);
    }
    for (const expected_file& file : test.tamper) {
      if (file.content.empty()) {
        vexa::delete_file(cache.file(file.name));
      } else {
        write_file(cache.file(file.name), file.content);
        set_mtime(cache.file(file.name), k_long_ago);
      }
    }
    parts.signature_type = test.signature_type;
    parts.digest = sha512_raw(test.right_digest ? whole : whole + "x");

    netbuf out = netbuf::from_string("left over");
    std::vector<std::string> lines;
    {
      vexa_testing::log_catcher log({"File part cache: "});
      EXPECT_EQ(parts.save(cache.path(), out), test.result);
      lines = log.snapshot();
    }
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(test.reason) != std::string::npos; }))
        << test.reason;
    if (test.result == 0) {
      EXPECT_EQ(out.to_string(), whole);
    }

    std::vector<std::string> names;
    for (const expected_file& file : test.after) {
      names.push_back(file.name);
      EXPECT_EQ(read_file(cache.file(file.name)), file.content) << file.name;
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> present = listing(cache.path());
    // A failed store may leave its temporary file; it is no cache file.
    present.erase(std::remove_if(present.begin(), present.end(),
                                 [](const std::string& name) { return name.rfind("tmp_", 0) == 0; }),
                  present.end());
    EXPECT_EQ(present, names);
    for (const expected_file& file : test.after) {
      const bool fresh = std::count(test.fresh.begin(), test.fresh.end(), file.name) > 0;
      EXPECT_EQ(mtime_of(cache.file(file.name)) > k_long_ago, fresh) << file.name;
    }
  }
}

TEST(SignedPartsSave, StoredPartsArePrivateAndNamedByTheirDigest) {
  temp_folder cache;
  construct_signed_parts parts;
  const std::string data(200000, '\x5a');
  parts.chunks.push_back({{}, netbuf::from_string(data), false});
  parts.signature_type = 1;
  parts.digest = sha512_raw(data);
  netbuf out;
  ASSERT_EQ(parts.save(cache.path(), out), 0);
  struct stat info {};
  ASSERT_EQ(::stat(cache.file(cache_name(data)).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(listing(cache.path()), std::vector<std::string>{cache_name(data)});
}

TEST(SignedPartsPrepareCache, RemovesHalfTheMaximumOfTheOldest) {
  struct Case {
    int files;
    int max_files;
    int left;
  };
  const Case cases[] = {{69, 70, 69}, {70, 70, 70}, {71, 70, 36}, {100, 70, 65}, {3, 1, 3}};
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.files) + " files, at most " + std::to_string(test.max_files));
    temp_folder root;
    const std::string folder = root.file("cache");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Ages from the newest to the oldest, so that neither the names nor
    // the order of creation give the order of removal. The older formats
    // count as well; a temporary file never does.
    std::vector<std::pair<time_t, std::string>> aged;
    for (int i = 0; i < test.files; ++i) {
      const std::string name = (i % 10 == 0 ? "file_cache_v1_" : "file_cache_v2_") + std::to_string(1000 + i);
      write_file(folder + "/" + name, "x");
      aged.emplace_back(k_long_ago + 1000 - i / 2, name);
      set_mtime(folder + "/" + name, aged.back().first);
    }
    write_file(folder + "/tmp_1_0x1", "partial");
    set_mtime(folder + "/tmp_1_0x1", 1);

    construct_signed_parts::prepare_cache(folder, test.max_files);

    // The newest first; of equal ages the greater name, as the smaller
    // goes first.
    std::sort(aged.rbegin(), aged.rend());
    std::vector<std::string> expected = {"tmp_1_0x1"};
    for (int i = 0; i < test.left; ++i) expected.push_back(aged[static_cast<size_t>(i)].second);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(folder), expected);
  }
}

TEST(SignedPartsPrepareCache, CreatesAPrivateFolder) {
  temp_folder root;
  const std::string folder = root.file("cache");
  construct_signed_parts::prepare_cache(folder, 70);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST(SignedPartsMd5Set, NamesTheCachedPartsOnly) {
  temp_folder cache;
  const std::string a = "alpha", b = "beta";
  write_file(cache.file(cache_name(a)), a);
  write_file(cache.file(cache_name(b)), b);
  write_file(cache.file("file_cache_v1_00ff"), "old format");
  write_file(cache.file("tmp_7_0x10"), "partial");
  std::set<std::string> md5s = {"kept"};
  construct_signed_parts::get_my_md5(cache.path(), md5s);
  EXPECT_EQ(md5s, (std::set<std::string>{"kept", md5_raw(a), md5_raw(b)}));

  std::set<std::string> none;
  construct_signed_parts::get_my_md5(cache.file("missing"), none);
  EXPECT_TRUE(none.empty());
}

TEST(SignedPartsQuery, SetsTheSignedFormat) {
  std::map<std::string, std::string> fresh = {{"my_md5", ""}};
  construct_signed_parts::set_signed_format_query(fresh);
  EXPECT_EQ(fresh, (std::map<std::string, std::string>{{"my_md5", ""}, {"use_signed_format", "3"}}));
  std::map<std::string, std::string> older = {{"use_signed_format", "1"}};
  construct_signed_parts::set_signed_format_query(older);
  EXPECT_EQ(older.at("use_signed_format"), "3");
}

}  // namespace
