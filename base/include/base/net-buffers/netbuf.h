#pragma once

#include <cstdint>
#include <cstring>
#include <string>

// The byte buffer of all wire data, packets and large strings.
//
// A buffer is a sequence of pieces, each a window on a reference-counted
// memory chunk. Copies, sub-ranges and appends of buffers share chunks
// instead of copying bytes, and growing at the front costs the same as
// growing at the back. Sizes and positions are int32: no buffer exceeds
// 2147483647 bytes.
//
// The implementation is reached only through the table of plain functions
// below, so that a buffer handle is one pointer that is valid in every
// module of the process: each module installs the same (the host's) table,
// and buffers cross between host and plug-ins as their raw handle.
//
// One buffer may be used by one thread at a time; different buffers that
// share chunks may be used on different threads at once.

namespace netbuf_imp {
// The state of one buffer, opaque outside the implementation.
struct buffer_state;
// The state of one piece-by-piece reader, opaque outside the implementation.
struct iterator_state;
// Hands caller memory back when the last buffer sharing it lets go of it.
using free_function = void (*)(void* argument);
}  // namespace netbuf_imp

// The implementation table. The order of the entries is fixed: tables cross
// module boundaries. "back" is 1 for the end of the buffer, 0 for its front.
struct netbuf_impl {
  // nb_init with caching on; a non-null entry also marks a table as present.
  void (*nb_init_default)();
  // Releases every piece's chunk and frees the state.
  void (*nb_release)(netbuf_imp::buffer_state* state);
  netbuf_imp::buffer_state* (*nb_create)();
  // Shares the chunks of bytes [start, start + length); (0, 2147483647) is
  // the whole buffer. A range outside the buffer is clamped to it.
  netbuf_imp::buffer_state* (*nb_copy)(netbuf_imp::buffer_state* state, int start, int length);
  int (*nb_size)(netbuf_imp::buffer_state* state);
  // Adds the other buffer's pieces, sharing their chunks.
  void (*nb_append_buffer)(netbuf_imp::buffer_state* state, netbuf_imp::buffer_state* other, int back);
  // Adopts an array made by nb_alloc_array; a length of 0 or less frees it.
  void (*nb_append_array)(netbuf_imp::buffer_state* state, char* array, int length, int back);
  // Makes length new bytes part of the buffer and returns them for
  // writing; none for a length of 0 or less.
  char* (*nb_allocate)(netbuf_imp::buffer_state* state, int length, int back);
  // Offers writable room that is already part of the buffer afterwards:
  // all the free room next to an exclusively held end piece (more or less
  // than wish), else exactly wish new bytes.
  void (*nb_wish_allocate)(netbuf_imp::buffer_state* state, int wish, int back, char** out, int* got);
  // Makes the front contiguous (at least min(max, size) bytes when the
  // front pieces are small) and returns the first piece.
  void (*nb_front)(netbuf_imp::buffer_state* state, const char** out, int* length, int max);
  // Drops length bytes; everything when length >= size.
  void (*nb_erase)(netbuf_imp::buffer_state* state, int length, int back);
  // Copies min(length, size) bytes of the front or the back, in buffer
  // order, and removes them when remove is set.
  void (*nb_copy_out)(netbuf_imp::buffer_state* state, char* destination, int length, int remove, int from_back);
  int (*nb_reserved_12)();
  void (*nb_free)(void* pointer);
  void (*nb_iterator_delete)(netbuf_imp::iterator_state* iterator);
  netbuf_imp::iterator_state* (*nb_iterator_new)(netbuf_imp::buffer_state* state);
  netbuf_imp::iterator_state* (*nb_iterator_copy)(netbuf_imp::iterator_state* iterator);
  bool (*nb_iterator_valid)(netbuf_imp::iterator_state* iterator);
  void (*nb_iterator_get)(netbuf_imp::iterator_state* iterator, const char** out, int* length);
  void (*nb_iterator_next)(netbuf_imp::iterator_state* iterator);
  // A new byte array for nb_append_array; none for a length of 0 or less.
  char* (*nb_alloc_array)(int length);
  int (*nb_reserved_21)();
  // nb_append_external with compact set; kept for older users.
  void (*nb_append_external_v1)(netbuf_imp::buffer_state* state, char* data, int length, int back, int writable,
                                netbuf_imp::free_function free, void* free_argument);
  // Position of the first c within the first limit bytes, or -1.
  int (*nb_find)(netbuf_imp::buffer_state* state, char c, int limit);
  // As memcmp over the common part (-1, 0 or 1); then the longer side is
  // the greater.
  int (*nb_compare)(netbuf_imp::buffer_state* state, const char* data, int length);
  // Adds caller memory as a chunk. free(free_argument) is called when the
  // last piece over it goes, or at once for a length of 0 or less.
  void (*nb_append_external)(netbuf_imp::buffer_state* state, char* data, int length, int back, int writable,
                             netbuf_imp::free_function free, void* free_argument, int compact);
  // Moves the other buffer's pieces and empties the other.
  void (*nb_append_move)(netbuf_imp::buffer_state* state, netbuf_imp::buffer_state* other, int back);
  void (*nb_init_with)(unsigned char argument);
  // Once per process, during single-threaded start-up; later calls do
  // nothing. With caching on, memory comes from size-class caches.
  void (*nb_init)(unsigned char argument, bool caching);
};

namespace netbuf_imp {
// This build's own implementation table, for the library start-up to install.
const netbuf_impl* own_table();

// This module's copy of the installed table's entries, for the handle only
// (entry 22 is left empty). It is visible here so that the small appends
// can be inlined: a copy of a few bytes of known length then needs no call.
extern netbuf_impl g_module_table;
}  // namespace netbuf_imp

// A handle over one buffer state. Every operation calls the installed table.
//
// A buffer that was moved from has no state and may then only be destroyed
// or assigned to. Appending or moving a buffer into itself is not allowed.
class netbuf {
public:
  struct init_args {
    unsigned char argument;
    unsigned char caching;
  };

  // Copies the table's entries for this module. The first install wins:
  // false when a table is installed already.
  static bool install(const netbuf_impl* table);
  // Initialises the installed implementation; start-up passes {0, 1}.
  static void init(init_args args);

  netbuf();
  netbuf(const netbuf& other);
  // The bytes [start, start + length) of other, sharing its chunks.
  netbuf(const netbuf& other, int start, int length);
  // A copy of a raw handle's buffer when copy is set, else adopts the handle.
  netbuf(void* handle, bool copy);
  netbuf(netbuf&& other) noexcept;
  netbuf& operator=(const netbuf& other);
  netbuf& operator=(netbuf&& other) noexcept;
  ~netbuf();

  // Replaces the content with a shared copy of a raw handle's buffer.
  void assign_from_ptr(void* handle);
  void* get_ptr() const { return state_; }
  // The raw handle; this netbuf is left without a state.
  void* detach_ptr();
  void swap(netbuf& other) noexcept;

  // Shares other's chunks at the back.
  void append(const netbuf& other);
  // Move other's pieces to the back or front; other is left empty.
  void append_move(netbuf& other);
  void prepend_move(netbuf& other);

  // Copies bytes in; a length of 0 or less does nothing.
  void append(char c) { *netbuf_imp::g_module_table.nb_allocate(state_, 1, k_at_back) = c; }
  void append(const char* data, int length) {
    if (length > 0)
      std::memcpy(netbuf_imp::g_module_table.nb_allocate(state_, length, k_at_back), data, static_cast<size_t>(length));
  }
  void prepend(const char* data, int length);
  void append(const std::string& text);
  void prepend(const std::string& text);

  // Takes the string's bytes and leaves it empty. Short strings (at most
  // 4095 bytes with compact set, or held inside the string object) are
  // copied; others are moved to the heap and shared without copying.
  void append_move(std::string& text, bool compact);
  // Adds caller memory at the back; free(free_argument) runs when no buffer
  // shares it any more (at once when length <= 0). Writable memory may be
  // extended in place while only one piece refers to it.
  void append_raw(char* data, int length, bool writable, netbuf_imp::free_function free, void* free_argument,
                  bool compact);
  // Adds memory that outlives every buffer sharing it, at the back.
  void append_raw_static(const char* data, int length, bool compact);

  // length new bytes at the front or back, for writing; none for length <= 0.
  char* allocate_front(int length);
  char* allocate_back(int length);
  // Writable room at the back, already counted in size(): got may be more
  // or less than wish (0 and none for wish <= 0).
  void wish_allocate_back(int wish, char*& out, int& got);

  void clear();
  void erase_front(int length);
  void erase_back(int length);

  bool empty() const { return size() == 0; }
  int size() const { return netbuf_imp::g_module_table.nb_size(state_); }

  // Position of the first c within the first limit bytes, or -1.
  int find(char c, int limit = 2147483647) const;
  // <0, 0 or >0 as memcmp; with an equal common part the longer side wins.
  int compare(const char* data, int length) const;

  // At least min(max, size) contiguous bytes at the front when the front
  // pieces are small, else the first piece as it is. These rearrange the
  // pieces (never the bytes), so a buffer is still one-thread-at-a-time.
  void front(const char*& data, int& length, int max) const;
  void whole(const char*& data, int& length) const;
  std::string to_string() const;
  // Appends the last min(n, size) bytes to text; the buffer is unchanged.
  void append_from_back(std::string& text, int n) const;

  // Copy min(length, size) bytes of the front (or back, in buffer order)
  // into destination and return how many; take_* also remove them.
  int copy_front(char* destination, int length) const;
  int copy_back(char* destination, int length) const;
  int take_front(char* destination, int length);
  int take_back(char* destination, int length);

  // Piece-by-piece reading. The buffer must not change while it is read.
  class iterator {
  public:
    explicit iterator(const netbuf& buffer);
    iterator(const iterator& other);
    iterator& operator=(const iterator&) = delete;
    ~iterator();

    bool valid() const;
    void get(const char*& data, int& length) const;
    void next();

  private:
    netbuf_imp::iterator_state* state_;
  };

  static netbuf from_string(const std::string& text);
  static netbuf from_string(const char* text);
  static netbuf from_buffer(const char* data, int length);

private:
  static constexpr int k_at_back = 1;

  netbuf_imp::buffer_state* state_;
};
