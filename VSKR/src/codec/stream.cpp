#include "vskr/codec/stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/core/exception.h"
#include "flags/item.h"

namespace vskr {

namespace {

flag::item flag_2019_09_23_LIB_1043_decoder_read_monitor_streams("2019-09-23 LIB-1043 decoder read monitor streams",
                                                                 false);

constexpr size_t k_out_step = 131072;

// The room kept input makes early for the rest of a message it waits for
// is at most twice what of it has arrived, or this much while less has: a
// sender's announced length alone takes little memory, and a large message
// that really comes still finds its room in a few steps.
constexpr size_t k_least_awaited = 1 << 20;

}  // namespace

size_t stream_in::need(size_t count, size_t item_size) {
  const size_t left = remaining();
  // Division, so that a huge count cannot wrap the product.
  if (item_size != 0 && count > left / item_size) throw incomplete();
  return left;
}

void stream_in_nb::add(const netbuf& delivery) {
  if (in_place_) keep_tail();
  if (pending_start_ == pending_size_) {
    pending_size_ = pending_start_ = 0;
    delivery_ = delivery;
    const char* data = nullptr;
    int size = 0;
    // One piece is read where it lies; only a delivery of several pieces
    // is joined.
    if (!delivery_.empty()) delivery_.whole(data, size);
    view(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size));
    in_place_ = true;
    return;
  }
  const auto added = static_cast<size_t>(delivery.size());
  reserve_pending(std::max(added, awaited()));
  delivery.copy_front(reinterpret_cast<char*>(pending_.get() + pending_size_), delivery.size());
  pending_size_ += added;
  view(pending_.get() + pending_start_, pending_size_ - pending_start_);
}

void stream_in_nb::reserve_pending(size_t extra) {
  // What has been parsed is dropped only once it is at least half of the
  // buffer, and the buffer grows by doubling, so each byte moves a bounded
  // number of times.
  if (pending_start_ > 0 && pending_start_ >= pending_size_ / 2) {
    std::memmove(pending_.get(), pending_.get() + pending_start_, pending_size_ - pending_start_);
    pending_size_ -= pending_start_;
    pending_start_ = 0;
  }
  if (pending_size_ + extra <= pending_capacity_) return;
  const size_t capacity = std::max(pending_size_ + extra, pending_capacity_ * 2);
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
  if (pending_size_ > 0) std::memcpy(grown.get(), pending_.get(), pending_size_);
  pending_ = std::move(grown);
  pending_capacity_ = capacity;
}

void stream_in_nb::keep_tail() {
  // pos may have moved past the last consume; the tail starts where the
  // view starts.
  const uint8_t* tail = end - length;
  const auto size = static_cast<size_t>(end - tail);
  pending_size_ = pending_start_ = 0;
  reserve_pending(size + awaited());
  if (size > 0) std::memcpy(pending_.get(), tail, size);
  pending_size_ = size;
  delivery_.clear();
  in_place_ = false;
  view(pending_.get(), pending_size_);
}

bool stream_in_nb::consume() {
  const size_t taken = static_cast<size_t>(pos - (end - length));
  length -= taken;
  if (!in_place_) pending_start_ += taken;
  if (taken > 0) shortfall_ = 0;
  return pos < end;
}

size_t stream_in_nb::need(size_t count, size_t item_size) {
  const size_t left = remaining();
  if (item_size == 0 || count <= left / item_size) return left;
  const size_t read = static_cast<size_t>(pos - (end - length));
  // Saturating: a count near SIZE_MAX only means "more than will come".
  shortfall_ = count > (SIZE_MAX - read) / item_size ? SIZE_MAX : read + count * item_size;
  throw incomplete();
}

size_t stream_in_nb::awaited() const {
  if (shortfall_ <= length) return 0;
  return std::min(shortfall_ - length, std::max(2 * length, k_least_awaited));
}

void stream_out::put(const void* data, size_t n) {
  if (static_cast<size_t>(end_ - pos) < n) reserve(n);
  if (n) std::memcpy(pos, data, n);
  pos += n;
}

void stream_out_mem::reserve(size_t n) {
  if (static_cast<size_t>(end_ - pos) < n) throw vexa::exception::function("stream_out_mem");
}

stream_out_nb::~stream_out_nb() {
  // A target left with a reserved tail would carry bytes never written.
  if (target_) target_->erase_back(static_cast<int>(end_ - pos));
}

void stream_out_nb::set_target(netbuf* target) {
  commit();
  target_ = target;
}

void stream_out_nb::reserve(size_t n) {
  if (static_cast<size_t>(end_ - pos) >= n) return;
  if (!target_) throw vexa::exception::function("stream_out_nb");
  target_->erase_back(static_cast<int>(end_ - pos));
  const size_t size = ((n + 1) / k_out_step + 1) * k_out_step;
  if (size > static_cast<size_t>(INT32_MAX) - static_cast<size_t>(target_->size()))
    throw vexa::exception::function("stream_out_nb");
  auto* start = reinterpret_cast<uint8_t*>(target_->allocate_back(static_cast<int>(size)));
  area(start, start + size);
}

void stream_out_nb::commit() {
  if (target_) target_->erase_back(static_cast<int>(end_ - pos));
  area(nullptr, nullptr);
}

uint32_t readCompactU32(stream_in& in) {
  in.need(1);
  const uint8_t lead = in.pos[0];
  if (lead < 0x80) {
    in.pos += 1;
    return lead;
  }
  if (lead < 0xC0) {
    in.need(2);
    const uint32_t value = (uint32_t{lead} & 0x3F) << 8 | in.pos[1];
    in.pos += 2;
    return value;
  }
  if (lead < 0xE0) {
    in.need(3);
    const uint32_t value = (uint32_t{lead} & 0x1F) << 16 | uint32_t{in.pos[1]} << 8 | in.pos[2];
    in.pos += 3;
    return value;
  }
  in.need(5);
  const uint32_t value = uint32_t{in.pos[1]} << 24 | uint32_t{in.pos[2]} << 16 | uint32_t{in.pos[3]} << 8 | in.pos[4];
  in.pos += 5;
  return value;
}

void writeCompactU32(stream_out& out, uint32_t value) {
  if (value < 0x80) {
    out.put_u8(static_cast<uint8_t>(value));
  } else if (value < 0x4000) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(0x80 | value >> 8), static_cast<uint8_t>(value)};
    out.put(bytes, 2);
  } else if (value < 0x200000) {
    const uint8_t bytes[3] = {static_cast<uint8_t>(0xC0 | value >> 16), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value)};
    out.put(bytes, 3);
  } else {
    const uint8_t bytes[5] = {0xE0, static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    out.put(bytes, 5);
  }
}

uint8_t read_u8(stream_in& in) {
  in.need(1);
  return *in.pos++;
}

uint16_t read_plain_u16(stream_in& in) {
  in.need(2);
  const uint16_t value = static_cast<uint16_t>(in.pos[0] << 8 | in.pos[1]);
  in.pos += 2;
  return value;
}

uint32_t read_plain_u32(stream_in& in) {
  in.need(4);
  const uint32_t value = uint32_t{in.pos[0]} << 24 | uint32_t{in.pos[1]} << 16 | uint32_t{in.pos[2]} << 8 | in.pos[3];
  in.pos += 4;
  return value;
}

uint32_t read_u16(stream_in& in) { return in.compact ? readCompactU32(in) : read_plain_u16(in); }

uint32_t read_u32(stream_in& in) { return in.compact ? readCompactU32(in) : read_plain_u32(in); }

void read_bytes(stream_in& in, void* destination, size_t n) {
  in.need(n);
  if (n) std::memcpy(destination, in.pos, n);
  in.pos += n;
}

void skip(stream_in& in, size_t n) {
  in.need(n);
  in.pos += n;
}

std::string read_string(stream_in& in) {
  const uint32_t size = read_plain_u32(in);
  std::string text;
  // What remains is asked for and copied piece by piece, so the string
  // never grows beyond what has arrived.
  for (uint32_t left = size; left > 0;) {
    const size_t there = in.remaining();
    if (there == 0) in.need(1);
    const size_t piece = std::min<size_t>(left, there);
    text.append(reinterpret_cast<const char*>(in.pos), piece);
    in.pos += piece;
    left -= static_cast<uint32_t>(piece);
  }
  return text;
}

void write_u8(stream_out& out, uint8_t value) { out.put_u8(value); }

void write_plain_u16(stream_out& out, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  out.put(bytes, 2);
}

void write_plain_u32(stream_out& out, uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  out.put(bytes, 4);
}

void write_u16(stream_out& out, uint16_t value) {
  if (out.compact)
    writeCompactU32(out, value);
  else
    write_plain_u16(out, value);
}

void write_u32(stream_out& out, uint32_t value) {
  if (out.compact)
    writeCompactU32(out, value);
  else
    write_plain_u32(out, value);
}

void write_string(stream_out& out, const std::string& text) {
  write_plain_u32(out, static_cast<uint32_t>(text.size()));
  out.put(text.data(), text.size());
}

void write_netbuf(stream_out& out, const netbuf& buffer) {
  for (netbuf::iterator it(buffer); it.valid(); it.next()) {
    const char* data = nullptr;
    int size = 0;
    it.get(data, size);
    out.put(data, static_cast<size_t>(size));
  }
}

vexa_abi::Point read_point(stream_in& in) {
  vexa_abi::Point point;
  point.x = static_cast<int32_t>(read_u16(in));
  point.y = static_cast<int32_t>(read_u16(in));
  return point;
}

void write_point(stream_out& out, const vexa_abi::Point& point) {
  write_u16(out, static_cast<uint16_t>(point.x));
  write_u16(out, static_cast<uint16_t>(point.y));
}

vexa_abi::Rect read_rect(stream_in& in) {
  vexa_abi::Rect rect;
  rect.x = static_cast<int32_t>(read_u16(in));
  rect.y = static_cast<int32_t>(read_u16(in));
  rect.width = static_cast<int32_t>(read_u16(in));
  rect.height = static_cast<int32_t>(read_u16(in));
  return rect;
}

void write_rect(stream_out& out, const vexa_abi::Rect& rect) {
  write_u16(out, static_cast<uint16_t>(rect.x));
  write_u16(out, static_cast<uint16_t>(rect.y));
  write_u16(out, static_cast<uint16_t>(rect.width));
  write_u16(out, static_cast<uint16_t>(rect.height));
}

version read_version(stream_in& in) {
  char text[13] = {};
  read_bytes(in, text, 12);
  version result;
  int major = 0;
  int minor = 0;
  if (std::sscanf(text, "RFB %03d.%03d\n", &major, &minor) == 2) {
    result.major = major;
    result.minor = minor;
  }
  return result;
}

void write_version(stream_out& out, int major, int minor) {
  char text[32];
  const int size = std::snprintf(text, sizeof text, "RFB %03d.%03d\n", major, minor);
  if (size != 12) throw vexa::exception("internal error");
  out.put(text, 12);
}

std::vector<int32_t> viewer_encodings(int32_t preferred) {
  std::vector<int32_t> encodings = {-239, -223, -207, -175, -143, -142, -139};
  if (flag_2019_09_23_LIB_1043_decoder_read_monitor_streams.enabled()) encodings.push_back(-138);
  encodings.insert(encodings.end(), {-140, 123, -159, 1});
  if (preferred != 0) encodings.push_back(preferred);
  if (preferred != 19) encodings.push_back(19);
  if (preferred != 16) encodings.push_back(16);
  return encodings;
}

}  // namespace vskr
