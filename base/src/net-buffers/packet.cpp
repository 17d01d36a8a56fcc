/*
 * Serialises values onto the back of a netbuf or std::string and pops them from the back again, so
 * a reader must pop in the reverse order of the pushes. An integer's bytes are followed by a count
 * byte, and strings and nested buffers put such an integer after their bytes as the length, which
 * lets a pop begin at the final byte. The push_integer and pop_integer templates carry that work
 * for the vexa_packet specialisations. Apart from this stack format, the vint readers and
 * depacketize work at the front of a netbuf and report incomplete input by returning false.
 */
#include "base/net-buffers/packet.h"

#include <climits>
#include <cstring>
#include <type_traits>

#include "base/core/exception.h"

namespace vexa {
const char packet_parse_e[] = "error parsing packet";
}  // namespace vexa

namespace {

// Thrown when a field's byte count or magnitude does not fit the type being popped, whereas
// packet_parse_e stands for bytes that do not form a field.
const char k_too_big[] = "number too big to be stored in native variable";

[[noreturn]] void throw_parse_error() { throw vexa::exception(vexa::packet_parse_e); }
[[noreturn]] void throw_too_big() { throw vexa::exception(k_too_big); }

// Eight magnitude bytes for a 64-bit value plus the count byte.
constexpr int k_max_integer_field = 9;
// Shares the count byte with the count, which encode_integer never takes above 8, so the two
// cannot collide.
constexpr unsigned char k_negative = 0x80;

// The integer field of value into out; returns its length.
template <typename T>
int encode_integer(T value, char* out) {
  // A negative value wraps modulo 2^64 here; subtracting it from zero below yields the magnitude
  // without the signed overflow that negating the minimum would cause.
  uint64_t magnitude = static_cast<uint64_t>(value);
  unsigned char sign = 0;
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) {
      magnitude = uint64_t{0} - magnitude;
      sign = k_negative;
    }
  }
  // Only significant bytes are written, lowest first: 300 becomes 2C 01 02, -1 becomes 01 81, and
  // 0 is the single byte 00.
  int count = 0;
  while (magnitude != 0) {
    out[count++] = static_cast<char>(magnitude & 0xFF);
    magnitude >>= 8;
  }
  out[count] = static_cast<char>(count | sign);
  return count + 1;
}

// Splits a count byte: a signed type reads 0x80 as the sign.
template <typename T>
int field_count(unsigned char count_byte, bool& negative) {
  // For an unsigned T the top bit stays part of the count, so 0x81 means 129 bytes and the size
  // checks in pop_integer reject it.
  negative = std::is_signed_v<T> && (count_byte & k_negative) != 0;
  return negative ? count_byte - k_negative : count_byte;
}

// The value of count magnitude bytes, least significant first; the caller
// has checked count <= sizeof(T).
template <typename T>
T assemble(const unsigned char* bytes, int count, bool negative) {
  uint64_t magnitude = 0;
  for (int i = 0; i < count; ++i)
    magnitude |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  if constexpr (std::is_signed_v<T>) {
    // For int this is 2147483648, which is accepted as a negative magnitude but is one too many
    // for a positive value.
    constexpr uint64_t sign_bit = uint64_t{1} << (8 * sizeof(T) - 1);
    if (negative) {
      // A signed zero is refused, so a count byte of 0x80 is an error and not another spelling of
      // 0.
      if (magnitude == 0 || magnitude > sign_bit)
        throw_too_big();
      // Taking 1 off before the cast keeps the minimum in range: a magnitude of 2^63 is cast as
      // 2^63 - 1, negated, then lowered by 1.
      return static_cast<T>(-static_cast<int64_t>(magnitude - 1) - 1);
    }
    if (magnitude >= sign_bit)
      throw_too_big();
  }
  return static_cast<T>(magnitude);
}

template <typename T>
void push_integer(netbuf& buffer, T value) {
  char field[k_max_integer_field];
  buffer.append(field, encode_integer(value, field));
}

template <typename T>
void push_integer(std::string& buffer, T value) {
  char field[k_max_integer_field];
  buffer.append(field, static_cast<size_t>(encode_integer(value, field)));
}

// The count byte and then the bytes are removed before they are checked.
// The field's end is read with one copy, as a field never exceeds 9 bytes.
template <typename T>
void pop_integer(netbuf& buffer, T& value) {
  unsigned char tail[k_max_integer_field];
  int available = buffer.copy_back(reinterpret_cast<char*>(tail), k_max_integer_field);
  if (available == 0)
    throw_parse_error();
  bool negative;
  int count = field_count<T>(tail[available - 1], negative);
  int left = buffer.size() - 1;
  // A field that is both cut short and too wide for T is reported as a parse error, because left <
  // count is tested first.
  if (left < count || count > static_cast<int>(sizeof(T))) {
    buffer.erase_back(1);
    if (left < count)
      throw_parse_error();
    throw_too_big();
  }
  // From here the field is gone even if assemble throws; value is assigned only on success.
  buffer.erase_back(1 + count);
  // With 300 alone in the buffer, available is 3 and count is 2, so the magnitude starts at tail +
  // 0.
  value = assemble<T>(tail + available - 1 - count, count, negative);
}

// Nothing is removed unless the whole field is good.
template <typename T>
void pop_integer(std::string& buffer, T& value) {
  if (buffer.empty())
    throw_parse_error();
  bool negative;
  int count = field_count<T>(static_cast<unsigned char>(buffer.back()), negative);
  size_t left = buffer.size() - 1;
  if (left < static_cast<size_t>(count))
    throw_parse_error();
  // Must come before assemble, whose shift of 8 * i is undefined from a ninth byte on.
  if (count > static_cast<int>(sizeof(T)))
    throw_too_big();
  size_t start = left - static_cast<size_t>(count);
  value = assemble<T>(reinterpret_cast<const unsigned char*>(buffer.data()) + start, count, negative);
  buffer.resize(start);
}

bool bool_of(char field) {
  if (field != 'T' && field != 'F')
    throw_parse_error();
  return field == 'T';
}

}  // namespace

void vexa_packet<bool>::push(netbuf& buffer, bool value) { buffer.append(value ? 'T' : 'F'); }
void vexa_packet<bool>::push(std::string& buffer, bool value) { buffer.push_back(value ? 'T' : 'F'); }

void vexa_packet<bool>::pop(netbuf& buffer, bool& value) {
  char field;
  // The byte is taken before bool_of judges it, so a bad one is already gone when the exception
  // leaves. The string overload judges first and keeps it.
  if (buffer.take_back(&field, 1) != 1)
    throw_parse_error();
  value = bool_of(field);
}

void vexa_packet<bool>::pop(std::string& buffer, bool& value) {
  if (buffer.empty())
    throw_parse_error();
  value = bool_of(buffer.back());
  buffer.pop_back();
}

// The type argument sets the range a pop accepts, not the layout: a non-negative int can be popped
// as unsigned long, while a pushed -1 fails there because its sign bit is read as part of the
// count.
void vexa_packet<int>::push(netbuf& buffer, int value) { push_integer(buffer, value); }
void vexa_packet<int>::push(std::string& buffer, int value) { push_integer(buffer, value); }
void vexa_packet<int>::pop(netbuf& buffer, int& value) { pop_integer(buffer, value); }
void vexa_packet<int>::pop(std::string& buffer, int& value) { pop_integer(buffer, value); }

void vexa_packet<unsigned int>::push(netbuf& buffer, unsigned int value) { push_integer(buffer, value); }
void vexa_packet<unsigned int>::push(std::string& buffer, unsigned int value) { push_integer(buffer, value); }
void vexa_packet<unsigned int>::pop(netbuf& buffer, unsigned int& value) { pop_integer(buffer, value); }
void vexa_packet<unsigned int>::pop(std::string& buffer, unsigned int& value) { pop_integer(buffer, value); }

void vexa_packet<unsigned short>::push(netbuf& buffer, unsigned short value) { push_integer(buffer, value); }
void vexa_packet<unsigned short>::push(std::string& buffer, unsigned short value) { push_integer(buffer, value); }
void vexa_packet<unsigned short>::pop(netbuf& buffer, unsigned short& value) { pop_integer(buffer, value); }
void vexa_packet<unsigned short>::pop(std::string& buffer, unsigned short& value) { pop_integer(buffer, value); }

void vexa_packet<long>::push(netbuf& buffer, long value) { push_integer(buffer, value); }
void vexa_packet<long>::pop(netbuf& buffer, long& value) { pop_integer(buffer, value); }

void vexa_packet<unsigned long>::push(netbuf& buffer, unsigned long value) { push_integer(buffer, value); }
void vexa_packet<unsigned long>::push(std::string& buffer, unsigned long value) { push_integer(buffer, value); }
void vexa_packet<unsigned long>::pop(netbuf& buffer, unsigned long& value) { pop_integer(buffer, value); }
void vexa_packet<unsigned long>::pop(std::string& buffer, unsigned long& value) { pop_integer(buffer, value); }

void vexa_packet<long long>::push(netbuf& buffer, long long value) { push_integer(buffer, value); }
void vexa_packet<long long>::pop(netbuf& buffer, long long& value) { pop_integer(buffer, value); }

void vexa_packet<unsigned long long>::push(netbuf& buffer, unsigned long long value) { push_integer(buffer, value); }
void vexa_packet<unsigned long long>::pop(netbuf& buffer, unsigned long long& value) { pop_integer(buffer, value); }

// The length goes last, so "abc" is stored as its three characters followed by 03 01.
void vexa_packet<std::string>::push(netbuf& buffer, const std::string& value) {
  buffer.append(value);
  push_integer(buffer, static_cast<unsigned long>(value.size()));
}

void vexa_packet<std::string>::push(std::string& buffer, const std::string& value) {
  buffer.append(value);
  push_integer(buffer, static_cast<unsigned long>(value.size()));
}

void vexa_packet<std::string>::pop(netbuf& buffer, std::string& value) {
  unsigned long length;
  pop_integer(buffer, length);
  // The length field has already been removed when this throws. Passing the test also bounds
  // length by the buffer's size before it is allocated and cast to int.
  if (length > static_cast<unsigned long>(buffer.size()))
    throw_parse_error();
  std::string bytes(length, '\0');
  buffer.take_back(bytes.data(), static_cast<int>(length));
  value = std::move(bytes);
}

void vexa_packet<std::string>::pop(std::string& buffer, std::string& value) {
  unsigned long length;
  pop_integer(buffer, length);
  // Has to precede the subtraction below, which would wrap round for a length larger than what is
  // left.
  if (length > buffer.size())
    throw_parse_error();
  size_t start = buffer.size() - length;
  value.assign(buffer, start, length);
  buffer.resize(start);
}

// The value must be a non-null, terminated string. Its length goes out as an int, which for a
// non-negative number gives the same bytes as unsigned long, so vexa_packet<std::string>::pop can
// read it back.
void vexa_packet<const char*>::push(netbuf& buffer, const char* value) {
  size_t length = std::strlen(value);
  if (length > INT_MAX)
    throw vexa::exception::function("vexa_packet");
  buffer.append(value, static_cast<int>(length));
  push_integer(buffer, static_cast<int>(length));
}

void vexa_packet<char*>::push(netbuf& buffer, const char* value) { vexa_packet<const char*>::push(buffer, value); }

void vexa_packet<netbuf>::push(netbuf& buffer, const netbuf& value) {
  // Read before the append: if value were buffer itself, a later size() would count the grown
  // buffer.
  int length = value.size();
  buffer.append(value);
  push_integer(buffer, length);
}

void vexa_packet<netbuf>::pop(netbuf& buffer, netbuf& value) {
  int length;
  pop_integer(buffer, length);
  int left = buffer.size();
  // The int field can carry a sign, so a negative length must be turned away before it is used as
  // an offset and a size.
  if (length < 0 || length > left)
    throw_parse_error();
  value = netbuf(buffer, left - length, length);
  buffer.erase_back(length);
}

namespace vexa {

// Seven bits go into each byte, lowest first, with 0x80 on all but the last: 300 becomes AC 02,
// and 0 is one zero byte. The caller's out needs room for ten bytes, the longest a 64-bit value
// gets.
int vint_write(uint64_t value, char* out) {
  int count = 0;
  while (value >= 0x80) {
    out[count++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out[count++] = static_cast<char>(value);
  return count;
}

void vint_push(netbuf& buffer, uint64_t value, bool back) {
  char bytes[k_max_vint_size];
  const int count = vint_write(value, bytes);
  if (back)
    buffer.append(bytes, count);
  else
    buffer.prepend(bytes, count);
}

// False means the number is cut off; value and count then hold a partial result that must not be
// used.
bool vint_read_front(const netbuf& buffer, uint64_t& value, int& count) {
  value = 0;
  count = 0;
  // A number never spans more than ten bytes, and the eleventh is never read.
  unsigned char bytes[k_max_vint_size];
  int available = buffer.copy_front(reinterpret_cast<char*>(bytes), k_max_vint_size);
  for (int i = 0; i < available; ++i) {
    value |= static_cast<uint64_t>(bytes[i] & 0x7F) << (7 * count);
    ++count;
    if ((bytes[i] & 0x80) == 0)
      return true;
    // Reached only when another byte was announced. After nine bytes 63 lets the loop go on with a
    // last shift of 63; after ten, 70 stops it.
    if (7 * count >= 64)
      throw exception::function("vint_read_front");
  }
  return false;
}

// On false the buffer is unchanged, so the call can be repeated once more bytes have arrived.
bool vint_pop_front(netbuf& buffer, uint64_t& value) {
  int count;
  if (!vint_read_front(buffer, value, count))
    return false;
  buffer.erase_front(count);
  return true;
}

// Highest byte first: 300 gives 00 00 01 2C.
void packet_length_write(uint32_t length, char* out) {
  out[0] = static_cast<char>(length >> 24);
  out[1] = static_cast<char>(length >> 16);
  out[2] = static_cast<char>(length >> 8);
  out[3] = static_cast<char>(length);
}

netbuf packetize(const netbuf& payload) {
  netbuf framed(payload);
  char header[4];
  packet_length_write(static_cast<uint32_t>(payload.size()), header);
  framed.prepend(header, 4);
  return framed;
}

// Takes one packet per call and leaves both buffers as they were on false. From 00 00 00 02 68 69
// 07, packet receives 68 69 and 07 stays for the next call.
bool depacketize(netbuf* input, netbuf& packet) {
  // Unsigned, so that a byte of 0x80 or more is not sign-extended when the length is put together.
  unsigned char header[4];
  if (input->copy_front(reinterpret_cast<char*>(header), 4) < 4)
    return false;
  uint64_t length = (uint64_t{header[0]} << 24) | (uint64_t{header[1]} << 16) | (uint64_t{header[2]} << 8) | header[3];
  // The four header bytes are known to be present, so the subtraction cannot wrap. Comparing in 64
  // bits admits only lengths that fit the int casts below.
  if (static_cast<uint64_t>(input->size()) - 4 < length)
    return false;
  packet = netbuf(*input, 4, static_cast<int>(length));
  input->erase_front(4 + static_cast<int>(length));
  return true;
}

}  // namespace vexa
