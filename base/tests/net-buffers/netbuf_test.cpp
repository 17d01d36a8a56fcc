/*
 * Checks netbuf, a byte buffer kept as a run of pieces that lie in chunks which several buffers
 * can share. Small helpers build buffers with known piece boundaries and read back the length and
 * address of the pieces, so a test can tell growing in place, sharing, copying and joining apart
 * even where the bytes come out the same. Most tests go through the netbuf handle; those for the
 * front end, adopted arrays and spare entries call the function table from netbuf_imp::own_table()
 * directly. A table must be installed before the tests run. A closing fixture applies random
 * operations to four buffers and to plain strings side by side and compares the two.
 */
#include "base/net-buffers/netbuf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/support.h"

namespace {

using vexa_testing::bytes_of;

// The lengths show layout, not only content: {510, 490} and {1000} hold equally many bytes, but
// only the first says that a second piece was begun.
std::vector<int> piece_lengths(const netbuf& buffer) {
  std::vector<int> lengths;
  for (netbuf::iterator it(buffer); it.valid(); it.next()) {
    const char* data;
    int length;
    it.get(data, length);
    lengths.push_back(length);
  }
  return lengths;
}

// Equal addresses in two buffers prove that they share memory and that nothing was copied. The
// pointers stay meaningful only while some buffer still holds the piece, so take them before an
// operation and compare them afterwards rather than read through them.
std::vector<const char*> piece_starts(const netbuf& buffer) {
  std::vector<const char*> starts;
  for (netbuf::iterator it(buffer); it.valid(); it.next()) {
    const char* data;
    int length;
    it.get(data, length);
    starts.push_back(data);
  }
  return starts;
}

// A buffer whose pieces are exactly the given texts: each text comes from a
// buffer of its own, so no piece can grow into the next.
netbuf from_pieces(const std::vector<std::string>& texts) {
  netbuf buffer;
  // The layout is exact for up to 128 texts only. Beyond that, appending buffers starts to join
  // pieces, as AppendingBuffersNeverKeepsMoreThan128Pieces checks.
  for (const std::string& text : texts)
    buffer.append(netbuf::from_string(text));
  return buffer;
}

// Fills each piece with a letter of its own, so a piece that ends up in the wrong place shows in
// the bytes: {1, 2, 3} becomes "a", "bb", "ccc". After 'z' the letters start again at 'a'. Lengths
// must not be negative, since they are cast to size_t.
netbuf from_lengths(const std::vector<int>& lengths) {
  std::vector<std::string> texts;
  char next = 'a';
  for (int length : lengths) {
    texts.emplace_back(static_cast<size_t>(length), next);
    next = next == 'z' ? 'a' : static_cast<char>(next + 1);
  }
  return from_pieces(texts);
}

// Passed as callback and argument of external memory. The argument is the address of the counter
// itself, so the counter has to outlive every buffer that may still hold that memory.
struct free_counter {
  int calls = 0;
  static void count(void* argument) { ++static_cast<free_counter*>(argument)->calls; }
};

// Entries are identified by their position, so each offset has to be its index times the pointer
// size: nb_find, entry 23, lies at byte 184 when pointers take 8 bytes. Inserting, removing or
// swapping entries anywhere in the struct breaks this test.
TEST(NetbufTest, TableKeepsTheEntryOrderOfTheInterface) {
  struct Case {
    size_t offset;
    int entry;
  };
  const Case cases[] = {
      {offsetof(netbuf_impl, nb_init_default), 0},
      {offsetof(netbuf_impl, nb_release), 1},
      {offsetof(netbuf_impl, nb_create), 2},
      {offsetof(netbuf_impl, nb_copy), 3},
      {offsetof(netbuf_impl, nb_size), 4},
      {offsetof(netbuf_impl, nb_append_buffer), 5},
      {offsetof(netbuf_impl, nb_append_array), 6},
      {offsetof(netbuf_impl, nb_allocate), 7},
      {offsetof(netbuf_impl, nb_wish_allocate), 8},
      {offsetof(netbuf_impl, nb_front), 9},
      {offsetof(netbuf_impl, nb_erase), 10},
      {offsetof(netbuf_impl, nb_copy_out), 11},
      {offsetof(netbuf_impl, nb_reserved_12), 12},
      {offsetof(netbuf_impl, nb_free), 13},
      {offsetof(netbuf_impl, nb_iterator_delete), 14},
      {offsetof(netbuf_impl, nb_iterator_new), 15},
      {offsetof(netbuf_impl, nb_iterator_copy), 16},
      {offsetof(netbuf_impl, nb_iterator_valid), 17},
      {offsetof(netbuf_impl, nb_iterator_get), 18},
      {offsetof(netbuf_impl, nb_iterator_next), 19},
      {offsetof(netbuf_impl, nb_alloc_array), 20},
      {offsetof(netbuf_impl, nb_reserved_21), 21},
      {offsetof(netbuf_impl, nb_append_external_v1), 22},
      {offsetof(netbuf_impl, nb_find), 23},
      {offsetof(netbuf_impl, nb_compare), 24},
      {offsetof(netbuf_impl, nb_append_external), 25},
      {offsetof(netbuf_impl, nb_append_move), 26},
      {offsetof(netbuf_impl, nb_init_with), 27},
      {offsetof(netbuf_impl, nb_init), 28},
  };
  // The offsets below cannot notice an entry added behind the last one; the total size can.
  EXPECT_EQ(sizeof(netbuf_impl), 29 * sizeof(void*));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(c.offset, static_cast<size_t>(c.entry) * sizeof(void*));
  }
}

TEST(NetbufTest, OwnTableIsCompleteAndItsSpareEntriesAnswerZero) {
  const netbuf_impl* table = netbuf_imp::own_table();
  // Views the struct as a plain array of 29 pointers, which matches the layout checked in the test
  // above. This way an entry left null is found by its index.
  const auto* entries = reinterpret_cast<void* const*>(table);
  for (int i = 0; i < 29; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(entries[i], nullptr);
  }
  // The reserved entries must be callable and answer 0, not merely be filled in. Asking for an
  // array of zero or negative length gives null instead of an allocation.
  EXPECT_EQ(table->nb_reserved_12(), 0);
  EXPECT_EQ(table->nb_reserved_21(), 0);
  EXPECT_EQ(table->nb_alloc_array(0), nullptr);
  EXPECT_EQ(table->nb_alloc_array(-1), nullptr);
}

TEST(NetbufTest, FirstInstallWins) {
  // The test main has installed the own table already, as a program does.
  // A table whose entries would crash if the handle used them.
  netbuf_impl other = {};
  // Only this entry is set and the rest stay null, so making and reading a buffer below would call
  // a null pointer if the second install had replaced the table.
  other.nb_init_default = netbuf_imp::own_table()->nb_init_default;
  EXPECT_FALSE(netbuf::install(&other));
  // Installing the very table that is already in use is refused as well: false means that some
  // table was there before, not that a different one was.
  EXPECT_FALSE(netbuf::install(netbuf_imp::own_table()));

  netbuf buffer = netbuf::from_string("still works");
  EXPECT_EQ(buffer.to_string(), "still works");
}

TEST(NetbufTest, SmallAppendsFillCachedChunksInPlace) {
  netbuf buffer;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    std::string ten(10, static_cast<char>('0' + i % 10));
    buffer.append(ten.data(), 10);
    expected += ten;
  }
  // 51 appends of ten bytes make 510. The 52nd would reach 520, past a 512-byte chunk, and an
  // append this small is not split over the two bytes left, so it opens a second piece that takes
  // the remaining 49 appends.
  EXPECT_EQ(piece_lengths(buffer), (std::vector<int>{510, 490}));
  EXPECT_EQ(bytes_of(buffer), expected);
  EXPECT_EQ(buffer.size(), 1000);
}

TEST(NetbufTest, SmallPrependsFillCachedChunksBackwards) {
  netbuf buffer;
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    std::string ten(10, static_cast<char>('0' + i % 10));
    buffer.prepend(ten.data(), 10);
    expected.insert(0, ten);
  }
  // The mirror image of the append case: the piece filled first ends up last. It holds the 51
  // oldest prepends, and the 49 newest stand in front of it.
  EXPECT_EQ(piece_lengths(buffer), (std::vector<int>{490, 510}));
  EXPECT_EQ(bytes_of(buffer), expected);
}

// Small appends grow the last piece without looking at it again; every
// other operation must see the bytes they added, as the first thing it does.
TEST(NetbufTest, EveryOperationSeesTheBytesOfTheLatestSmallAppends) {
  // Each run gets a buffer holding "abcdefghij" and returns everything it observed as one string,
  // so a single comparison covers return values and content together.
  struct Case {
    const char* name;
    std::function<std::string(netbuf&)> run;
    std::string expected;
  };
  auto text = [](const netbuf& b) { return bytes_of(b); };
  const Case cases[] = {
      {"iterate", [&](netbuf& b) { return text(b); }, "abcdefghij"},
      {"size", [](netbuf& b) { return std::to_string(b.size()); }, "10"},
      {"find", [](netbuf& b) { return std::to_string(b.find('j')); }, "9"},
      {"compare",
       [](netbuf& b) {
         // An equal comparison gives 0 and one against a greater last byte gives -1, hence the
         // joined text "0-1". Missing the final 'j' would turn the 0 into -1.
         return std::to_string(b.compare("abcdefghij", 10)) + std::to_string(b.compare("abcdefghiz", 10));
       },
       "0-1"},
      {"copy_front",
       [](netbuf& b) {
         char out[10];
         return std::string(out, static_cast<size_t>(b.copy_front(out, 10)));
       },
       "abcdefghij"},
      {"take_back",
       [&](netbuf& b) {
         char out[3];
         b.take_back(out, 3);
         return std::string(out, 3) + "|" + text(b);
       },
       "hij|abcdefg"},
      {"take_front",
       [&](netbuf& b) {
         char out[10];
         b.take_front(out, 10);
         return std::string(out, 10) + "|" + text(b);
       },
       "abcdefghij|"},
      {"front", [](netbuf& b) { return b.to_string(); }, "abcdefghij"},
      {"append_from_back",
       [](netbuf& b) {
         std::string tail;
         b.append_from_back(tail, 4);
         return tail;
       },
       "ghij"},
      {"copy then append", [&](netbuf& b) {
         // The copy is taken while the latest appends may not yet be recorded in the piece. From
         // then on the chunk has two holders, so neither 'k' nor 'K' may be written in place, or
         // one would overwrite the other.
         netbuf copy(b);
         b.append("k");
         copy.append("K");
         return text(b) + "|" + text(copy);
       },
       "abcdefghijk|abcdefghijK"},
      {"sub-range", [&](netbuf& b) { return text(netbuf(b, 8, 2)); }, "ij"},
      {"erase_back then append",
       [&](netbuf& b) {
         // The position for the next small append has to move back with the erase. If it stayed
         // behind 'j', the "!" would land outside the eight bytes that are left.
         b.erase_back(2);
         b.append("!");
         return text(b);
       },
       "abcdefgh!"},
      {"erase_front then append",
       [&](netbuf& b) {
         b.erase_front(9);
         b.append("!");
         return text(b);
       },
       "j!"},
      {"prepend then append",
       [&](netbuf& b) {
         b.prepend("<", 1);
         b.append(">");
         return text(b);
       },
       "<abcdefghij>"},
      {"append buffer then append",
       [&](netbuf& b) {
         b.append(netbuf::from_string("XY"));
         b.append("z");
         return text(b);
       },
       "abcdefghijXYz"},
      {"appended elsewhere then append",
       [&](netbuf& b) {
         netbuf other;
         // Appending b to another buffer shares its last chunk, so b loses the right to grow in
         // place although its own content did not change.
         other.append(b);
         b.append("z");
         other.append("Z");
         return text(b) + "|" + text(other);
       },
       "abcdefghijz|abcdefghijZ"},
      {"moved then append",
       [&](netbuf& b) {
         netbuf other;
         // The chunk now belongs to the other buffer. A write position that b kept from before the
         // move would put its "z" into memory it no longer holds.
         other.append_move(b);
         b.append("z");
         other.append("Z");
         return text(b) + "|" + text(other);
       },
       "z|abcdefghijZ"},
      {"moved behind another then append",
       [&](netbuf& b) {
         netbuf other = netbuf::from_string("o");
         other.append_move(b);
         b.append("z");
         other.append("Z");
         return text(b) + "|" + text(other);
       },
       "z|oabcdefghijZ"},
      {"wish then append",
       [&](netbuf& b) {
         char* room;
         int got;
         b.wish_allocate_back(1, room, got);
         std::memset(room, '.', static_cast<size_t>(got));
         // The whole offered room counts as content at once, so taking back exactly what was got
         // restores the ten letters before the next append.
         b.erase_back(got);
         b.append("z");
         return text(b);
       },
       "abcdefghijz"},
      {"external then append",
       [&](netbuf& b) {
         b.append_raw_static("EXT", 3, false);
         b.append("z");
         return text(b);
       },
       "abcdefghijEXTz"},
      {"move string then append",
       [&](netbuf& b) {
         std::string moved(5000, 'm');
         b.append_move(moved, false);
         b.append("z");
         const std::string all = text(b);
         // 10 + 5000 + 1 bytes make 5011. Index 5009 is the last 'm' and 5010 is the 'z', so the
         // tail reads "mz" and both joints are checked without spelling out the long string.
         return std::to_string(b.size()) + all.substr(0, 10) + all.substr(5009);
       },
       "5011abcdefghijmz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netbuf buffer;
    // Ten appends of one character each, on a fresh buffer per case, so the operation under test
    // is the first thing to follow a run of small appends.
    for (char ch = 'a'; ch <= 'j'; ++ch)
      buffer.append(ch);
    EXPECT_EQ(c.run(buffer), c.expected);
  }
}

TEST(NetbufTest, CopiesShareChunksAndNeverWriteIntoEachOther) {
  netbuf a = netbuf::from_string("hello");
  netbuf b;
  b = a;
  EXPECT_EQ(piece_starts(b), piece_starts(a));

  a.append(" world");
  EXPECT_EQ(bytes_of(a), "hello world");
  EXPECT_EQ(bytes_of(b), "hello");
  // The new bytes get a piece of their own because b still holds the chunk with "hello". Growing
  // that piece to eleven bytes would write into shared memory.
  EXPECT_EQ(piece_lengths(a), (std::vector<int>{5, 6}));

  b.prepend("> ");
  b.append("!");
  EXPECT_EQ(bytes_of(b), "> hello!");
  EXPECT_EQ(bytes_of(a), "hello world");

  // Once the other holder is gone the chunk is exclusive again and grows in
  // place.
  netbuf c = netbuf::from_string("abc");
  {
    netbuf d(c);
    c.append("d");
    // While d lives, c is not the only holder, so the "d" cannot join the three bytes that are
    // already there.
    EXPECT_EQ(piece_lengths(c), (std::vector<int>{3, 1}));
  }
  netbuf e = netbuf::from_string("xyz");
  {
    netbuf f(e);
  }
  // f is gone by now and e is the sole holder again, so the piece grows from three to four bytes
  // instead of getting a neighbour.
  e.append("w");
  EXPECT_EQ(piece_lengths(e), (std::vector<int>{4}));
  EXPECT_EQ(bytes_of(e), "xyzw");
}

TEST(NetbufTest, SubRangeCopiesShareAndClampTheRange) {
  netbuf source = from_pieces({"ab", "cd", "ef"});
  struct Case {
    int start;
    int length;
    std::string expected;
  };
  // A negative start is raised to 0 without shortening the length, so {-5, 2} still yields two
  // bytes. {4, 10} is cut to the two bytes that exist, and a start at or behind the end yields
  // nothing. With {INT_MAX, INT_MAX} the sum of start and length does not fit an int, so the range
  // cannot be clamped by adding the two first.
  const Case cases[] = {
      {0, INT_MAX, "abcdef"}, {0, 6, "abcdef"}, {1, 3, "bcd"}, {2, 2, "cd"},   {4, 10, "ef"},
      {5, 1, "f"},            {6, 1, ""},       {10, 1, ""},   {-5, 2, "ab"}, {2, 0, ""},
      {2, -1, ""},            {INT_MAX, INT_MAX, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.length));
    netbuf part(source, c.start, c.length);
    EXPECT_EQ(bytes_of(part), c.expected);
    EXPECT_EQ(part.size(), static_cast<int>(c.expected.size()));
  }
  netbuf middle(source, 1, 3);
  std::vector<const char*> starts = piece_starts(source);
  // The range from 1 for 3 covers "b" and "cd". Both pieces point into the memory of the source,
  // the first one a byte further on, so a sub-range shifts its window rather than copying.
  EXPECT_EQ(piece_starts(middle), (std::vector<const char*>{starts[0] + 1, starts[1]}));
  EXPECT_EQ(bytes_of(source), "abcdef");

  netbuf empty;
  EXPECT_TRUE(netbuf(empty, 0, 10).empty());
}

TEST(NetbufTest, FrontMergesSmallFrontPieces) {
  struct Case {
    std::vector<int> pieces;
    int max;
    int front_length;
    std::vector<int> after;
  };
  // Whole pieces are joined from the front as long as their sum stays within max. {1, 1, 1, 10}
  // with max 4 gives 3, since adding the 10 would make 13. {2, 2, 2} gives 4 and leaves the last
  // piece alone. The first piece is handed out in full even when it is longer than max, or when
  // max is zero or negative.
  const Case cases[] = {
      {{1, 1, 1, 10}, 4, 3, {3, 10}},
      {{10, 1}, 4, 10, {10, 1}},
      {{2, 2, 2}, 4, 4, {4, 2}},
      {{1, 1, 1, 1, 1}, 3, 3, {3, 1, 1}},
      {{3, 2}, 4, 3, {3, 2}},
      {{1, 10}, 4, 1, {1, 10}},
      {{1, 2, 3}, 100, 6, {6}},
      {{1, 2, 3}, 6, 6, {6}},
      {{5}, 2, 5, {5}},
      {{1, 1}, 0, 1, {1, 1}},
      {{1, 1, 1}, -5, 1, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("max " + std::to_string(c.max) + ", " + std::to_string(c.pieces.size()) + " pieces");
    netbuf buffer = from_lengths(c.pieces);
    const std::string before = bytes_of(buffer);
    const char* data;
    int length;
    buffer.front(data, length, c.max);
    ASSERT_EQ(length, c.front_length);
    EXPECT_EQ(std::string(data, static_cast<size_t>(length)), before.substr(0, static_cast<size_t>(length)));
    // front may change the layout of the buffer it reads: the joined pieces stay joined after the
    // call, while the bytes remain the same.
    EXPECT_EQ(piece_lengths(buffer), c.after);
    EXPECT_EQ(bytes_of(buffer), before);
  }

  netbuf empty;
  // Both outputs start with values that an empty buffer must overwrite; leaving them untouched
  // would fail here.
  const char* data = "unchanged";
  int length = 7;
  empty.front(data, length, 10);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0);
}

TEST(NetbufTest, WholeAndToStringJoinThePieces) {
  netbuf buffer = from_pieces({"ab", "cd", "ef"});
  EXPECT_EQ(buffer.to_string(), "abcdef");
  // to_string joins the pieces inside the buffer as well, so it changes the layout although the
  // content is unchanged.
  EXPECT_EQ(piece_lengths(buffer), (std::vector<int>{6}));
  EXPECT_EQ(netbuf().to_string(), "");
}

TEST(NetbufTest, CopyOutTakesFromEitherEndInBufferOrder) {
  struct Case {
    const char* operation;
    int length;
    std::string copied;
    std::string left;
  };
  // Lengths are clamped to what the buffer holds, and zero or negative ones copy nothing. Bytes
  // taken from the back keep their reading order: three from "ab", "cd", "ef" give "def", which
  // spans two pieces. INT_MIN is listed because negating it overflows.
  const Case cases[] = {
      {"copy_front", 3, "abc", "abcdef"}, {"copy_front", 10, "abcdef", "abcdef"},
      {"take_front", 4, "abcd", "ef"},    {"take_front", 2, "ab", "cdef"},
      {"take_back", 3, "def", "abc"},     {"take_back", 1, "f", "abcde"},
      {"take_back", 5, "bcdef", "a"},     {"take_back", 10, "abcdef", ""},
      {"take_front", 0, "", "abcdef"},    {"take_back", -1, "", "abcdef"},
      {"copy_front", INT_MIN, "", "abcdef"},
      {"copy_back", 3, "def", "abcdef"},  {"copy_back", 5, "bcdef", "abcdef"},
      {"copy_back", 10, "abcdef", "abcdef"}, {"copy_back", -3, "", "abcdef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.length));
    netbuf buffer = from_pieces({"ab", "cd", "ef"});
    char destination[16];
    // The filler lets the check of the byte right behind the result notice a copy that runs too
    // far. The longest result is 6 bytes, so that byte always lies inside the 16.
    std::memset(destination, '#', sizeof(destination));
    int copied = 0;
    if (std::string(c.operation) == "copy_front")
      copied = buffer.copy_front(destination, c.length);
    else if (std::string(c.operation) == "copy_back")
      copied = buffer.copy_back(destination, c.length);
    else if (std::string(c.operation) == "take_front")
      copied = buffer.take_front(destination, c.length);
    else
      copied = buffer.take_back(destination, c.length);
    ASSERT_EQ(copied, static_cast<int>(c.copied.size()));
    EXPECT_EQ(std::string(destination, c.copied.size()), c.copied);
    EXPECT_EQ(destination[c.copied.size()], '#');
    EXPECT_EQ(bytes_of(buffer), c.left);
    EXPECT_EQ(buffer.size(), static_cast<int>(c.left.size()));
  }
}

TEST(NetbufTest, TakeBackOfThreeFromAbcdef) {
  // All six bytes sit in one piece here, so the take has to trim inside a piece, where the cases
  // above drop or trim pieces of two bytes.
  netbuf buffer = netbuf::from_string("abcdef");
  char last[3];
  ASSERT_EQ(buffer.take_back(last, 3), 3);
  EXPECT_EQ(std::string(last, 3), "def");
  EXPECT_EQ(buffer.to_string(), "abc");
}

TEST(NetbufTest, EraseDropsWholePiecesAndTrimsTheLastOneTouched) {
  struct Case {
    bool back;
    int length;
    std::string left;
    std::vector<int> pieces;
  };
  // Erasing 3 from the front drops "ab" whole and cuts 'c' off "cd", which leaves lengths {1, 2}.
  // A piece that is used up disappears rather than staying with length zero. Too large a length
  // empties the buffer, and zero or less changes nothing.
  const Case cases[] = {
      {false, 1, "bcdef", {1, 2, 2}}, {false, 2, "cdef", {2, 2}}, {false, 3, "def", {1, 2}},
      {true, 3, "abc", {2, 1}},       {true, 4, "ab", {2}},       {true, 6, "", {}},
      {false, 100, "", {}},           {true, 0, "abcdef", {2, 2, 2}},
      {false, -1, "abcdef", {2, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.back ? "back " : "front ") + std::to_string(c.length));
    netbuf buffer = from_pieces({"ab", "cd", "ef"});
    if (c.back)
      buffer.erase_back(c.length);
    else
      buffer.erase_front(c.length);
    EXPECT_EQ(bytes_of(buffer), c.left);
    EXPECT_EQ(piece_lengths(buffer), c.pieces);
    EXPECT_EQ(buffer.size(), static_cast<int>(c.left.size()));
  }

  netbuf buffer = from_pieces({"ab", "cd"});
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(piece_lengths(buffer).empty());
  // A cleared buffer remains usable: clearing drops the content, not the handle.
  buffer.append("again");
  EXPECT_EQ(bytes_of(buffer), "again");
}

TEST(NetbufTest, FindStopsAtTheLimit) {
  netbuf buffer = from_pieces({"hel", "lo w", "orld"});
  struct Case {
    char c;
    int limit;
    int expected;
  };
  // The limit is the number of bytes searched, not the last index allowed: 'w' at index 6 is found
  // with limit 7 but not with 6. Indexes count from the start of the buffer across pieces, so 'd'
  // in the third piece is at 10. A limit of zero or less finds nothing.
  const Case cases[] = {
      {'w', INT_MAX, 6}, {'w', 7, 6}, {'w', 6, -1}, {'o', INT_MAX, 4}, {'h', 1, 0},
      {'h', 0, -1},      {'h', -3, -1}, {'z', INT_MAX, -1}, {'d', 11, 10}, {'d', 10, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.c) + " limit " + std::to_string(c.limit));
    EXPECT_EQ(buffer.find(c.c, c.limit), c.expected);
  }
  EXPECT_EQ(netbuf().find('a', INT_MAX), -1);
}

TEST(NetbufTest, CompareDecidesByFirstDifferenceThenByLength) {
  struct Case {
    std::vector<std::string> pieces;
    std::string data;
    int length;
    int expected;
  };
  // The first differing byte decides before the length does, so "b" is greater than "abc". Bytes
  // compare as unsigned, which puts "\xff" above "\x01" even where char is signed. A negative
  // length counts as zero, and results are exactly -1, 0 or 1.
  const Case cases[] = {
      {{"abcd"}, "abc", 3, 1},
      {{"abcd"}, "abcde", 5, -1},
      {{"ab", "cd"}, "abcd", 4, 0},
      {{"ab", "cd"}, "abce", 4, -1},
      {{"ab", "cd"}, "abcc", 4, 1},
      {{"a", "b", "c"}, "abc", 3, 0},
      {{"\xff"}, "\x01", 1, 1},
      {{"\x01"}, "\xff", 1, -1},
      {{"abc"}, "abc", -4, 1},
      {{}, "", 0, 0},
      {{}, "a", 1, -1},
      {{"b"}, "abc", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.data + "' length " + std::to_string(c.length));
    EXPECT_EQ(from_pieces(c.pieces).compare(c.data.data(), c.length), c.expected);
  }
}

TEST(NetbufTest, AppendMoveOfStringSharesLongStringsAndCopiesShortOnes) {
  struct Case {
    size_t length;
    bool compact;
    bool shared;
  };
  // With compact set, sharing begins at 4096 bytes: 4095 is still copied. Without it, 100 bytes
  // are shared already, but 5 are not. In common standard libraries so short a string lies inside
  // the string object itself, and its memory would vanish with the object.
  const Case cases[] = {
      {5000, true, true},  {100, true, false}, {4095, true, false}, {4096, true, true},
      {100, false, true},  {5, false, false},  {0, false, false},   {0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.compact ? " compact" : ""));
    std::string text(c.length, 'q');
    for (size_t i = 0; i < c.length; ++i)
      text[i] = static_cast<char>('a' + i % 26);
    const std::string expected = text;
    // Must be read before the move, since text is empty afterwards. It is only compared with piece
    // addresses later on.
    const char* original = text.data();

    netbuf buffer = netbuf::from_string("<");
    buffer.append_move(text, c.compact);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(bytes_of(buffer), "<" + expected);
    std::vector<const char*> starts = piece_starts(buffer);
    if (c.shared) {
      // The "<" stays one piece and the string becomes the second, at its old address: the
      // characters were taken over without a copy.
      ASSERT_EQ(starts.size(), 2u);
      EXPECT_EQ(starts[1], original);
    } else {
      EXPECT_EQ(std::count(starts.begin(), starts.end(), original), 0);
      // A string that is not shared must leave the same layout as a plain append of the same
      // bytes. That also covers length 0, which adds no piece.
      netbuf copied = netbuf::from_string("<");
      copied.append(expected);
      EXPECT_EQ(piece_lengths(buffer), piece_lengths(copied));
    }
  }
}

TEST(NetbufTest, AppendMoveOfStringKeepsTheBytesAfterTheStringObjectIsGone) {
  netbuf buffer;
  {
    std::string text(6000, 'k');
    buffer.append_move(text, true);
  }
  netbuf copy(buffer);
  // Leaves copy as the only holder. The string object went out of scope before that, so the bytes
  // must live on through the chunk alone.
  buffer.clear();
  EXPECT_EQ(bytes_of(copy), std::string(6000, 'k'));
}

TEST(NetbufTest, ExternalMemoryIsHandedBackOnceByItsLastHolder) {
  static char memory[] = "external";
  free_counter counter;
  {
    netbuf a;
    a.append_raw(memory, 8, false, free_counter::count, &counter, false);
    netbuf b(a);
    netbuf c(a, 2, 3);
    // Once a and b are cleared, only the three bytes "ter" in c still refer to the memory. That is
    // enough to keep all of it, so the callback must wait until c ends with the block.
    a.clear();
    b.clear();
    EXPECT_EQ(counter.calls, 0);
    EXPECT_EQ(bytes_of(c), "ter");
  }
  EXPECT_EQ(counter.calls, 1);
}

TEST(NetbufTest, ExternalOfNoBytesIsHandedBackAtOnce) {
  static char memory[] = "x";
  struct Case {
    int length;
    bool compact;
  };
  // With nothing to hold, no piece is created that could call back later, so the callback runs
  // during the append itself. Otherwise the caller would never get the memory back.
  const Case cases[] = {{0, false}, {0, true}, {-1, false}, {INT_MIN, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    free_counter counter;
    netbuf buffer = netbuf::from_string("ab");
    buffer.append_raw(memory, c.length, true, free_counter::count, &counter, c.compact);
    EXPECT_EQ(counter.calls, 1);
    EXPECT_EQ(bytes_of(buffer), "ab");
  }

  // Through the table directly, at the front and in the older entry too.
  const netbuf_impl* table = netbuf_imp::own_table();
  free_counter counter;
  netbuf buffer;
  auto* state = static_cast<netbuf_imp::buffer_state*>(buffer.get_ptr());
  table->nb_append_external(state, memory, 0, 0, 0, free_counter::count, &counter, 0);
  table->nb_append_external_v1(state, memory, 0, 1, 0, free_counter::count, &counter);
  EXPECT_EQ(counter.calls, 2);
  EXPECT_TRUE(buffer.empty());
}

TEST(NetbufTest, CompactExternalIsCopiedAndHandedBackWhenTooManyPieces) {
  static const char byte = 'p';
  netbuf buffer;
  // The pieces all point at the same single byte and still are not merged, so the buffer reaches
  // exactly 128 pieces.
  for (int i = 0; i < 128; ++i)
    buffer.append_raw_static(&byte, 1, false);
  EXPECT_EQ(piece_lengths(buffer).size(), 128u);

  static char last[] = "z";
  free_counter counter;
  buffer.append_raw(last, 1, false, free_counter::count, &counter, true);
  // The call happens while the buffer still exists: the byte was copied into the joined piece, so
  // nothing refers to the external memory any more.
  EXPECT_EQ(counter.calls, 1);
  EXPECT_EQ(piece_lengths(buffer), (std::vector<int>{129}));
  EXPECT_EQ(bytes_of(buffer), std::string(128, 'p') + "z");
}

TEST(NetbufTest, NonCompactPiecesAreJoinedBeforeTheNextAllocation) {
  static const char byte = 'p';
  netbuf buffer;
  // Without the compact flag nothing is joined on the way, so the number of pieces goes well past
  // 128.
  for (int i = 0; i < 300; ++i)
    buffer.append_raw_static(&byte, 1, false);
  EXPECT_EQ(piece_lengths(buffer).size(), 300u);
  // This append needs memory of its own, and that is the point where the 300 pieces collapse into
  // one, with the new byte in the same piece.
  buffer.append("!");
  EXPECT_EQ(piece_lengths(buffer), (std::vector<int>{301}));
  EXPECT_EQ(bytes_of(buffer), std::string(300, 'p') + "!");
}

TEST(NetbufTest, AppendingBuffersNeverKeepsMoreThan128Pieces) {
  netbuf buffer;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    std::string one(1, static_cast<char>('a' + i % 26));
    buffer.append(netbuf::from_string(one));
    expected += one;
    // Checked after each append, since a look at the end alone would miss a moment in which the
    // limit was exceeded.
    ASSERT_LE(piece_lengths(buffer).size(), 128u) << i;
  }
  EXPECT_EQ(bytes_of(buffer), expected);
}

TEST(NetbufTest, ExternalNextToASmallWindowOfALargeChunkCopiesTheWindow) {
  // The window is copied into a chunk of its own length (a cache class only
  // when it is below twice the length); the room left behind it shows which.
  struct Case {
    int window;
    int room_after_window;
  };
  // A 65-byte window gets the 128 class, as 128 is below 130, and 63 bytes stay free. For 64 bytes
  // 128 is not below twice the length, so the copy is exact and nothing is left. Likewise 200 is
  // exact, as 512 is not below 400, while 300 takes the 512 class and leaves 212.
  const Case cases[] = {{10, 0}, {64, 0}, {65, 63}, {100, 28}, {200, 0}, {300, 212}};
  static const char external[] = "EXT";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    netbuf buffer;
    std::string bytes(static_cast<size_t>(c.window), 'w');
    buffer.append(bytes);
    buffer.append_raw_static(external, 3, false);
    EXPECT_EQ(bytes_of(buffer), bytes + "EXT");
    // Removing the external piece makes the copied window the last piece again, so the next wish
    // can reach the room behind it.
    buffer.erase_back(3);

    char* room;
    int got;
    buffer.wish_allocate_back(1, room, got);
    if (c.room_after_window == 0) {
      EXPECT_EQ(got, 1);
      EXPECT_EQ(piece_lengths(buffer), (std::vector<int>{c.window, 1}));
    } else {
      EXPECT_EQ(got, c.room_after_window);
      EXPECT_EQ(piece_lengths(buffer), (std::vector<int>{c.window + got}));
    }
  }
}

TEST(NetbufTest, ExternalAtTheFrontCopiesTheFirstWindow) {
  const netbuf_impl* table = netbuf_imp::own_table();
  static char external[] = "EXT";
  netbuf buffer = netbuf::from_string("tail");
  const char* before = piece_starts(buffer)[0];
  table->nb_append_external(static_cast<netbuf_imp::buffer_state*>(buffer.get_ptr()), external, 3, 0, 0, nullptr,
                            nullptr, 0);
  EXPECT_EQ(bytes_of(buffer), "EXTtail");
  std::vector<const char*> starts = piece_starts(buffer);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], external);
  // The address of "tail" has changed: putting external memory in front of it moved those four
  // bytes to another chunk, just as happens to the last window when appending.
  EXPECT_NE(starts[1], before);
}

TEST(NetbufTest, WritableExternalMemoryGrowsInPlaceOnlyWhileExclusive) {
  char memory[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  struct Case {
    bool writable;
    bool shared;
    bool in_place;
  };
  // Growing in place needs both conditions: memory declared writable and no second holder. Either
  // one missing sends the new bytes to a separate piece.
  const Case cases[] = {{true, false, true}, {false, false, false}, {true, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.writable ? "writable" : "read-only") + (c.shared ? " shared" : ""));
    netbuf buffer;
    buffer.append_raw(memory, 8, c.writable, nullptr, nullptr, false);
    // Shrinks the window to "abcd", so four bytes of the array lie free behind it. Growth in place
    // has to start exactly at memory + 4.
    buffer.erase_back(4);
    netbuf other;
    if (c.shared)
      other = buffer;
    char* grown = buffer.allocate_back(2);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(grown == memory + 4, c.in_place);
    // In the first case this changes the array itself. The later cases are unaffected, because
    // they erase those last four bytes before looking at anything.
    grown[0] = 'X';
    grown[1] = 'Y';
    EXPECT_EQ(bytes_of(buffer), "abcdXY");
    EXPECT_EQ(piece_lengths(buffer).size(), c.in_place ? 1u : 2u);
  }
}

TEST(NetbufTest, AllocateAndWishAllocateOfNothingDoNothing) {
  netbuf buffer = netbuf::from_string("ab");
  const int lengths[] = {0, -1, INT_MIN};
  for (int length : lengths) {
    SCOPED_TRACE(length);
    EXPECT_EQ(buffer.allocate_back(length), nullptr);
    EXPECT_EQ(buffer.allocate_front(length), nullptr);
    char sentinel;
    // Starting from a valid address shows that the call really sets the pointer to null rather
    // than leaving it as it was.
    char* room = &sentinel;
    int got = 5;
    buffer.wish_allocate_back(length, room, got);
    EXPECT_EQ(room, nullptr);
    EXPECT_EQ(got, 0);
    // The null room handed out for nothing copies nothing back in.
    buffer.append(room, length);
    buffer.prepend(room, length);
    EXPECT_EQ(bytes_of(buffer), "ab");
  }
}

TEST(NetbufTest, WishAllocateOffersTheFreeRoomOfTheLastChunk) {
  netbuf buffer;
  char* room;
  int got;
  buffer.wish_allocate_back(100, room, got);
  ASSERT_EQ(got, 100);
  std::memset(room, 'a', 100);
  // Offered room belongs to the content from the moment it is handed out, before anything is
  // written to it. Callers must fill it or erase what they don't use.
  EXPECT_EQ(buffer.size(), 100);

  // The 128-byte class served the first wish; its rest comes next.
  buffer.wish_allocate_back(5, room, got);
  ASSERT_EQ(got, 28);
  std::memset(room, 'b', 28);
  EXPECT_EQ(buffer.size(), 128);

  buffer.wish_allocate_back(1, room, got);
  ASSERT_EQ(got, 1);
  *room = 'c';
  EXPECT_EQ(bytes_of(buffer), std::string(100, 'a') + std::string(28, 'b') + "c");
  EXPECT_EQ(piece_lengths(buffer), (std::vector<int>{128, 1}));

  netbuf copy(buffer);
  // The last chunk is now shared with copy, so its spare bytes may not be offered. The wish gets a
  // new piece of exactly three bytes, and the copy stays at 129.
  buffer.wish_allocate_back(3, room, got);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(piece_lengths(buffer), (std::vector<int>{128, 1, 3}));
  EXPECT_EQ(copy.size(), 129);
}

TEST(NetbufTest, CachedChunksTakeTheSizeOfTheirClass) {
  struct Case {
    int wish;
    int room_after;
  };
  // The room left is the class size minus the wish, with classes of 128, 512, 2048, 8192 and 65536
  // bytes: 129 + 383 = 512 and 2049 + 6143 = 8192. A wish that fills its class leaves nothing, and
  // above 65536 the chunk is exactly as large as asked for.
  const Case cases[] = {
      {1, 127},      {100, 28},   {128, 0},   {129, 383},  {512, 0},     {600, 1448},
      {2049, 6143},  {5000, 3192}, {8193, 57343}, {65536, 0}, {65537, 0}, {200000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wish);
    netbuf buffer;
    char* room;
    int got;
    buffer.wish_allocate_back(c.wish, room, got);
    ASSERT_EQ(got, c.wish);
    std::memset(room, 'w', static_cast<size_t>(got));
    // The first wish only ever grants what was asked for. The second, for a single byte, brings
    // the spare room to light: it gets all of the rest, or one byte in a new chunk if there is
    // none.
    buffer.wish_allocate_back(1, room, got);
    if (c.room_after == 0) {
      EXPECT_EQ(got, 1);
      EXPECT_EQ(piece_lengths(buffer), (std::vector<int>{c.wish, 1}));
    } else {
      EXPECT_EQ(got, c.room_after);
      EXPECT_EQ(piece_lengths(buffer), (std::vector<int>{c.wish + c.room_after}));
    }
  }
}

TEST(NetbufTest, AFreedChunkIsNotTheNextOneHandedOut) {
  // Cache items are reused first in, first out, so memory that was just
  // let go of is not written again at once.
  const char* freed;
  {
    netbuf first = netbuf::from_string("x");
    // Kept only to be compared. The chunk is given up when first leaves this block, so nothing may
    // be read through the pointer.
    freed = piece_starts(first)[0];
  }
  netbuf second = netbuf::from_string("y");
  EXPECT_NE(piece_starts(second)[0], freed);
}

// The leak checker of the sanitizer build runs when the program ends: it
// must find every cache block reachable, also those whose items were all
// handed out and given back, whose free-list links sit on 4-byte
// boundaries.
TEST(NetbufTest, CacheBlocksStayReachableWhenTheirItemsComeBack) {
  std::vector<netbuf> held;
  // from_buffer copies the bytes, so the temporary string may end with the statement. The buffers
  // are held together, so no chunk returns before all 120 are out, and 16413 bytes fall into the
  // largest class, 8193 to 65536.
  for (int i = 0; i < 120; ++i) held.push_back(netbuf::from_buffer(std::string(16413, 'b').data(), 16413));
  EXPECT_EQ(held.back().size(), 16413);
  held.clear();
}

TEST(NetbufTest, LargeAllocationsGetChunksOfTheirOwnSize) {
  netbuf buffer;
  char* bytes = buffer.allocate_back(100000);
  ASSERT_NE(bytes, nullptr);
  std::memset(bytes, 'L', 100000);
  EXPECT_EQ(buffer.size(), 100000);
  // 100000 is above the largest class, so the chunk has no spare byte and even a single character
  // starts a new piece.
  buffer.append("x");
  EXPECT_EQ(piece_lengths(buffer), (std::vector<int>{100000, 1}));

  char* front = buffer.allocate_front(70000);
  ASSERT_NE(front, nullptr);
  std::memset(front, 'F', 70000);
  EXPECT_EQ(bytes_of(buffer), std::string(70000, 'F') + std::string(100000, 'L') + "x");
}

TEST(NetbufTest, AppendMoveOfBufferMovesPiecesAndEmptiesTheOther) {
  struct Case {
    std::vector<std::string> target;
    bool back;
    std::string expected;
  };
  const Case cases[] = {
      {{}, true, "xyz"},          {{}, false, "xyz"},          {{"ab", "c"}, true, "abcxyz"},
      {{"ab", "c"}, false, "xyzabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.back ? "append " : "prepend ") + std::to_string(c.target.size()));
    netbuf target = from_pieces(c.target);
    netbuf other = from_pieces({"x", "yz"});
    // Taken before the move, because other has no pieces left afterwards. Finding the same
    // addresses in the target proves that the pieces were moved and not copied.
    std::vector<const char*> moved = piece_starts(other);
    if (c.back)
      target.append_move(other);
    else
      target.prepend_move(other);
    EXPECT_EQ(bytes_of(target), c.expected);
    EXPECT_TRUE(other.empty());
    EXPECT_TRUE(piece_lengths(other).empty());
    std::vector<const char*> starts = piece_starts(target);
    if (c.back)
      EXPECT_EQ(std::vector<const char*>(starts.end() - 2, starts.end()), moved);
    else
      EXPECT_EQ(std::vector<const char*>(starts.begin(), starts.begin() + 2), moved);

    // The emptied buffer must start on fresh memory: writing into a chunk it gave away would show
    // up in the target.
    other.append("again");
    EXPECT_EQ(bytes_of(other), "again");
    EXPECT_EQ(bytes_of(target), c.expected);
  }
}

TEST(NetbufTest, AppendBufferSharesAtTheBack) {
  netbuf target = netbuf::from_string("ab");
  netbuf other = from_pieces({"cd", "ef"});
  target.append(other);
  EXPECT_EQ(bytes_of(target), "abcdef");
  EXPECT_EQ(bytes_of(other), "cdef");
  std::vector<const char*> starts = piece_starts(target);
  // The first piece, "ab", is the target's own. The ones behind it must be the very pieces of
  // other, which keeps its content too.
  EXPECT_EQ(std::vector<const char*>(starts.begin() + 1, starts.end()), piece_starts(other));

  // The shared chunks are now written by neither side.
  netbuf grown = netbuf::from_string("gh");
  netbuf holder;
  holder.append(grown);
  grown.append("i");
  EXPECT_EQ(piece_lengths(grown), (std::vector<int>{2, 1}));
  holder.append("!");
  EXPECT_EQ(piece_lengths(holder), (std::vector<int>{2, 1}));
  EXPECT_EQ(bytes_of(grown), "ghi");
  EXPECT_EQ(bytes_of(holder), "gh!");
}

TEST(NetbufTest, AppendBufferAtTheFrontKeepsTheOthersOrder) {
  netbuf target = netbuf::from_string("gh");
  netbuf other = from_pieces({"ab", "cd", "ef"});
  // The last argument chooses the end, 0 for the front. The pieces must keep their order among
  // themselves: pushing them to the front one by one from first to last would give "efcdabgh".
  netbuf_imp::own_table()->nb_append_buffer(static_cast<netbuf_imp::buffer_state*>(target.get_ptr()),
                                            static_cast<netbuf_imp::buffer_state*>(other.get_ptr()), 0);
  EXPECT_EQ(bytes_of(target), "abcdefgh");
  EXPECT_EQ(target.size(), 8);
}

TEST(NetbufTest, AdoptedArraysBecomePieces) {
  const netbuf_impl* table = netbuf_imp::own_table();
  netbuf buffer = netbuf::from_string("mid");
  auto* state = static_cast<netbuf_imp::buffer_state*>(buffer.get_ptr());

  char* back = table->nb_alloc_array(4);
  std::memcpy(back, "back", 4);
  // The buffer takes over the array, so it must not be freed here. The last argument is 1 for the
  // back and 0 for the front, as with whole buffers.
  table->nb_append_array(state, back, 4, 1);
  char* front = table->nb_alloc_array(5);
  std::memcpy(front, "front", 5);
  table->nb_append_array(state, front, 5, 0);
  // No bytes: the array is freed, which the leak checker would report.
  table->nb_append_array(state, table->nb_alloc_array(3), 0, 1);

  EXPECT_EQ(bytes_of(buffer), "frontmidback");
  // The pieces start at the addresses of the arrays, so they were adopted without copying.
  EXPECT_EQ(piece_starts(buffer)[0], front);
  EXPECT_EQ(piece_starts(buffer)[2], back);
  buffer.append("!");
  EXPECT_EQ(bytes_of(buffer), "frontmidback!");

  netbuf grown;
  grown.append("ab");
  char* tail = table->nb_alloc_array(2);
  std::memcpy(tail, "cd", 2);
  table->nb_append_array(static_cast<netbuf_imp::buffer_state*>(grown.get_ptr()), tail, 2, 1);
  // The chunk with "ab" was the last one when the small append wrote to it. Now "cd" follows, so
  // the "e" has to go behind that and not into the room after "ab".
  grown.append("e");
  EXPECT_EQ(bytes_of(grown), "abcde");

  void* loose = table->nb_alloc_array(16);
  // An array that was never given to a buffer still belongs to the caller and goes back through
  // nb_free.
  table->nb_free(loose);
}

TEST(NetbufTest, RawHandlesCrossAsOnePointer) {
  netbuf a = netbuf::from_string("shared");
  void* handle = a.get_ptr();

  // With true the constructor copies: the new handle has a state of its own and shares only the
  // chunks.
  netbuf copied(handle, true);
  EXPECT_NE(copied.get_ptr(), handle);
  EXPECT_EQ(bytes_of(copied), "shared");
  EXPECT_EQ(piece_starts(copied), piece_starts(a));

  void* detached = a.detach_ptr();
  EXPECT_EQ(detached, handle);
  EXPECT_EQ(a.get_ptr(), nullptr);
  // With false the constructor takes the pointer over. Since a was detached before, the state has
  // exactly one owner; without the detach both handles would release it.
  netbuf adopted(detached, false);
  EXPECT_EQ(adopted.get_ptr(), handle);
  EXPECT_EQ(bytes_of(adopted), "shared");

  netbuf assigned = netbuf::from_string("old");
  // The pointer is still good, because adopted owns it now. Assigning from it copies the content
  // into a separate state and leaves adopted as it is.
  assigned.assign_from_ptr(handle);
  EXPECT_EQ(bytes_of(assigned), "shared");
  EXPECT_NE(assigned.get_ptr(), handle);

  void* own = assigned.get_ptr();
  // Assigning a handle's own pointer must change nothing. Releasing the old state first would
  // destroy the source of the copy.
  assigned.assign_from_ptr(own);
  EXPECT_EQ(assigned.get_ptr(), own);
  EXPECT_EQ(bytes_of(assigned), "shared");
}

TEST(NetbufTest, AssignmentsAndSwap) {
  netbuf a = netbuf::from_string("aaa");
  netbuf b = netbuf::from_string("bb");

  void* a_state = a.get_ptr();
  const netbuf& same = a;
  // Self-assignment has to keep both state and bytes, for the same reason as assigning its own
  // pointer above.
  a = same;
  EXPECT_EQ(a.get_ptr(), a_state);
  EXPECT_EQ(bytes_of(a), "aaa");

  a.swap(b);
  // Swapping exchanges the state pointers, so the addresses of the states travel with the content.
  EXPECT_EQ(bytes_of(a), "bb");
  EXPECT_EQ(bytes_of(b), "aaa");
  EXPECT_EQ(b.get_ptr(), a_state);

  netbuf c;
  c = std::move(b);
  EXPECT_EQ(c.get_ptr(), a_state);
  EXPECT_EQ(b.get_ptr(), nullptr);
  // The move left b without any state, with a null pointer. Assigning to it must work all the same
  // and give it a new one.
  b = a;
  EXPECT_EQ(bytes_of(b), "bb");

  netbuf d(std::move(c));
  EXPECT_EQ(c.get_ptr(), nullptr);
  EXPECT_EQ(bytes_of(d), "aaa");
}

TEST(NetbufTest, IteratorCopiesMoveOnTheirOwn) {
  netbuf buffer = from_pieces({"a", "bc", "def"});
  netbuf::iterator first(buffer);
  first.next();
  // Copied while standing on "bc". Each iterator then keeps its own place, so moving second on to
  // "def" and past the end leaves first where it was.
  netbuf::iterator second(first);
  second.next();
  const char* data;
  int length;
  first.get(data, length);
  EXPECT_EQ(std::string(data, static_cast<size_t>(length)), "bc");
  second.get(data, length);
  EXPECT_EQ(std::string(data, static_cast<size_t>(length)), "def");
  second.next();
  EXPECT_FALSE(second.valid());
  EXPECT_TRUE(first.valid());

  netbuf empty;
  EXPECT_FALSE(netbuf::iterator(empty).valid());
}

TEST(NetbufTest, MakersAndAppendersOfCopiedBytes) {
  // The length comes from the string object, so a null byte in the middle is content and does not
  // end it.
  EXPECT_EQ(bytes_of(netbuf::from_string(std::string("a\0b", 3))), std::string("a\0b", 3));
  EXPECT_EQ(bytes_of(netbuf::from_string("text")), "text");
  EXPECT_EQ(bytes_of(netbuf::from_buffer("bytes", 3)), "byt");
  EXPECT_TRUE(netbuf::from_buffer("bytes", 0).empty());
  EXPECT_TRUE(netbuf::from_buffer("bytes", -2).empty());
  EXPECT_TRUE(netbuf::from_string("").empty());

  netbuf buffer;
  buffer.append('c');
  buffer.append(std::string("de"));
  buffer.prepend(std::string("ab"));
  // Appending an empty string is allowed and adds nothing.
  buffer.append(std::string());
  EXPECT_EQ(bytes_of(buffer), "abcde");
}

TEST(NetbufTest, AppendFromBackAddsTheLastBytes) {
  netbuf buffer = from_pieces({"ab", "cd", "ef"});
  struct Case {
    int n;
    std::string added;
  };
  const Case cases[] = {{0, ""}, {-1, ""}, {1, "f"}, {3, "def"}, {4, "cdef"}, {6, "abcdef"}, {100, "abcdef"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::string text = ">";
    buffer.append_from_back(text, c.n);
    EXPECT_EQ(text, ">" + c.added);
    // Unlike to_string, this leaves the pieces unjoined, and unlike take_back it removes nothing,
    // so one buffer serves all the cases. A count beyond the six bytes adds all of them.
    EXPECT_EQ(piece_lengths(buffer), (std::vector<int>{2, 2, 2}));
  }
}

TEST(NetbufTest, SharedChunksAreReleasedSafelyFromManyThreads) {
  netbuf original = netbuf::from_string("payload");
  // Each thread works on a handle of its own; what they share is the chunk with "payload". So it
  // is the count of holders that is changed concurrently, not the state of one buffer.
  std::vector<netbuf> copies(4, original);
  std::vector<std::thread> threads;
  for (netbuf& mine : copies) {
    threads.emplace_back([&mine] {
      for (int i = 0; i < 5000; ++i) {
        netbuf copy(mine);
        netbuf part(copy, 1, 3);
        // The chunk has other holders here, so the "x" has to go to a new one. Writing it in place
        // would let the threads write over each other.
        copy.append("x");
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Has to come after the joins, since the threads refer to the elements of this vector. It also
  // drops the last references besides that of original.
  copies.clear();
  // Every reference taken by the threads is gone again, so the chunk is
  // exclusive and grows in place.
  original.append("!");
  EXPECT_EQ(piece_lengths(original), (std::vector<int>{8}));
  EXPECT_EQ(bytes_of(original), "payload!");
}

// Random operations on a few buffers, each checked against a std::string
// that holds what the buffer must hold.
class NetbufModelTest : public testing::Test {
protected:
  static constexpr int k_buffers = 4;

  // Covers all byte values, including null and those that are negative as signed char, so neither
  // text handling nor sign mistakes go unnoticed.
  std::string random_bytes(int length) {
    std::string bytes(static_cast<size_t>(length), '\0');
    for (char& c : bytes)
      c = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random_));
    return bytes;
  }
  // Both bounds are included. Every draw advances the one generator, so adding or removing a draw
  // changes all the steps after it.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  // std::string::compare promises only the sign of its result, while netbuf's compare gives -1, 0
  // or 1, so the expected value is reduced to match.
  static int sign(int value) { return (value > 0) - (value < 0); }

  // Applies one operation to buffer i and the same change to its string. A failing ASSERT leaves
  // only this function, so the caller has to ask for a fatal failure itself. The size is the one
  // before the operation.
  void step(int operation, int i, int j) {
    netbuf& buffer = buffers_[i];
    std::string& model = models_[i];
    int size = static_cast<int>(model.size());
    switch (operation) {
      case 0: {
        std::string bytes = random_bytes(pick(0, 40));
        buffer.append(bytes.data(), static_cast<int>(bytes.size()));
        model += bytes;
        break;
      }
      case 1: {
        std::string bytes = random_bytes(pick(0, 40));
        buffer.prepend(bytes);
        model.insert(0, bytes);
        break;
      }
      case 2: {
        if (i == j)
          break;
        buffer.append(buffers_[j]);
        model += models_[j];
        break;
      }
      case 3: {
        // Reaches five past both ends, so the clamping of start and length is exercised along with
        // ordinary ranges.
        int start = pick(-5, size + 5);
        int length = pick(-5, size + 5);
        // When j equals i the next buffer serves as source instead, with 3 wrapping to 0, so the
        // range comes from another buffer.
        netbuf part(buffers_[j == i ? (i + 1) % k_buffers : j], start, length);
        const std::string& source = models_[j == i ? (i + 1) % k_buffers : j];
        int from = std::max(start, 0);
        buffer = std::move(part);
        // Repeats the clamping rules for a string: a negative start becomes 0 and keeps the
        // length. The check of from comes first because substr throws when the position lies
        // behind the end.
        model = length <= 0 || from >= static_cast<int>(source.size())
                    ? std::string()
                    : source.substr(static_cast<size_t>(from), static_cast<size_t>(length));
        break;
      }
      case 4: {
        int length = pick(-2, size + 2);
        buffer.erase_front(length);
        model.erase(0, static_cast<size_t>(std::clamp(length, 0, size)));
        break;
      }
      case 5: {
        int length = pick(-2, size + 2);
        buffer.erase_back(length);
        model.resize(static_cast<size_t>(size - std::clamp(length, 0, size)));
        break;
      }
      case 6: {
        int max = pick(-2, size + 2);
        const char* data;
        int length;
        buffer.front(data, length, max);
        ASSERT_LE(length, size);
        // data is null for an empty buffer, and a std::string must not be built from a null
        // pointer.
        ASSERT_EQ(std::string(data ? data : "", static_cast<size_t>(length)),
                  model.substr(0, static_cast<size_t>(length)));
        // Even with a max of zero or less, a buffer that has content gives out its first piece, so
        // a length of 0 means an empty buffer.
        ASSERT_EQ(length == 0, size == 0);
        break;
      }
      case 7: {
        if (i == j)
          break;
        if (pick(0, 1)) {
          buffer.append_move(buffers_[j]);
          model += models_[j];
        } else {
          buffer.prepend_move(buffers_[j]);
          model.insert(0, models_[j]);
        }
        models_[j].clear();
        break;
      }
      case 8: {
        // Half the strings are short and half lie between 4000 and 6000 bytes, on both sides of
        // the 4096 at which compact appends begin to share.
        std::string text = random_bytes(pick(0, 1) ? pick(0, 30) : pick(4000, 6000));
        // The model must take the text first, as append_move empties it.
        model += text;
        buffer.append_move(text, pick(0, 1) == 1);
        ASSERT_TRUE(text.empty());
        break;
      }
      case 9: {
        int length = pick(-2, size + 2);
        // Large enough for the whole request, although no more than the clamped length may be
        // written.
        std::string taken(static_cast<size_t>(std::max(length, 0)), '\0');
        int expected = std::clamp(length, 0, size);
        if (pick(0, 1)) {
          ASSERT_EQ(buffer.take_front(taken.data(), length), expected);
          ASSERT_EQ(taken.substr(0, static_cast<size_t>(expected)), model.substr(0, static_cast<size_t>(expected)));
          model.erase(0, static_cast<size_t>(expected));
        } else {
          ASSERT_EQ(buffer.take_back(taken.data(), length), expected);
          ASSERT_EQ(taken.substr(0, static_cast<size_t>(expected)), model.substr(static_cast<size_t>(size - expected)));
          model.resize(static_cast<size_t>(size - expected));
        }
        break;
      }
      case 10: {
        // Purely random data would almost never equal the buffer, so half the time a prefix of the
        // model is used. Raising its last byte in one of three draws yields data that differs only
        // at the very end.
        std::string data = pick(0, 1) && size > 0 ? model.substr(0, static_cast<size_t>(pick(0, size)))
                                                  : random_bytes(pick(0, 3));
        if (pick(0, 2) == 0 && !data.empty())
          data.back() = static_cast<char>(data.back() + 1);
        ASSERT_EQ(buffer.compare(data.data(), static_cast<int>(data.size())), sign(model.compare(data)));
        break;
      }
      case 11: {
        char c = static_cast<char>(pick(0, 255));
        int limit = pick(-2, size + 2);
        size_t at = model.find(c);
        // A find beyond the limit counts as not found, and this covers negative limits too. npos
        // is tested first, since casting it to int would not give a usable position.
        int expected = at == std::string::npos || static_cast<int>(at) >= limit ? -1 : static_cast<int>(at);
        ASSERT_EQ(buffer.find(c, limit), expected);
        break;
      }
      case 12: {
        char* room;
        int got;
        int wish = pick(1, 50);
        buffer.wish_allocate_back(wish, room, got);
        ASSERT_GT(got, 0);
        // Fills all the bytes offered, not just those wished for, because all of them are part of
        // the buffer now.
        std::string bytes = random_bytes(got);
        std::memcpy(room, bytes.data(), static_cast<size_t>(got));
        model += bytes;
        break;
      }
      case 13: {
        // Static storage, because the pieces point straight at it and no callback says when they
        // are done. The terminating null is left out of the possible lengths.
        static const char k_static[] = "static bytes that outlive every buffer";
        int length = pick(1, static_cast<int>(sizeof(k_static)) - 1);
        buffer.append_raw_static(k_static, length, pick(0, 1) == 1);
        model.append(k_static, static_cast<size_t>(length));
        break;
      }
      case 14: {
        if (i == j)
          break;
        buffer = buffers_[j];
        model = models_[j];
        break;
      }
      case 15: {
        // Also leaves the buffer joined, so the steps that follow get to work on a single piece
        // now and then.
        ASSERT_EQ(buffer.to_string(), model);
        break;
      }
    }
  }

  // The seed is fixed, so a failing step number can be reached again. The standard leaves the
  // method of uniform_int_distribution open, so another library may draw a different sequence.
  std::mt19937 random_{20240611};
  netbuf buffers_[k_buffers];
  std::string models_[k_buffers];
};

TEST_F(NetbufModelTest, RandomOperationsMatchAStringModel) {
  for (int n = 0; n < 40000; ++n) {
    int operation = pick(0, 15);
    int i = pick(0, k_buffers - 1);
    int j = pick(0, k_buffers - 1);
    SCOPED_TRACE("step " + std::to_string(n) + " operation " + std::to_string(operation));
    step(operation, i, j);
    if (HasFatalFailure())
      return;
    for (int b = 0; b < k_buffers; ++b) {
      // Buffers are appended to one another and would keep growing over 40000 steps. Dropping 5000
      // bytes from both sides keeps them small, and it exercises erasing across many pieces.
      if (models_[b].size() > 8000) {
        buffers_[b].erase_front(5000);
        models_[b].erase(0, 5000);
      }
      // Looks at every buffer after each step, so an operation that disturbs a buffer it was not
      // meant to touch is caught right away.
      ASSERT_EQ(buffers_[b].size(), static_cast<int>(models_[b].size())) << "buffer " << b;
    }
    // Reading the pieces brings them up to date, so the bytes are compared
    // only now and then: the operations in between must manage on their own.
    if (pick(0, 3) == 0) {
      ASSERT_EQ(bytes_of(buffers_[i]), models_[i]) << "buffer " << i;
      ASSERT_EQ(bytes_of(buffers_[j]), models_[j]) << "buffer " << j;
    }
  }
  // The comparison in the loop is only occasional and covers two buffers, so all four are compared
  // in full once more at the end.
  for (int b = 0; b < k_buffers; ++b)
    EXPECT_EQ(bytes_of(buffers_[b]), models_[b]) << "buffer " << b;
}

}  // namespace
