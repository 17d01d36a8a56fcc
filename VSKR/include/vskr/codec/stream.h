#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/core/geometry.h"
#include "base/net-buffers/netbuf.h"
#include "vskr/protocol/incomplete.h"

// The byte streams under the protocol's readers and writers. A reader parses
// from one contiguous view of what has arrived and throws vskr::incomplete
// as soon as a field is not all there, so a message is either read whole or
// parsed again from its start later. Writers append straight into netbuf
// memory.

namespace vskr {

class stream_in {
public:
  virtual ~stream_in() = default;

  // Makes sure count items of item_size bytes can be read; throws
  // vskr::incomplete (the position unchanged) when fewer are there. Returns
  // the bytes remaining.
  virtual size_t need(size_t count, size_t item_size = 1);
  // Gives back what has been read to the buffer the view came from; true
  // when unread bytes remain. A plain area gives nothing back.
  virtual bool consume() { return pos < end; }

  size_t remaining() const { return static_cast<size_t>(end - pos); }

  const uint8_t* pos = nullptr;
  // Whether U16 and U32 fields travel as compact integers.
  bool compact = false;
  size_t length = 0;
  const uint8_t* end = nullptr;

protected:
  void view(const uint8_t* data, size_t size) {
    pos = data;
    length = size;
    end = data + size;
  }
};

// Reads a caller's contiguous area.
class stream_in_mem : public stream_in {
public:
  stream_in_mem() = default;
  stream_in_mem(const void* data, size_t size) { view(static_cast<const uint8_t*>(data), size); }
};

// The input of a connection as it arrives in deliveries, read from one
// contiguous view of every byte not yet parsed. A delivery that finds
// nothing pending is read in place; only an unparsed tail is copied, once,
// into room that grows geometrically, and later deliveries are appended to
// it, so a message cut over many deliveries costs no copy of what came
// before. The object lives as long as the connection.
class stream_in_nb : public stream_in_mem {
public:
  stream_in_nb() = default;
  stream_in_nb(const stream_in_nb&) = delete;
  stream_in_nb& operator=(const stream_in_nb&) = delete;

  // Adds a delivery; the view becomes every unparsed byte, from the start
  // of the first unparsed message.
  void add(const netbuf& delivery);
  // Drops what has been read; true when unread bytes remain.
  bool consume() override;
  // Throws vskr::incomplete as stream_in does, noting how many bytes from
  // the view's start the failed read asked for.
  size_t need(size_t count, size_t item_size = 1) override;
  // False while the view holds fewer bytes than the last read that found
  // too few asked for: parsing the view again would only fail again, as
  // long as nothing the parse depends on changed in between.
  bool ready() const { return shortfall_ <= length; }
  // Lets the next delivery parse the view again however short it is: a
  // change of what the parse depends on may make the waiting message need
  // fewer bytes than the last attempt asked for.
  void retry() { shortfall_ = 0; }

private:
  // Moves the unparsed tail of an in-place delivery into pending_.
  void keep_tail();

  // Makes room for extra more bytes behind the pending ones.
  void reserve_pending(size_t extra);
  // The room to make early for the bytes the last short read still waits
  // for: bounded by what has arrived, not by the length the sender named.
  size_t awaited() const;

  // The delivery read in place, held so that the view stays valid.
  netbuf delivery_;
  bool in_place_ = false;
  // Bytes kept from earlier deliveries: [pending_start_, pending_size_) of
  // a buffer of pending_capacity_, left uninitialised where unused.
  std::unique_ptr<uint8_t[]> pending_;
  size_t pending_size_ = 0;
  size_t pending_capacity_ = 0;
  size_t pending_start_ = 0;
  // Bytes from the view's start that the last short read asked for; 0
  // once the view has moved on.
  size_t shortfall_ = 0;
};

class stream_out {
public:
  virtual ~stream_out() = default;

  // Makes room for n more bytes at pos.
  virtual void reserve(size_t n) = 0;
  // Ends the current area; what has been written is then all the target
  // holds.
  virtual void commit() {}

  // Bytes written so far.
  uint64_t written() const { return committed_ + static_cast<uint64_t>(pos - start_); }

  void put(const void* data, size_t n);
  void put_u8(uint8_t value) {
    if (end_ - pos < 1) reserve(1);
    *pos++ = value;
  }

  uint8_t* pos = nullptr;
  bool compact = false;

protected:
  // The area [start, end) now takes the writes; what was written before it
  // has been counted.
  void area(uint8_t* start, uint8_t* end) {
    committed_ = written();
    start_ = pos = start;
    end_ = end;
  }

  uint8_t* start_ = nullptr;
  uint8_t* end_ = nullptr;

private:
  uint64_t committed_ = 0;
};

// Writes into a caller's fixed area; writing past its end throws
// "stream_out_mem".
class stream_out_mem : public stream_out {
public:
  stream_out_mem() = default;
  stream_out_mem(void* data, size_t size) {
    area(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  }
  void reserve(size_t n) override;
};

// Appends to a netbuf in areas of 128 KiB steps. The netbuf holds exactly
// the bytes written only after commit.
class stream_out_nb : public stream_out_mem {
public:
  stream_out_nb() = default;
  explicit stream_out_nb(netbuf* target) : target_(target) {}
  ~stream_out_nb() override;

  // Commits to the old target and writes to the new one from here on.
  void set_target(netbuf* target);
  void reserve(size_t n) override;
  void commit() override;

private:
  netbuf* target_ = nullptr;
};

// Compact integers: 0-127 in one byte, up to 14 bits in two (10xxxxxx),
// up to 21 bits in three (110xxxxx), else 0xE0 and four bytes big-endian.
uint32_t readCompactU32(stream_in& in);
void writeCompactU32(stream_out& out, uint32_t value);

// Big-endian fields. U16 and U32 follow the stream's compact switch (a U16
// read in compact form may exceed 65535, hence the 32-bit result); the
// plain ones never do.
uint8_t read_u8(stream_in& in);
uint16_t read_plain_u16(stream_in& in);
uint32_t read_plain_u32(stream_in& in);
uint32_t read_u16(stream_in& in);
uint32_t read_u32(stream_in& in);
void read_bytes(stream_in& in, void* destination, size_t n);
void skip(stream_in& in, size_t n);
// A plain u32 length, then the bytes; needs them in steps of what is there,
// so a length beyond the input fails with vskr::incomplete before any
// allocation of that size.
std::string read_string(stream_in& in);

void write_u8(stream_out& out, uint8_t value);
void write_plain_u16(stream_out& out, uint16_t value);
void write_plain_u32(stream_out& out, uint32_t value);
void write_u16(stream_out& out, uint16_t value);
void write_u32(stream_out& out, uint32_t value);
void write_string(stream_out& out, const std::string& text);
// Every chunk of buffer, in order.
void write_netbuf(stream_out& out, const netbuf& buffer);

// x, y as U16.
vexa_abi::Point read_point(stream_in& in);
void write_point(stream_out& out, const vexa_abi::Point& point);
// x, y, w, h as U16 each; the reader keeps values above 65535 that compact
// fields can carry, for the caller to refuse.
vexa_abi::Rect read_rect(stream_in& in);
void write_rect(stream_out& out, const vexa_abi::Rect& rect);

// "RFB %03d.%03d\n": the reader takes exactly 12 bytes; a text that does
// not give two numbers reads as major -1. The writer throws
// "internal error" for numbers above 999.
struct version {
  int major = -1;
  int minor = 0;
};
version read_version(stream_in& in);
void write_version(stream_out& out, int major, int minor);

// The encodings the viewer announces in its SetEncodings, in order: its
// pseudo-encodings, then preferred (when not 0), then JPG and ZRLE unless
// preferred is that one. Raw and Hextile are never announced.
std::vector<int32_t> viewer_encodings(int32_t preferred);

}  // namespace vskr
