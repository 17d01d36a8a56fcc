/*
 * Checks the byte format of packet fields, varints and length-prefixed frames, using hand-written
 * byte images, round trips and broken input. Typed fields go on and come off at the back of a
 * buffer, so pops must run in the reverse order of the pushes, and a field's count or length
 * follows its content. Varints and frame headers are read from the front instead. Tables of cases
 * hold type-erased push and pop functions, so one loop can drive many field types against a netbuf
 * and, where that form exists, a std::string. Several tests compare chunk pointers to prove that
 * payload bytes are shared and not copied.
 */
#include "base/net-buffers/packet.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "testing/support.h"

namespace {

using vexa_testing::bytes_of;
using vexa_testing::hex;
using vexa_testing::raw;
using vexa_testing::thrown_text;

// These texts are spelled out here, apart from the library's own constants, so a change of wording
// there makes the error tests fail. BrokenFieldsThrowTheirMessages compares this one with
// vexa::packet_parse_e as well.
const char k_parse[] = "error parsing packet";
const char k_too_big[] = "number too big to be stored in native variable";

// T is deduced from the argument, so the argument's exact type picks the encoder for both buffers.
// It has to be a type that also has a std::string form.
template <typename T>
void push_both(netbuf& n, std::string& s, T value) {
  vexa_packet<T>::push(n, value);
  vexa_packet<T>::push(s, value);
}

// Pins the exact bytes of each field type, which round trips alone could not do: a push and a pop
// that changed together would still agree with each other.
TEST(PacketTest, FieldsHaveTheirByteImages) {
  struct Case {
    const char* name;
    // Type erasure lets rows for different field types sit in one array; the template argument is
    // fixed inside each lambda.
    std::function<void(netbuf&)> push_netbuf;
    std::function<void(std::string&)> push_string;  // empty where the type has no string-buffer form
    std::string bytes;
  };
  const std::string three_hundred(300, 'x');
  // An integer is its magnitude, least significant byte first and without leading zero bytes, then
  // a byte holding the count, with 0x80 added for a negative value. So 256 is 00 01 02, and -256
  // is 00 01 82. Zero has no magnitude bytes and is the single byte 00. A string or netbuf is its
  // content followed by its length in the same form: 300 is 0x012c, giving 2c 01 02. The rows for
  // long rely on that type having eight bytes.
  const Case cases[] = {
      {"true", [](netbuf& b) { vexa_packet<bool>::push(b, true); },
       [](std::string& b) { vexa_packet<bool>::push(b, true); }, "T"},
      {"false", [](netbuf& b) { vexa_packet<bool>::push(b, false); },
       [](std::string& b) { vexa_packet<bool>::push(b, false); }, "F"},
      {"int 0", [](netbuf& b) { vexa_packet<int>::push(b, 0); }, [](std::string& b) { vexa_packet<int>::push(b, 0); },
       raw({0x00})},
      {"int 1", [](netbuf& b) { vexa_packet<int>::push(b, 1); }, [](std::string& b) { vexa_packet<int>::push(b, 1); },
       raw({0x01, 0x01})},
      {"int 255", [](netbuf& b) { vexa_packet<int>::push(b, 255); },
       [](std::string& b) { vexa_packet<int>::push(b, 255); }, raw({0xff, 0x01})},
      {"int 256", [](netbuf& b) { vexa_packet<int>::push(b, 256); },
       [](std::string& b) { vexa_packet<int>::push(b, 256); }, raw({0x00, 0x01, 0x02})},
      {"int -1", [](netbuf& b) { vexa_packet<int>::push(b, -1); },
       [](std::string& b) { vexa_packet<int>::push(b, -1); }, raw({0x01, 0x81})},
      {"int -256", [](netbuf& b) { vexa_packet<int>::push(b, -256); },
       [](std::string& b) { vexa_packet<int>::push(b, -256); }, raw({0x00, 0x01, 0x82})},
      {"int min", [](netbuf& b) { vexa_packet<int>::push(b, INT_MIN); },
       [](std::string& b) { vexa_packet<int>::push(b, INT_MIN); }, raw({0x00, 0x00, 0x00, 0x80, 0x84})},
      {"int max", [](netbuf& b) { vexa_packet<int>::push(b, INT_MAX); },
       [](std::string& b) { vexa_packet<int>::push(b, INT_MAX); }, raw({0xff, 0xff, 0xff, 0x7f, 0x04})},
      {"unsigned 0", [](netbuf& b) { vexa_packet<unsigned int>::push(b, 0u); },
       [](std::string& b) { vexa_packet<unsigned int>::push(b, 0u); }, raw({0x00})},
      {"unsigned max", [](netbuf& b) { vexa_packet<unsigned int>::push(b, UINT_MAX); },
       [](std::string& b) { vexa_packet<unsigned int>::push(b, UINT_MAX); }, raw({0xff, 0xff, 0xff, 0xff, 0x04})},
      {"unsigned 0x10000", [](netbuf& b) { vexa_packet<unsigned int>::push(b, 0x10000u); },
       [](std::string& b) { vexa_packet<unsigned int>::push(b, 0x10000u); }, raw({0x00, 0x00, 0x01, 0x03})},
      {"unsigned short max", [](netbuf& b) { vexa_packet<unsigned short>::push(b, 65535); },
       [](std::string& b) { vexa_packet<unsigned short>::push(b, 65535); }, raw({0xff, 0xff, 0x02})},
      {"unsigned short 0", [](netbuf& b) { vexa_packet<unsigned short>::push(b, 0); },
       [](std::string& b) { vexa_packet<unsigned short>::push(b, 0); }, raw({0x00})},
      {"long min", [](netbuf& b) { vexa_packet<long>::push(b, LONG_MIN); }, nullptr,
       raw({0, 0, 0, 0, 0, 0, 0, 0x80, 0x88})},
      {"long max", [](netbuf& b) { vexa_packet<long>::push(b, LONG_MAX); }, nullptr,
       raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0x08})},
      {"long -0x123456", [](netbuf& b) { vexa_packet<long>::push(b, -0x123456); }, nullptr,
       raw({0x56, 0x34, 0x12, 0x83})},
      {"unsigned long max", [](netbuf& b) { vexa_packet<unsigned long>::push(b, ULONG_MAX); },
       [](std::string& b) { vexa_packet<unsigned long>::push(b, ULONG_MAX); },
       raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x08})},
      {"unsigned long 2^32", [](netbuf& b) { vexa_packet<unsigned long>::push(b, 1UL << 32); },
       [](std::string& b) { vexa_packet<unsigned long>::push(b, 1UL << 32); }, raw({0, 0, 0, 0, 0x01, 0x05})},
      {"long long min", [](netbuf& b) { vexa_packet<long long>::push(b, LLONG_MIN); }, nullptr,
       raw({0, 0, 0, 0, 0, 0, 0, 0x80, 0x88})},
      {"long long 7", [](netbuf& b) { vexa_packet<long long>::push(b, 7); }, nullptr, raw({0x07, 0x01})},
      {"unsigned long long max", [](netbuf& b) { vexa_packet<unsigned long long>::push(b, ULLONG_MAX); }, nullptr,
       raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x08})},
      {"string empty", [](netbuf& b) { vexa_packet<std::string>::push(b, std::string()); },
       [](std::string& b) { vexa_packet<std::string>::push(b, std::string()); }, raw({0x00})},
      {"string ab", [](netbuf& b) { vexa_packet<std::string>::push(b, std::string("ab")); },
       [](std::string& b) { vexa_packet<std::string>::push(b, std::string("ab")); }, "ab" + raw({0x02, 0x01})},
      {"string with nul", [](netbuf& b) { vexa_packet<std::string>::push(b, std::string("a\0b", 3)); },
       [](std::string& b) { vexa_packet<std::string>::push(b, std::string("a\0b", 3)); },
       std::string("a\0b", 3) + raw({0x03, 0x01})},
      {"string of 300", [&](netbuf& b) { vexa_packet<std::string>::push(b, three_hundred); },
       [&](std::string& b) { vexa_packet<std::string>::push(b, three_hundred); },
       three_hundred + raw({0x2c, 0x01, 0x02})},
      {"const char*", [](netbuf& b) { vexa_packet<const char*>::push(b, "ab"); }, nullptr, "ab" + raw({0x02, 0x01})},
      {"const char* empty", [](netbuf& b) { vexa_packet<const char*>::push(b, ""); }, nullptr, raw({0x00})},
      {"char*",
       [](netbuf& b) {
         // The array dies when the lambda returns, before the loop compares the bytes, so this row
         // also needs push to take its own copy of the text.
         char text[] = "xyz";
         vexa_packet<char*>::push(b, text);
       },
       nullptr, "xyz" + raw({0x03, 0x01})},
      {"netbuf", [](netbuf& b) { vexa_packet<netbuf>::push(b, netbuf::from_string("abc")); }, nullptr,
       "abc" + raw({0x03, 0x01})},
      {"netbuf empty", [](netbuf& b) { vexa_packet<netbuf>::push(b, netbuf()); }, nullptr, raw({0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker byte shows that a push adds behind existing content and leaves that content
    // alone; an empty buffer could not tell front from back.
    netbuf n = netbuf::from_string(">");
    c.push_netbuf(n);
    EXPECT_EQ(hex(bytes_of(n)), hex(">" + c.bytes));
    // A std::function built from nullptr tests false, which is how a row skips the string-buffer
    // half.
    if (c.push_string) {
      std::string s = ">";
      c.push_string(s);
      EXPECT_EQ(hex(s), hex(">" + c.bytes));
    }
  }
}

// The two buffer kinds must give identical bytes, and popping the same fields in reverse must
// leave each of them empty.
TEST(PacketTest, IntPushesAndStringPopsInReverseOrder) {
  netbuf n;
  std::string s;
  push_both(n, s, 5);
  // The explicit std::string matters: a bare literal would deduce const char*, which the table
  // above lists without a string-buffer form.
  push_both(n, s, std::string("ab"));
  // 05 01 is the value 5 with its count of one byte; 61 62 is the text, and 02 01 is its length,
  // 2, also with a count of one byte.
  EXPECT_EQ(hex(bytes_of(n)), "05 01 61 62 02 01");
  EXPECT_EQ(hex(s), "05 01 61 62 02 01");

  std::string text;
  int number = 0;
  vexa_packet<std::string>::pop(n, text);
  EXPECT_EQ(text, "ab");
  vexa_packet<int>::pop(n, number);
  EXPECT_EQ(number, 5);
  EXPECT_TRUE(n.empty());

  vexa_packet<std::string>::pop(s, text);
  EXPECT_EQ(text, "ab");
  vexa_packet<int>::pop(s, number);
  EXPECT_EQ(number, 5);
  EXPECT_TRUE(s.empty());
}

TEST(PacketTest, TrueThenFalseIsTFAndFalseComesBackFirst) {
  netbuf n;
  std::string s;
  push_both(n, s, true);
  push_both(n, s, false);
  EXPECT_EQ(bytes_of(n), "TF");
  EXPECT_EQ(s, "TF");
  // Starts as the opposite of the first expected result, so a pop that failed to write its output
  // would be noticed.
  bool value = true;
  vexa_packet<bool>::pop(n, value);
  EXPECT_FALSE(value);
  vexa_packet<bool>::pop(n, value);
  EXPECT_TRUE(value);
  value = true;
  vexa_packet<bool>::pop(s, value);
  EXPECT_FALSE(value);
  vexa_packet<bool>::pop(s, value);
  EXPECT_TRUE(value);
  EXPECT_TRUE(n.empty());
  EXPECT_TRUE(s.empty());
}

// Pushes the whole list before popping any of it, so each pop must stop exactly at its field's
// start or the next one reads wrong bytes. string_buffer says whether T has a std::string form.
template <typename T, bool string_buffer>
void expect_round_trip(const char* type, const std::vector<T>& values) {
  SCOPED_TRACE(type);
  netbuf n = netbuf::from_string("keep");
  std::string s = "keep";
  // Taking a copy as T also works for std::vector<bool>, whose elements are proxy objects and not
  // real bool references.
  for (T v : values) {
    vexa_packet<T>::push(n, v);
    // This must be if constexpr: with a plain if, the std::string call would be instantiated even
    // for types that lack it, such as long.
    if constexpr (string_buffer)
      vexa_packet<T>::push(s, v);
  }
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    T got{};
    vexa_packet<T>::pop(n, got);
    EXPECT_EQ(got, *it);
    if constexpr (string_buffer) {
      T from_string{};
      vexa_packet<T>::pop(s, from_string);
      EXPECT_EQ(from_string, *it);
    }
  }
  // The text put in first must survive, which shows that the pops together removed no more and no
  // less than the pushes added. Where string_buffer is false, s was never touched and this holds
  // trivially.
  EXPECT_EQ(bytes_of(n), "keep");
  EXPECT_EQ(s, "keep");
}

// Builds the test values for one integer type: its limits and their neighbours, the edges at
// 127/128 and 255/256, and pseudo-random values. 255 is the last value with one magnitude byte,
// 256 the first with two. For unsigned types min() and min() + 1 repeat 0 and 1, which does no
// harm.
template <typename T>
std::vector<T> extremes_and_random() {
  std::vector<T> values = {0, 1, std::numeric_limits<T>::max(), std::numeric_limits<T>::min(),
                           static_cast<T>(std::numeric_limits<T>::max() - 1),
                           static_cast<T>(std::numeric_limits<T>::min() + 1), 127, 128, 255, 256};
  // Unsigned types skip these, since -1 would merely wrap round to the maximum that is already in
  // the list.
  if constexpr (std::is_signed_v<T>) {
    values.push_back(-1);
    values.push_back(-255);
    values.push_back(-256);
  }
  // A fixed seed gives the same values on each run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  for (int i = 0; i < 200; ++i) {
    // Random widths, so that every count of bytes occurs.
    uint64_t bits = random() >> (random() % 64);
    // The cast keeps the low bits for a narrower T, and for a signed T some of the results are
    // negative, so both signs get random coverage.
    values.push_back(static_cast<T>(bits));
  }
  return values;
}

// The second template argument must match the types that have a std::string form; passing true for
// long or long long would ask for a form the tables leave out.
TEST(PacketTest, IntegersComeBackInEveryType) {
  expect_round_trip<int, true>("int", extremes_and_random<int>());
  expect_round_trip<unsigned int, true>("unsigned int", extremes_and_random<unsigned int>());
  expect_round_trip<unsigned short, true>("unsigned short", extremes_and_random<unsigned short>());
  expect_round_trip<long, false>("long", extremes_and_random<long>());
  expect_round_trip<unsigned long, true>("unsigned long", extremes_and_random<unsigned long>());
  expect_round_trip<long long, false>("long long", extremes_and_random<long long>());
  expect_round_trip<unsigned long long, false>("unsigned long long", extremes_and_random<unsigned long long>());
  expect_round_trip<bool, true>("bool", std::vector<bool>{true, false, false, true});
}

// A field carries no type, only a byte count and a sign, so the reader's type need only be wide
// enough for the value. 65535 pushed as unsigned short is ff ff 02 and pops as a long; 70000 is
// 0x11170, three bytes, and so fits an int.
TEST(PacketTest, NonNegativeValuesReadBackWithAnyWideEnoughType) {
  netbuf n;
  vexa_packet<unsigned long>::push(n, 70000UL);
  vexa_packet<int>::push(n, 300);
  vexa_packet<unsigned short>::push(n, 65535);
  long wide = 0;
  vexa_packet<long>::pop(n, wide);
  EXPECT_EQ(wide, 65535);
  unsigned short narrow = 0;
  vexa_packet<unsigned short>::pop(n, narrow);
  EXPECT_EQ(narrow, 300);
  int middle = 0;
  vexa_packet<int>::pop(n, middle);
  EXPECT_EQ(middle, 70000);
}

// Puts fields of different shapes side by side, so a pop that takes one byte too many or too few
// spoils the field before it.
TEST(PacketTest, MixedPacketPopsInReverseOrder) {
  netbuf n;
  vexa_packet<bool>::push(n, true);
  vexa_packet<long long>::push(n, -1234567890123LL);
  vexa_packet<const char*>::push(n, "name");
  vexa_packet<netbuf>::push(n, netbuf::from_string("inner"));
  vexa_packet<unsigned short>::push(n, 443);
  vexa_packet<std::string>::push(n, std::string(1000, 'z'));

  std::string big;
  vexa_packet<std::string>::pop(n, big);
  EXPECT_EQ(big, std::string(1000, 'z'));
  unsigned short port = 0;
  vexa_packet<unsigned short>::pop(n, port);
  EXPECT_EQ(port, 443);
  netbuf inner;
  vexa_packet<netbuf>::pop(n, inner);
  EXPECT_EQ(bytes_of(inner), "inner");
  // The field was pushed as const char* and is read as std::string; the two share one encoding.
  std::string name;
  vexa_packet<std::string>::pop(n, name);
  EXPECT_EQ(name, "name");
  long long number = 0;
  vexa_packet<long long>::pop(n, number);
  EXPECT_EQ(number, -1234567890123LL);
  bool flag = false;
  vexa_packet<bool>::pop(n, flag);
  EXPECT_TRUE(flag);
  EXPECT_TRUE(n.empty());
}

// Compares addresses, not just contents. payload stays alive throughout, so its chunk cannot be
// freed and its address reused by a copy; equal pointers therefore mean the very same storage went
// through push and pop.
TEST(PacketTest, NetbufFieldsShareTheirChunks) {
  netbuf payload = netbuf::from_string("payload bytes");
  const char* data;
  int length;
  netbuf::iterator(payload).get(data, length);

  netbuf packet;
  vexa_packet<netbuf>::push(packet, payload);
  netbuf back;
  vexa_packet<netbuf>::pop(packet, back);
  EXPECT_EQ(bytes_of(back), "payload bytes");
  EXPECT_TRUE(packet.empty());
  const char* back_data;
  netbuf::iterator(back).get(back_data, length);
  EXPECT_EQ(back_data, data);
}

// A broken field in front of the buffer's own bytes; the buffer given is
// the whole content.
struct ErrorCase {
  const char* name;
  std::string bytes;
  const char* message;
  // Must be set in each row, as the loop calls it without a check, unlike pop_string.
  std::function<void(netbuf&)> pop_netbuf;
  std::function<void(std::string&)> pop_string;  // empty where no string-buffer form exists
  // A netbuf pop removes bytes as it reads them, so a failure leaves the buffer shortened. With
  // five magnitude bytes read as int, only the count byte is gone and 5 remain; with 2^31 read as
  // int, the magnitude has been taken too and 0 remain.
  int netbuf_left;                               // bytes left in the netbuf after the error
  // Integer and bool pops leave a std::string whole when they fail, so here the count equals the
  // input's length. A string pop can lose its length field, as "ab" with an announced length of 5
  // keeps 2 of 4 bytes. The value is not read when pop_string is empty.
  int string_left;                               // bytes left in the std::string after the error
};

// Wraps the pop of one type so that the table can store it. The popped value is dropped, because
// only the exception and the bytes left over matter.
template <typename T>
std::function<void(netbuf&)> netbuf_pop() {
  return [](netbuf& b) {
    T value{};
    vexa_packet<T>::pop(b, value);
  };
}

template <typename T>
std::function<void(std::string&)> string_pop() {
  return [](std::string& b) {
    T value{};
    vexa_packet<T>::pop(b, value);
  };
}

// Fixes which message each broken field gives and how much of the buffer survives. The string
// length 2^32+1 is placed behind a single byte on purpose: cut to 32 bits it would become 1 and
// the pop would wrongly succeed.
TEST(PacketTest, BrokenFieldsThrowTheirMessages) {
  const std::string nine_bytes(9, '\x01');
  // A shortage of bytes outranks excess width: a count of 9 with three bytes before it is a parse
  // error, but with nine bytes it is too big. The sign bit depends on the reader: 0x80 alone is
  // too big for a signed type, since negative zero is refused, and a parse error for an unsigned
  // one. A negative length differs likewise: the string pop loses only the count byte and keeps 3
  // bytes in the netbuf, while the netbuf pop takes the whole length field and keeps 2.
  const ErrorCase cases[] = {
      {"empty int", "", k_parse, netbuf_pop<int>(), string_pop<int>(), 0, 0},
      {"empty unsigned", "", k_parse, netbuf_pop<unsigned int>(), string_pop<unsigned int>(), 0, 0},
      {"empty long", "", k_parse, netbuf_pop<long>(), nullptr, 0, 0},
      {"empty bool", "", k_parse, netbuf_pop<bool>(), string_pop<bool>(), 0, 0},
      {"empty string", "", k_parse, netbuf_pop<std::string>(), string_pop<std::string>(), 0, 0},
      {"empty netbuf", "", k_parse, netbuf_pop<netbuf>(), nullptr, 0, 0},
      {"negative zero int", raw({0x80}), k_too_big, netbuf_pop<int>(), string_pop<int>(), 0, 1},
      {"negative zero long long", raw({0x80}), k_too_big, netbuf_pop<long long>(), nullptr, 0, 0},
      {"0x80 as unsigned count", raw({0x80}), k_parse, netbuf_pop<unsigned int>(), string_pop<unsigned int>(), 0,
       1},
      {"negative field as unsigned", raw({0, 0x80, 0x82}), k_parse, netbuf_pop<unsigned long>(),
       string_pop<unsigned long>(), 2, 3},
      {"2^31 as int", raw({0, 0, 0, 0x80, 0x04}), k_too_big, netbuf_pop<int>(), string_pop<int>(), 0, 5},
      {"2^32-1 as int", raw({0xff, 0xff, 0xff, 0xff, 0x04}), k_too_big, netbuf_pop<int>(), string_pop<int>(), 0, 5},
      {"-(2^31+1) as int", raw({0x01, 0, 0, 0x80, 0x84}), k_too_big, netbuf_pop<int>(), string_pop<int>(), 0, 5},
      {"-(2^32-1) as int", raw({0xff, 0xff, 0xff, 0xff, 0x84}), k_too_big, netbuf_pop<int>(), string_pop<int>(), 0,
       5},
      {"5 bytes as int", raw({1, 0, 0, 0, 0, 0x05}), k_too_big, netbuf_pop<int>(), string_pop<int>(), 5, 6},
      {"5 bytes as unsigned", raw({1, 0, 0, 0, 0, 0x05}), k_too_big, netbuf_pop<unsigned int>(),
       string_pop<unsigned int>(), 5, 6},
      {"3 bytes as unsigned short", raw({1, 0, 0, 0x03}), k_too_big, netbuf_pop<unsigned short>(),
       string_pop<unsigned short>(), 3, 4},
      {"9 bytes as long", nine_bytes + raw({0x09}), k_too_big, netbuf_pop<long>(), nullptr, 9, 0},
      {"9 bytes as unsigned long", nine_bytes + raw({0x09}), k_too_big, netbuf_pop<unsigned long>(),
       string_pop<unsigned long>(), 9, 10},
      {"9-byte count, 3 bytes", raw({1, 2, 3, 0x09}), k_parse, netbuf_pop<unsigned long long>(), nullptr, 3, 0},
      {"9-byte count, 3 bytes, signed", raw({1, 2, 3, 0x89}), k_parse, netbuf_pop<long long>(), nullptr, 3, 0},
      {"2^63 as long", raw({0, 0, 0, 0, 0, 0, 0, 0x80, 0x08}), k_too_big, netbuf_pop<long>(), nullptr, 0, 0},
      {"-(2^63+1) as long", raw({1, 0, 0, 0, 0, 0, 0, 0x80, 0x88}), k_too_big, netbuf_pop<long>(), nullptr, 0, 0},
      {"count without bytes", raw({0x01}), k_parse, netbuf_pop<int>(), string_pop<int>(), 0, 1},
      {"count above bytes", raw({0x07, 0x02}), k_parse, netbuf_pop<unsigned short>(),
       string_pop<unsigned short>(), 1, 2},
      {"bool X", "X", k_parse, netbuf_pop<bool>(), string_pop<bool>(), 0, 1},
      {"bool t", "xt", k_parse, netbuf_pop<bool>(), string_pop<bool>(), 1, 2},
      // String and netbuf pops have removed a good length field when the
      // bytes it announces are missing.
      {"string longer than bytes", "ab" + raw({0x05, 0x01}), k_parse, netbuf_pop<std::string>(),
       string_pop<std::string>(), 2, 2},
      {"string length beyond 32 bits", "ab" + raw({0xff, 0xff, 0xff, 0xff, 0xff, 0x05}), k_parse,
       netbuf_pop<std::string>(), string_pop<std::string>(), 2, 2},
      {"string length 2^32+1", "a" + raw({0x01, 0, 0, 0, 0x01, 0x05}), k_parse, netbuf_pop<std::string>(),
       string_pop<std::string>(), 1, 1},
      {"string length negative", "ab" + raw({0x01, 0x81}), k_parse, netbuf_pop<std::string>(),
       string_pop<std::string>(), 3, 4},
      {"netbuf length negative", "ab" + raw({0x01, 0x81}), k_parse, netbuf_pop<netbuf>(), nullptr, 2, 0},
      {"netbuf length int min", "ab" + raw({0, 0, 0, 0x80, 0x84}), k_parse, netbuf_pop<netbuf>(), nullptr, 2, 0},
      {"netbuf longer than bytes", "abc" + raw({0x04, 0x01}), k_parse, netbuf_pop<netbuf>(), nullptr, 3, 0},
      {"netbuf length too wide", "ab" + raw({0, 0, 0, 0, 0x01, 0x05}), k_too_big, netbuf_pop<netbuf>(), nullptr, 7,
       0},
      {"netbuf length 2^31", "ab" + raw({0, 0, 0, 0x80, 0x04}), k_too_big, netbuf_pop<netbuf>(), nullptr, 2, 0},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    netbuf n = netbuf::from_string(c.bytes);
    EXPECT_EQ(thrown_text([&] { c.pop_netbuf(n); }), c.message);
    EXPECT_EQ(n.size(), c.netbuf_left);
    if (c.pop_string) {
      std::string s = c.bytes;
      EXPECT_EQ(thrown_text([&] { c.pop_string(s); }), c.message);
      // Pops work from the back, so what remains must be a prefix of the input. Comparing the
      // bytes, not just the size, also catches changed content.
      EXPECT_EQ(hex(s), hex(c.bytes.substr(0, static_cast<size_t>(c.string_left))));
    }
  }
  EXPECT_STREQ(vexa::packet_parse_e, k_parse);
}

// A magnitude of 2^31 fits an int only with the minus sign: 00 00 00 80 84 is INT_MIN, while the
// same magnitude with 04 is refused as too big in the table above. Negating the magnitude as an
// int would overflow, so this edge needs its own test.
TEST(PacketTest, TheMostNegativeValuesAreAccepted) {
  netbuf n = netbuf::from_string(raw({0, 0, 0, 0x80, 0x84}));
  int i = 0;
  vexa_packet<int>::pop(n, i);
  EXPECT_EQ(i, INT_MIN);
  netbuf m = netbuf::from_string(raw({0, 0, 0, 0, 0, 0, 0, 0x80, 0x88}));
  long l = 0;
  vexa_packet<long>::pop(m, l);
  EXPECT_EQ(l, LONG_MIN);
}

TEST(PacketTest, TruncatedPacketsNeverParse) {
  // Every proper suffix-cut of a good packet fails or yields less, and
  // never reads outside the buffer.
  netbuf good;
  // The image is 24 bytes: 4 for the int, 13 for the string and 7 for the unsigned long.
  vexa_packet<int>::push(good, -77777);
  vexa_packet<std::string>::push(good, std::string("truncate me"));
  vexa_packet<unsigned long>::push(good, 1UL << 40);
  const std::string image = bytes_of(good);
  // Cutting at the front harms the field that is popped last, so small cuts let the earlier pops
  // succeed. With cut 1 the int still announces three bytes but has two; with cut 4 it is gone and
  // its pop meets an empty buffer. Zero is left out because that is the intact packet.
  for (size_t cut = 1; cut < image.size(); ++cut) {
    SCOPED_TRACE(cut);
    netbuf n = netbuf::from_string(image.substr(cut));
    std::string bytes;
    unsigned long big = 0;
    int small = 0;
    EXPECT_THROW(
        {
          vexa_packet<unsigned long>::pop(n, big);
          vexa_packet<std::string>::pop(n, bytes);
          vexa_packet<int>::pop(n, small);
        },
        vexa::exception);
  }
}

// The reference: the protocol-buffer varint of an unsigned value.
std::string reference_varint(uint64_t value) {
  // Emits seven bits at a time, lowest first, with 0x80 on each byte that has a successor. For 300
  // the low bits are 0x2c, giving ac, and the remaining 2 gives 02. The do loop makes zero produce
  // one byte, where a while loop would produce none.
  std::string out;
  do {
    unsigned char byte = value & 0x7f;
    value >>= 7;
    if (value)
      byte |= 0x80;
    out += static_cast<char>(byte);
  } while (value);
  return out;
}

// Checks the reference encoder against hand-written bytes first, and only then uses it to judge
// thousands of random values.
TEST(PacketTest, VintIsTheVarintOfTheValue) {
  struct Case {
    uint64_t value;
    std::string bytes;
  };
  const Case cases[] = {
      {0, raw({0x00})},
      {1, raw({0x01})},
      {127, raw({0x7f})},
      {128, raw({0x80, 0x01})},
      {300, raw({0xac, 0x02})},
      {16383, raw({0xff, 0x7f})},
      {16384, raw({0x80, 0x80, 0x01})},
      {uint64_t{1} << 63, raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
      {UINT64_MAX, raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(hex(reference_varint(c.value)), hex(c.bytes));
    netbuf n = netbuf::from_string("|");
    // The last argument picks the end: true appends at the back, false puts the varint in front.
    // The "|" byte makes the two visible, and either way the varint's own bytes keep their order.
    vexa::vint_push(n, c.value, true);
    EXPECT_EQ(hex(bytes_of(n)), hex("|" + c.bytes));
    vexa::vint_push(n, c.value, false);
    EXPECT_EQ(hex(bytes_of(n)), hex(c.bytes + "|" + c.bytes));
  }

  std::mt19937_64 random(99);
  for (int i = 0; i < 5000; ++i) {
    uint64_t value = random() >> (random() % 64);
    netbuf n;
    // Alternates between the two ends; in an empty buffer both must give the same image.
    vexa::vint_push(n, value, i % 2 == 0);
    ASSERT_EQ(bytes_of(n), reference_varint(value)) << value;
    uint64_t back = 0;
    int count = 0;
    // The assertions stop the test at the first bad value, so a systematic error does not print
    // thousands of failures.
    ASSERT_TRUE(vexa::vint_read_front(n, back, count));
    ASSERT_EQ(back, value);
    ASSERT_EQ(count, static_cast<int>(reference_varint(value).size()));
  }
}

// Reading only looks, popping also removes. Without an ending byte both return false and leave the
// buffer as it was, yet the read still reports the bits and the number of bytes seen so far.
TEST(PacketTest, VintReadFrontStopsAtTheFirstEndingByte) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool complete;
    uint64_t value;
    int count;
  };
  const std::string nine_ff(9, '\xff');
  const std::string nine_80(9, '\x80');
  // Nine bytes carry bits 0 to 62, so only the lowest bit of the tenth has room, as bit 63. That
  // is why a tenth byte of 7f still gives UINT64_MAX and 02 adds nothing. The partial value ff 81
  // is 127 plus 1 << 7, which is 255, with a count of 2.
  const Case cases[] = {
      {"empty", {}, false, 0, 0},
      {"no terminator", {raw({0x80, 0x80})}, false, 0, 2},
      {"partial value", {raw({0xff, 0x81})}, false, 127 | (1 << 7), 2},
      {"ten bytes ending 01", {nine_ff + raw({0x01})}, true, UINT64_MAX, 10},
      {"tenth byte keeps only its lowest bit", {nine_ff + raw({0x7f})}, true, UINT64_MAX, 10},
      {"tenth byte 02 adds nothing", {nine_80 + raw({0x02})}, true, 0, 10},
      {"tenth byte 00", {nine_ff + raw({0x00})}, true, UINT64_MAX >> 1, 10},
      {"across pieces", {raw({0x80}), raw({0x80}), raw({0x01, 0x55})}, true, uint64_t{1} << 14, 3},
      {"followed by bytes", {raw({0xac, 0x02, 0x05})}, true, 300, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netbuf n;
    for (const std::string& piece : c.pieces)
      n.append(netbuf::from_string(piece));
    const std::string before = bytes_of(n);
    // Neither start value is an expected result, so the checks prove that both outputs are written
    // even for an empty buffer.
    uint64_t value = 12345;
    int count = -1;
    EXPECT_EQ(vexa::vint_read_front(n, value, count), c.complete);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(bytes_of(n), before);

    uint64_t popped = 0;
    EXPECT_EQ(vexa::vint_pop_front(n, popped), c.complete);
    EXPECT_EQ(bytes_of(n), c.complete ? before.substr(static_cast<size_t>(c.count)) : before);
    // The popped value is checked only after success; for an incomplete varint the test leaves it
    // open.
    if (c.complete) {
      EXPECT_EQ(popped, c.value);
    }
  }
}

// A tenth byte that still has its high bit set is an error and not merely incomplete input, even
// when no eleventh byte has arrived.
TEST(PacketTest, VintThatGoesOnPastBit63Throws) {
  // The pop is expected to fail with the same text, so its exception carries the name of the
  // reading function.
  const std::string expected = vexa::exception::function("vint_read_front").description();
  const std::string inputs[] = {std::string(10, '\xff'), std::string(10, '\x80') + raw({0x01}),
                                std::string(20, '\xff')};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(hex(input));
    netbuf n = netbuf::from_string(input);
    uint64_t value;
    int count;
    EXPECT_EQ(thrown_text([&] { vexa::vint_read_front(n, value, count); }), expected);
    EXPECT_EQ(thrown_text([&] { vexa::vint_pop_front(n, value); }), expected);
    // Neither failed call may consume input, so the size is still that of the original.
    EXPECT_EQ(n.size(), static_cast<int>(input.size()));
  }
}

TEST(PacketTest, PacketizePutsABigEndianLengthInFront) {
  struct Case {
    std::string payload;
    std::string header;
  };
  // The header is four bytes, most significant first, the opposite order to the integer fields
  // above. 300 is 0x12c, giving 00 00 01 2c, and 70000 is 0x11170, giving 00 01 11 70. The length
  // counts the payload alone, not the header.
  const Case cases[] = {
      {"", raw({0, 0, 0, 0})},
      {"abc", raw({0, 0, 0, 3})},
      {std::string(300, 'p'), raw({0, 0, 0x01, 0x2c})},
      {std::string(70000, 'q'), raw({0, 0x01, 0x11, 0x70})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    netbuf payload = netbuf::from_string(c.payload);
    netbuf framed = vexa::packetize(payload);
    EXPECT_EQ(hex(bytes_of(framed).substr(0, 4)), hex(c.header));
    EXPECT_EQ(bytes_of(framed), c.header + c.payload);
    // Framing must leave the caller's netbuf unchanged, although the frame shares its storage.
    EXPECT_EQ(bytes_of(payload), c.payload);
  }

  netbuf payload = netbuf::from_string("shared");
  const char* data;
  int length;
  netbuf::iterator(payload).get(data, length);
  netbuf framed = vexa::packetize(payload);
  // The header forms the first chunk, so one step forward reaches the payload's chunk, which must
  // be the caller's own storage and not a copy.
  netbuf::iterator it(framed);
  it.next();
  ASSERT_TRUE(it.valid());
  const char* framed_data;
  it.get(framed_data, length);
  EXPECT_EQ(framed_data, data);
}

// An incomplete frame returns false and changes neither the input nor the output, so a caller can
// append more bytes and simply try again.
TEST(PacketTest, DepacketizeTakesOnlyCompleteFrames) {
  netbuf input = netbuf::from_string(raw({0, 0, 0, 3}) + "ab");
  netbuf packet = netbuf::from_string("untouched");
  EXPECT_FALSE(vexa::depacketize(&input, packet));
  EXPECT_EQ(bytes_of(input), raw({0, 0, 0, 3}) + "ab");
  EXPECT_EQ(bytes_of(packet), "untouched");

  input.append("c");
  EXPECT_TRUE(vexa::depacketize(&input, packet));
  EXPECT_EQ(bytes_of(packet), "abc");
  EXPECT_TRUE(input.empty());

  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool complete;
    std::string payload;
    std::string left;
  };
  // An empty frame counts as complete and is different from having no frame. Lengths of 2^31 and
  // above return false with the input untouched, just like a frame that is still short; read as a
  // signed int, ff ff ff ff would be -1. Only one frame is taken per call, and whatever follows it
  // stays in the input.
  const Case cases[] = {
      {"empty", {}, false, "", ""},
      {"three header bytes", {raw({0, 0, 0})}, false, "", raw({0, 0, 0})},
      {"empty frame", {raw({0, 0, 0, 0})}, true, "", ""},
      {"two frames", {raw({0, 0, 0, 1}) + "x" + raw({0, 0, 0, 2}) + "yz"}, true, "x", raw({0, 0, 0, 2}) + "yz"},
      {"header across pieces", {raw({0, 0}), raw({0, 2}), "h", "i!"}, true, "hi", "!"},
      {"length above int range", {raw({0xff, 0xff, 0xff, 0xff}) + "abc"}, false, "",
       raw({0xff, 0xff, 0xff, 0xff}) + "abc"},
      {"length 2^31", {raw({0x80, 0, 0, 0}) + "abc"}, false, "", raw({0x80, 0, 0, 0}) + "abc"},
      {"one byte short", {raw({0, 0, 1, 0}) + std::string(255, 'a')}, false, "",
       raw({0, 0, 1, 0}) + std::string(255, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netbuf in;
    for (const std::string& piece : c.pieces)
      in.append(netbuf::from_string(piece));
    // The old content shows both outcomes: it is replaced, not appended to, on success, and kept
    // on failure.
    netbuf out = netbuf::from_string("old");
    EXPECT_EQ(vexa::depacketize(&in, out), c.complete);
    EXPECT_EQ(bytes_of(out), c.complete ? c.payload : "old");
    EXPECT_EQ(hex(bytes_of(in)), hex(c.left));
  }
}

// Runs many frames through one stream, where a single miscounted byte would put all later headers
// out of step.
TEST(PacketTest, FramesRoundTripAndShareTheInputsChunks) {
  std::mt19937 random(3);
  netbuf stream;
  std::vector<std::string> payloads;
  for (int i = 0; i < 50; ++i) {
    // The length can be 0, so empty frames may turn up between others, and the random content may
    // itself look like headers.
    std::string payload(random() % 700, '\0');
    for (char& c : payload)
      c = static_cast<char>(random());
    payloads.push_back(payload);
    stream.append(vexa::packetize(netbuf::from_string(payload)));
  }
  for (const std::string& payload : payloads) {
    netbuf packet;
    ASSERT_TRUE(vexa::depacketize(&stream, packet));
    ASSERT_EQ(bytes_of(packet), payload);
  }
  EXPECT_TRUE(stream.empty());

  netbuf input = netbuf::from_string(raw({0, 0, 0, 4}) + "data");
  const char* data;
  int length;
  netbuf::iterator(input).get(data, length);
  netbuf packet;
  ASSERT_TRUE(vexa::depacketize(&input, packet));
  const char* packet_data;
  netbuf::iterator(packet).get(packet_data, length);
  // Header and payload lie in one chunk here, so the packet must point into the middle of it, just
  // past the four header bytes.
  EXPECT_EQ(packet_data, data + 4);
}

}  // namespace
