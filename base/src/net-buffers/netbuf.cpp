// The netbuf handle: every operation goes through this module's copy of the
// installed implementation table.

#include "base/net-buffers/netbuf.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "base/core/exception.h"

// The entries are null until install fills them, so install must run before any call that goes
// through the table.
netbuf_impl netbuf_imp::g_module_table = {};

namespace {

netbuf_impl& g_nb = netbuf_imp::g_module_table;
bool g_installed = false;

constexpr int k_back = 1;
constexpr int k_front = 0;

// No buffer holds more than INT_MAX bytes; a longer text is refused rather
// than cut short.
int checked_length(size_t length) {
  if (length > INT_MAX)
    throw vexa::exception::function("netbuf");
  return static_cast<int>(length);
}

void delete_heap_string(void* text) { delete static_cast<std::string*>(text); }

// Whether the characters lie in the string object itself, as short strings may. Addresses are
// compared as integers because unrelated pointers have no defined order.
bool held_inside(const std::string& text) {
  auto data = reinterpret_cast<uintptr_t>(text.data());
  auto object = reinterpret_cast<uintptr_t>(&text);
  return data >= object && data < object + sizeof(text);
}

}  // namespace

bool netbuf::install(const netbuf_impl* table) {
  if (g_installed)
    return false;
  g_nb = *table;
  // Carried in the table for older users only; the handle never reads it.
  g_nb.nb_append_external_v1 = nullptr;
  g_installed = true;
  return true;
}

void netbuf::init(init_args args) { g_nb.nb_init(args.argument, args.caching != 0); }

netbuf::netbuf() : state_(g_nb.nb_create()) {}
netbuf::netbuf(const netbuf& other) : state_(g_nb.nb_copy(other.state_, 0, INT_MAX)) {}
// With pieces of 10 and 20 bytes, start 15 and length 5 select bytes 5 to 9 of the second piece.
// nb_copy clips a length that runs past the end.
netbuf::netbuf(const netbuf& other, int start, int length) : state_(g_nb.nb_copy(other.state_, start, length)) {}

// Without copy the new object takes over the handle and releases it later, so the caller must not;
// with copy the caller keeps its own.
netbuf::netbuf(void* handle, bool copy)
    : state_(copy ? g_nb.nb_copy(static_cast<netbuf_imp::buffer_state*>(handle), 0, INT_MAX)
                  : static_cast<netbuf_imp::buffer_state*>(handle)) {}

// The source is left with a null state, which the functions in netbuf_imp.cpp would dereference.
// Until it is assigned or swapped a new state, it can only be destroyed, moved from or detached.
netbuf::netbuf(netbuf&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

netbuf& netbuf::operator=(const netbuf& other) {
  assign_from_ptr(other.state_);
  return *this;
}

netbuf& netbuf::operator=(netbuf&& other) noexcept {
  if (this != &other) {
    if (state_)
      g_nb.nb_release(state_);
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

netbuf::~netbuf() {
  if (state_)
    g_nb.nb_release(state_);
}

void netbuf::assign_from_ptr(void* handle) {
  auto* other = static_cast<netbuf_imp::buffer_state*>(handle);
  if (other == state_)
    return;
  // The copy is made first, so a failed copy leaves this buffer as it was.
  netbuf_imp::buffer_state* copy = g_nb.nb_copy(other, 0, INT_MAX);
  if (state_)
    g_nb.nb_release(state_);
  state_ = copy;
}

void* netbuf::detach_ptr() {
  void* handle = state_;
  state_ = nullptr;
  return handle;
}

void netbuf::swap(netbuf& other) noexcept { std::swap(state_, other.state_); }

// Shares the other buffer's chunks by reference. A buffer may be appended to itself, since
// nb_append_buffer fixes the piece count before it adds any.
void netbuf::append(const netbuf& other) { g_nb.nb_append_buffer(state_, other.state_, k_back); }
void netbuf::append_move(netbuf& other) { g_nb.nb_append_move(state_, other.state_, k_back); }
void netbuf::prepend_move(netbuf& other) { g_nb.nb_append_move(state_, other.state_, k_front); }

void netbuf::prepend(const char* data, int length) {
  // For a length of 0 or less nb_allocate returns null, which must not reach memcpy.
  if (length > 0)
    std::memcpy(g_nb.nb_allocate(state_, length, k_front), data, static_cast<size_t>(length));
}

void netbuf::append(const std::string& text) { append(text.data(), checked_length(text.size())); }
void netbuf::prepend(const std::string& text) { prepend(text.data(), checked_length(text.size())); }

// Copies text whose characters sit in the object, as moving it would not save the copy, and with
// compact also text of up to 4095 bytes. Other text is moved to a heap string that the buffer
// adopts without copying its characters. Both ways leave text empty.
void netbuf::append_move(std::string& text, bool compact) {
  if (held_inside(text) || (compact && text.size() <= 4095)) {
    append(text);
    text.clear();
    return;
  }
  // Checked before the move, so a text that is too long throws while the caller still has it.
  int length = checked_length(text.size());
  auto* heap = new std::string(std::move(text));
  text.clear();
  // The data pointer is taken from the moved string, and the string object itself is the free
  // argument. It is deleted when the last buffer sharing the chunk lets go, or at once if the
  // append fails.
  g_nb.nb_append_external(state_, heap->data(), length, k_back, 0, delete_heap_string, heap, compact);
}

// free receives free_argument, not data, and nb_append_external calls it at once when length is 0
// or less. With writable set, later growth may reuse trimmed space in data while a single buffer
// holds the chunk.
void netbuf::append_raw(char* data, int length, bool writable, netbuf_imp::free_function free, void* free_argument,
                        bool compact) {
  g_nb.nb_append_external(state_, data, length, k_back, writable, free, free_argument, compact);
}

// With no free function nothing tells the caller when the bytes are done with, so data must
// outlive every buffer that shares it.
void netbuf::append_raw_static(const char* data, int length, bool compact) {
  // Not writable, so the bytes are never written through this pointer.
  g_nb.nb_append_external(state_, const_cast<char*>(data), length, k_back, 0, nullptr, nullptr, compact);
}

// The new bytes already count towards the size but are not initialised; the caller must fill them.
char* netbuf::allocate_front(int length) { return g_nb.nb_allocate(state_, length, k_front); }
char* netbuf::allocate_back(int length) { return g_nb.nb_allocate(state_, length, k_back); }
// got can be below or above wish: if the last chunk is extendable with 30 free bytes, a wish of 10
// or 4000 yields 30. All got bytes join the buffer, so the caller should drop unused ones with
// erase_back.
void netbuf::wish_allocate_back(int wish, char*& out, int& got) {
  g_nb.nb_wish_allocate(state_, wish, k_back, &out, &got);
}

void netbuf::clear() { g_nb.nb_erase(state_, g_nb.nb_size(state_), k_back); }
void netbuf::erase_front(int length) { g_nb.nb_erase(state_, length, k_front); }
void netbuf::erase_back(int length) { g_nb.nb_erase(state_, length, k_back); }

int netbuf::find(char c, int limit) const { return g_nb.nb_find(state_, c, limit); }
// Gives -1, 0 or 1; when one side is a prefix of the other, the shorter sorts first, so "ab"
// against "abc" gives -1.
int netbuf::compare(const char* data, int length) const { return g_nb.nb_compare(state_, data, length); }

// max steers merging and does not cap length: a single piece of 5000 bytes is returned whole for a
// max of 100. Although const, the call may merge pieces and so invalidate pointers obtained
// earlier.
void netbuf::front(const char*& data, int& length, int max) const { g_nb.nb_front(state_, &data, &length, max); }
void netbuf::whole(const char*& data, int& length) const { front(data, length, INT_MAX); }

std::string netbuf::to_string() const {
  const char* data;
  int length;
  whole(data, length);
  return std::string(data ? data : "", static_cast<size_t>(length));
}

// Appends the last n bytes without merging pieces. With pieces of 10 and 20 bytes and n 5, skip
// starts at 25, drops to 15 after the first piece, and the second gives its last 5 bytes. An n
// above the size makes skip negative, so everything is appended.
void netbuf::append_from_back(std::string& text, int n) const {
  int skip = size() - n;
  if (n <= 0)
    return;
  for (iterator it(*this); it.valid(); it.next()) {
    const char* data;
    int length;
    it.get(data, length);
    if (skip >= length) {
      skip -= length;
      continue;
    }
    if (skip > 0) {
      data += skip;
      length -= skip;
      skip = 0;
    }
    text.append(data, static_cast<size_t>(length));
  }
}

namespace {
// Repeats the clipping of nb_copy_out, which does not return how much it copied.
int copied_length(int wanted, int size) { return wanted <= 0 ? 0 : (wanted < size ? wanted : size); }
}  // namespace

int netbuf::copy_front(char* destination, int length) const {
  int copied = copied_length(length, size());
  g_nb.nb_copy_out(state_, destination, length, 0, k_front);
  return copied;
}

int netbuf::copy_back(char* destination, int length) const {
  int copied = copied_length(length, size());
  g_nb.nb_copy_out(state_, destination, length, 0, k_back);
  return copied;
}

int netbuf::take_front(char* destination, int length) {
  // Must be computed before the bytes are removed: taking 8 of 10 leaves a size of 2, which would
  // give 2 instead of 8.
  int copied = copied_length(length, size());
  g_nb.nb_copy_out(state_, destination, length, 1, k_front);
  return copied;
}

int netbuf::take_back(char* destination, int length) {
  int copied = copied_length(length, size());
  g_nb.nb_copy_out(state_, destination, length, 1, k_back);
  return copied;
}

// Holds the buffer's state without owning it, plus a piece index, so the buffer must outlive the
// iterator and stay unchanged during the walk.
netbuf::iterator::iterator(const netbuf& buffer) : state_(g_nb.nb_iterator_new(buffer.state_)) {}
netbuf::iterator::iterator(const iterator& other) : state_(g_nb.nb_iterator_copy(other.state_)) {}
netbuf::iterator::~iterator() { g_nb.nb_iterator_delete(state_); }
bool netbuf::iterator::valid() const { return g_nb.nb_iterator_valid(state_); }
void netbuf::iterator::get(const char*& data, int& length) const { g_nb.nb_iterator_get(state_, &data, &length); }
void netbuf::iterator::next() { g_nb.nb_iterator_next(state_); }

netbuf netbuf::from_string(const std::string& text) { return from_buffer(text.data(), checked_length(text.size())); }
// Stops at the first zero byte, while the std::string overload keeps embedded ones.
netbuf netbuf::from_string(const char* text) { return from_buffer(text, checked_length(std::strlen(text))); }

netbuf netbuf::from_buffer(const char* data, int length) {
  netbuf buffer;
  buffer.append(data, length);
  return buffer;
}
