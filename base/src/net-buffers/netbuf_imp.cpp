// The implementation behind the netbuf table: chunks, size-class caches,
// buffer states and the table functions.

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/threads/locks.h"

namespace netbuf_imp {
// One item of a size-class cache: the free-list link, then the chunk's
// bytes. Items sit at any address inside their block, so the link is read
// and written bytewise.
struct cache_mem {
  char link[8];
  char* data() { return reinterpret_cast<char*>(this) + sizeof(link); }
  static cache_mem* of_data(char* data) { return reinterpret_cast<cache_mem*>(data - sizeof(link)); }
};
}  // namespace netbuf_imp

namespace vexa {

// Fixed-size items carved from blocks that are never given back to the
// system. Free items are reused first in, first out.
template <typename Item>
class simple_item_cache {
public:
  simple_item_cache(int32_t item_size, int32_t items_per_block, int32_t blocks_allowed)
      : item_size_(item_size),
        stride_(item_size + 12),
        items_per_block_(items_per_block),
        blocks_allowed_(blocks_allowed) {}
  simple_item_cache(const simple_item_cache&) = delete;
  simple_item_cache& operator=(const simple_item_cache&) = delete;

  int32_t item_size() const { return item_size_; }

  // An item, or none when the list is empty and no block may be added.
  Item* take() {
    rec_lock lock(mutex_);
    if (!head_ && !add_block())
      return nullptr;
    Item* item = head_;
    head_ = next_of(item);
    if (!head_)
      tail_ = nullptr;
    return item;
  }

  void give_back(Item* item) {
    rec_lock lock(mutex_);
    append(item);
  }

private:
  static Item* next_of(Item* item) {
    Item* next;
    std::memcpy(&next, item->link, sizeof(next));
    return next;
  }
  static void set_next(Item* item, Item* next) { std::memcpy(item->link, &next, sizeof(next)); }

  bool add_block() {
    if (blocks_allowed_ <= 0)
      return false;
    char* block = static_cast<char*>(::operator new(static_cast<size_t>(items_per_block_) * stride_));
    blocks_.push_back(block);
    --blocks_allowed_;
    for (int32_t i = 0; i < items_per_block_; ++i) append(reinterpret_cast<Item*>(block + static_cast<size_t>(i) * stride_));
    return true;
  }

  // Puts item at the end of the free list (first in, first out).
  void append(Item* item) {
    set_next(item, nullptr);
    if (tail_)
      set_next(tail_, item);
    else
      head_ = item;
    tail_ = item;
  }

  rec_mutex mutex_;
  // Every block stays reachable from here. The free-list links inside the
  // blocks are not enough for a leak checker: with strides that are not a
  // multiple of 8 they sit on 4-byte boundaries, where it does not look.
  std::vector<char*> blocks_;
  Item* head_ = nullptr;
  Item* tail_ = nullptr;
  const int32_t item_size_;
  const int32_t stride_;
  const int32_t items_per_block_;
  int32_t blocks_allowed_;
};

}  // namespace vexa

namespace netbuf_imp {

using item_cache = vexa::simple_item_cache<cache_mem>;

// A reference-counted piece of memory. Each piece of a buffer holds one
// reference; the last release deletes the chunk.
class chunk {
public:
  chunk(char* data, int32_t size) : refs_(1), data_(data), size_(size) {}
  chunk(const chunk&) = delete;
  chunk& operator=(const chunk&) = delete;
  virtual ~chunk() = default;
  // Whether the bytes next to the used windows may be written in place.
  virtual bool can_extend() const = 0;

  void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete this;
  }
  char* data() const { return data_; }
  int32_t size() const { return size_; }

protected:
  bool single_owner() const { return refs_.load(std::memory_order_acquire) < 2; }

private:
  std::atomic<int32_t> refs_;
  char* data_;
  int32_t size_;
};

namespace {

struct size_class {
  int32_t size;
  int32_t items_per_block;
  int32_t blocks_allowed;
};

constexpr size_class k_size_classes[] = {
    {128, 1000, 256}, {512, 500, 256}, {2048, 500, 64}, {8192, 150, 64}, {65536, 50, 32},
};
constexpr int k_class_count = sizeof(k_size_classes) / sizeof(k_size_classes[0]);

bool g_initialised = false;
bool g_caching = false;
// Created once and never destroyed: chunks of buffers that outlive static
// destruction still return their items here.
item_cache* g_caches[k_class_count] = {};

}  // namespace

// Memory that belongs to the library: a cache item, an array adopted from
// nb_alloc_array, or bytes allocated right behind the chunk object.
class nchunk final : public chunk {
public:
  // A chunk of at least size bytes. With caching on it comes from the
  // smallest size class that holds size bytes, and takes that class's size;
  // with a limit (> 0) only when the class size is below the limit. Without
  // a fitting class, or when the class's cache is exhausted, exactly size
  // bytes come from the general allocator.
  static nchunk* make(int32_t size, int64_t limit) {
    if (g_caching) {
      for (int i = 0; i < k_class_count; ++i) {
        if (k_size_classes[i].size < size)
          continue;
        if (limit <= 0 || k_size_classes[i].size < limit) {
          if (nchunk* cached = from_cache(g_caches[i]))
            return cached;
        }
        break;
      }
    }
    return new (size) nchunk(size);
  }

  static nchunk* adopt_array(char* array, int32_t size) { return new (0) nchunk(array, size, nullptr, true); }

  ~nchunk() override {
    if (cache_)
      cache_->give_back(cache_mem::of_data(data()));
    else if (adopted_)
      std::free(data());
  }
  bool can_extend() const override { return single_owner(); }

  static void* operator new(size_t size, int32_t extra) { return ::operator new(size + static_cast<size_t>(extra)); }
  static void operator delete(void* pointer, int32_t) { ::operator delete(pointer); }
  static void operator delete(void* pointer) { ::operator delete(pointer); }

private:
  explicit nchunk(int32_t size) : chunk(reinterpret_cast<char*>(this + 1), size) {}
  nchunk(char* data, int32_t size, item_cache* cache, bool adopted)
      : chunk(data, size), cache_(cache), adopted_(adopted) {}

  static nchunk* from_cache(item_cache* cache) {
    cache_mem* item = cache->take();
    if (!item)
      return nullptr;
    try {
      return new (0) nchunk(item->data(), cache->item_size(), cache, false);
    } catch (...) {
      cache->give_back(item);
      throw;
    }
  }

  item_cache* cache_ = nullptr;
  bool adopted_ = false;
};

// Memory that the caller supplied, handed back through its free function.
class cchunk final : public chunk {
public:
  cchunk(char* data, int32_t size, bool writable, free_function free, void* free_argument)
      : chunk(data, size), writable_(writable), free_(free), free_argument_(free_argument) {}
  ~cchunk() override {
    if (free_)
      free_(free_argument_);
  }
  bool can_extend() const override { return writable_ && single_owner(); }

private:
  bool writable_;
  free_function free_;
  void* free_argument_;
};

namespace {

// The bytes owner->data()[offset .. offset + length); length is never 0.
struct piece {
  chunk* owner;
  int32_t offset;
  int32_t length;

  char* begin() const { return owner->data() + offset; }
  int32_t room_after() const { return owner->size() - offset - length; }
};
static_assert(sizeof(piece) == 16);

// A ring of pieces that grows by doubling. It does not own the chunks.
class piece_queue {
public:
  piece_queue() = default;
  piece_queue(const piece_queue&) = delete;
  piece_queue& operator=(const piece_queue&) = delete;
  ~piece_queue() { delete[] slots_; }

  int32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  piece& operator[](int32_t i) { return slots_[(head_ + static_cast<uint32_t>(i)) & (capacity_ - 1)]; }
  piece& front() { return slots_[head_]; }
  piece& back() { return (*this)[count_ - 1]; }

  // Makes room for n more pieces, so that the next n pushes cannot fail.
  void reserve_more(int32_t n) {
    uint64_t needed = static_cast<uint64_t>(count_) + static_cast<uint64_t>(n);
    if (needed <= capacity_)
      return;
    uint64_t capacity = capacity_ ? capacity_ : 8;
    while (capacity < needed)
      capacity *= 2;
    if (capacity > (uint64_t{1} << 31))
      throw std::bad_alloc();
    regrow(static_cast<uint32_t>(capacity));
  }
  void push_back(piece p) {
    reserve_more(1);
    (*this)[count_] = p;
    ++count_;
  }
  void push_front(piece p) {
    reserve_more(1);
    head_ = (head_ - 1) & (capacity_ - 1);
    slots_[head_] = p;
    ++count_;
  }
  void pop_front() {
    head_ = (head_ + 1) & (capacity_ - 1);
    --count_;
  }
  void pop_back() { --count_; }
  void clear() {
    head_ = 0;
    count_ = 0;
  }
  void swap(piece_queue& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
    std::swap(capacity_, other.capacity_);
  }

private:
  void regrow(uint32_t capacity) {
    piece* slots = new piece[capacity];
    for (int32_t i = 0; i < count_; ++i)
      slots[i] = (*this)[i];
    delete[] slots_;
    slots_ = slots;
    head_ = 0;
    capacity_ = capacity;
  }

  piece* slots_ = nullptr;
  uint32_t head_ = 0;
  int32_t count_ = 0;
  uint32_t capacity_ = 0;
};

constexpr int k_compact_pieces = 128;
constexpr int32_t k_max_growth_chunk = 1048576;
constexpr int k_back = 1;

}  // namespace

struct buffer_state {
  buffer_state() = default;
  buffer_state(const buffer_state&) = delete;
  buffer_state& operator=(const buffer_state&) = delete;
  ~buffer_state() { release_all(); }

  void release_all() {
    forget_back_room();
    for (int32_t i = 0; i < pieces.size(); ++i)
      pieces[i].owner->release();
    pieces.clear();
    total = 0;
  }

  // The append fast path (see nb_allocate) keeps the last piece's length
  // in back_write only. Every other operation that reads pieces settles it
  // first; one that shares, moves, merges, trims or adds pieces, of this
  // state as target or as source, ends the fast path.
  void settle() {
    if (back_piece)
      back_piece->length = static_cast<int32_t>(back_write - back_piece->begin());
  }
  void forget_back_room() {
    settle();
    back_piece = nullptr;
    back_write = nullptr;
    back_end = nullptr;
  }
  // Opens the fast path over the free room behind the last piece, whose
  // chunk the caller has seen extendable. As nothing but this buffer holds
  // that chunk then, nothing but an operation on this buffer can make it
  // shared, so small appends need not look at the chunk again. The queue
  // does not move while back_piece is set, since adding pieces ends it.
  void remember_back_room() {
    piece& end = pieces.back();
    back_piece = &end;
    back_write = end.begin() + end.length;
    back_end = back_write + end.room_after();
  }

  piece_queue pieces;
  int32_t total = 0;
  piece* back_piece = nullptr;
  char* back_write = nullptr;
  char* back_end = nullptr;
};

struct iterator_state {
  buffer_state* state;
  int32_t index;
};

namespace {

// Adds a piece whose reference the caller hands over; on failure the
// reference is dropped.
void add_new_piece(buffer_state* state, piece p, int back) {
  try {
    if (back)
      state->pieces.push_back(p);
    else
      state->pieces.push_front(p);
  } catch (...) {
    p.owner->release();
    throw;
  }
  state->total += p.length;
}

void copy_pieces(buffer_state* state, int32_t first, int32_t count, char* destination) {
  for (int32_t i = first; i < first + count; ++i) {
    const piece& p = state->pieces[i];
    std::memcpy(destination, p.begin(), static_cast<size_t>(p.length));
    destination += p.length;
  }
}

// Replaces all pieces with one chunk holding the whole buffer.
void flatten(buffer_state* state) {
  if (state->pieces.size() < 2)
    return;
  nchunk* merged = nchunk::make(state->total, 0);
  copy_pieces(state, 0, state->pieces.size(), merged->data());
  int32_t total = state->total;
  state->release_all();
  add_new_piece(state, piece{merged, 0, total}, k_back);
}

void compact(buffer_state* state) {
  if (state->pieces.size() > k_compact_pieces)
    flatten(state);
}

// The size of a new chunk for growth: it grows with the buffer, so that
// long streams of small appends need few chunks.
int32_t growth_chunk_size(buffer_state* state, int32_t length) {
  int64_t total = static_cast<int64_t>(state->total) + length;
  int64_t grown = static_cast<int64_t>(state->pieces.size()) * 128 + total / 4 + 128;
  return static_cast<int32_t>(std::max<int64_t>(length, std::min<int64_t>(grown, k_max_growth_chunk)));
}

void nb_init(unsigned char /*argument*/, bool caching) {
  if (g_initialised)
    return;
  g_initialised = true;
  g_caching = caching;
  if (!caching)
    return;
  for (int i = 0; i < k_class_count; ++i) {
    const size_class& c = k_size_classes[i];
    g_caches[i] = new item_cache(c.size, c.items_per_block, c.blocks_allowed);
  }
}

void nb_init_default() { nb_init(0, true); }
void nb_init_with(unsigned char argument) { nb_init(argument, true); }

void nb_release(buffer_state* state) { delete state; }
buffer_state* nb_create() { return new buffer_state; }
int nb_size(buffer_state* state) { return state->total; }

buffer_state* nb_copy(buffer_state* state, int start, int length) {
  state->forget_back_room();
  auto copy = std::make_unique<buffer_state>();
  if (length <= 0 || state->total == 0)
    return copy.release();
  int64_t skip = std::max(start, 0);
  int64_t remaining = std::min<int64_t>(length, state->total - skip);
  for (int32_t i = 0; i < state->pieces.size() && remaining > 0; ++i) {
    const piece& p = state->pieces[i];
    if (skip >= p.length) {
      skip -= p.length;
      continue;
    }
    piece shared{p.owner, static_cast<int32_t>(p.offset + skip),
                 static_cast<int32_t>(std::min<int64_t>(p.length - skip, remaining))};
    skip = 0;
    copy->pieces.push_back(shared);
    shared.owner->add_ref();
    copy->total += shared.length;
    remaining -= shared.length;
  }
  compact(copy.get());
  return copy.release();
}

void nb_append_buffer(buffer_state* state, buffer_state* other, int back) {
  state->forget_back_room();
  other->forget_back_room();
  int32_t count = other->pieces.size();
  state->pieces.reserve_more(count);
  for (int32_t i = 0; i < count; ++i) {
    piece p = other->pieces[back ? i : count - 1 - i];
    if (back)
      state->pieces.push_back(p);
    else
      state->pieces.push_front(p);
    p.owner->add_ref();
    state->total += p.length;
  }
  compact(state);
}

void nb_append_array(buffer_state* state, char* array, int length, int back) {
  state->forget_back_room();
  if (length <= 0) {
    std::free(array);
    return;
  }
  nchunk* adopted;
  try {
    adopted = nchunk::adopt_array(array, length);
  } catch (...) {
    std::free(array);
    throw;
  }
  add_new_piece(state, piece{adopted, 0, length}, back);
  compact(state);
}

// Growth in place of an exclusively held end piece: the common case of a
// stream of small appends, kept apart from the rest so that it stays short.
[[gnu::always_inline]] inline char* extend_in_place(buffer_state* state, int32_t length, int back) {
  piece& end = back ? state->pieces.back() : state->pieces.front();
  if (back) {
    if (end.room_after() < length || !end.owner->can_extend())
      return nullptr;
    char* grown = end.begin() + end.length;
    end.length += length;
    state->total += length;
    return grown;
  }
  if (end.offset < length || !end.owner->can_extend())
    return nullptr;
  end.offset -= length;
  end.length += length;
  state->total += length;
  return end.begin();
}

[[gnu::noinline]] char* allocate_slow(buffer_state* state, int length, int back) {
  if (length <= 0)
    return nullptr;
  state->forget_back_room();
  compact(state);
  if (!state->pieces.empty()) {
    if (char* grown = extend_in_place(state, length, back)) {
      if (back)
        state->remember_back_room();
      return grown;
    }
  }
  nchunk* fresh = nchunk::make(growth_chunk_size(state, length), 0);
  // A front piece ends at the end of its chunk, leaving room for more
  // bytes in front of it.
  int32_t offset = back ? 0 : fresh->size() - length;
  add_new_piece(state, piece{fresh, offset, length}, back);
  if (back)
    state->remember_back_room();
  return fresh->data() + offset;
}

char* nb_allocate(buffer_state* state, int length, int back) {
  if (back && length > 0 && length <= state->back_end - state->back_write) {
    char* grown = state->back_write;
    state->back_write += length;
    state->total += length;
    return grown;
  }
  return allocate_slow(state, length, back);
}

void nb_wish_allocate(buffer_state* state, int wish, int back, char** out, int* got) {
  state->forget_back_room();
  *out = nullptr;
  *got = 0;
  if (wish <= 0)
    return;
  compact(state);
  if (!state->pieces.empty()) {
    piece& end = back ? state->pieces.back() : state->pieces.front();
    int32_t room = back ? end.room_after() : end.offset;
    if (room > 0 && end.owner->can_extend()) {
      if (back) {
        *out = end.begin() + end.length;
      } else {
        end.offset -= room;
        *out = end.begin();
      }
      end.length += room;
      state->total += room;
      *got = room;
      return;
    }
  }
  nchunk* fresh = nchunk::make(wish, 0);
  int32_t offset = back ? 0 : fresh->size() - wish;
  add_new_piece(state, piece{fresh, offset, wish}, back);
  *out = fresh->data() + offset;
  *got = wish;
}

void nb_front(buffer_state* state, const char** out, int* length, int max) {
  state->forget_back_room();
  *out = nullptr;
  *length = 0;
  if (state->total == 0)
    return;
  piece_queue& pieces = state->pieces;
  if (pieces.size() > 1) {
    if (max >= state->total) {
      flatten(state);
    } else if (pieces.front().length <= max / 2) {
      int32_t count = 0;
      int32_t gathered = 0;
      while (count < pieces.size() && pieces[count].length <= max / 2 && gathered < max)
        gathered += pieces[count++].length;
      if (count > 1) {
        nchunk* merged = nchunk::make(gathered, 0);
        copy_pieces(state, 0, count, merged->data());
        for (int32_t i = 0; i < count; ++i) {
          pieces.front().owner->release();
          pieces.pop_front();
        }
        pieces.push_front(piece{merged, 0, gathered});
      }
    }
  }
  *out = pieces.front().begin();
  *length = pieces.front().length;
}

void nb_erase(buffer_state* state, int length, int back) {
  state->forget_back_room();
  if (length <= 0)
    return;
  if (length >= state->total) {
    state->release_all();
    return;
  }
  state->total -= length;
  while (length > 0) {
    piece& end = back ? state->pieces.back() : state->pieces.front();
    if (end.length > length) {
      if (!back)
        end.offset += length;
      end.length -= length;
      return;
    }
    length -= end.length;
    end.owner->release();
    if (back)
      state->pieces.pop_back();
    else
      state->pieces.pop_front();
  }
}

void nb_copy_out(buffer_state* state, char* destination, int length, int remove, int from_back) {
  state->settle();
  int32_t count = std::min(length, state->total);
  if (count <= 0)
    return;
  piece_queue& pieces = state->pieces;
  int32_t i = 0;
  int32_t skip = 0;
  if (from_back) {
    // Find the piece where the last count bytes begin.
    int32_t behind = 0;
    i = pieces.size() - 1;
    while (behind + pieces[i].length < count)
      behind += pieces[i--].length;
    skip = pieces[i].length - (count - behind);
  }
  for (int32_t left = count; left > 0; ++i) {
    const piece& p = pieces[i];
    int32_t part = std::min(p.length - skip, left);
    std::memcpy(destination, p.begin() + skip, static_cast<size_t>(part));
    destination += part;
    left -= part;
    skip = 0;
  }
  if (remove)
    nb_erase(state, count, from_back);
}

int nb_reserved() { return 0; }
void nb_free(void* pointer) { std::free(pointer); }

void nb_iterator_delete(iterator_state* iterator) { delete iterator; }
iterator_state* nb_iterator_new(buffer_state* state) {
  state->settle();
  return new iterator_state{state, 0};
}
iterator_state* nb_iterator_copy(iterator_state* iterator) { return new iterator_state(*iterator); }
bool nb_iterator_valid(iterator_state* iterator) { return iterator->index < iterator->state->pieces.size(); }
void nb_iterator_get(iterator_state* iterator, const char** out, int* length) {
  const piece& p = iterator->state->pieces[iterator->index];
  *out = p.begin();
  *length = p.length;
}
void nb_iterator_next(iterator_state* iterator) { ++iterator->index; }

char* nb_alloc_array(int length) {
  if (length <= 0)
    return nullptr;
  char* array = static_cast<char*>(std::malloc(static_cast<size_t>(length)));
  if (!array)
    throw std::bad_alloc();
  return array;
}

int nb_find(buffer_state* state, char c, int limit) {
  state->settle();
  int32_t searched = 0;
  for (int32_t i = 0; i < state->pieces.size() && searched < limit; ++i) {
    const piece& p = state->pieces[i];
    int32_t part = std::min(p.length, limit - searched);
    if (const void* hit = std::memchr(p.begin(), c, static_cast<size_t>(part)))
      return searched + static_cast<int32_t>(static_cast<const char*>(hit) - p.begin());
    searched += part;
  }
  return -1;
}

int nb_compare(buffer_state* state, const char* data, int length) {
  state->settle();
  length = std::max(length, 0);
  int32_t compared = 0;
  for (int32_t i = 0; i < state->pieces.size() && compared < length; ++i) {
    const piece& p = state->pieces[i];
    int32_t part = std::min(p.length, length - compared);
    int r = std::memcmp(p.begin(), data + compared, static_cast<size_t>(part));
    if (r != 0)
      return r < 0 ? -1 : 1;
    compared += part;
  }
  if (state->total > length)
    return 1;
  return state->total < length ? -1 : 0;
}

void nb_append_external(buffer_state* state, char* data, int length, int back, int writable, free_function free,
                        void* free_argument, int compact_after) {
  state->forget_back_room();
  if (length <= 0) {
    if (free)
      free(free_argument);
    return;
  }
  cchunk* external;
  try {
    if (!state->pieces.empty()) {
      // A small window must not keep a large chunk alive next to caller
      // memory that may live long.
      piece& neighbour = back ? state->pieces.back() : state->pieces.front();
      if (neighbour.owner->size() / neighbour.length > 1) {
        nchunk* copy = nchunk::make(neighbour.length, 2 * static_cast<int64_t>(neighbour.length));
        std::memcpy(copy->data(), neighbour.begin(), static_cast<size_t>(neighbour.length));
        neighbour.owner->release();
        neighbour.owner = copy;
        neighbour.offset = 0;
      }
    }
    external = new cchunk(data, length, writable != 0, free, free_argument);
  } catch (...) {
    if (free)
      free(free_argument);
    throw;
  }
  add_new_piece(state, piece{external, 0, length}, back);
  if (compact_after)
    compact(state);
}

void nb_append_external_v1(buffer_state* state, char* data, int length, int back, int writable, free_function free,
                           void* free_argument) {
  nb_append_external(state, data, length, back, writable, free, free_argument, 1);
}

void nb_append_move(buffer_state* state, buffer_state* other, int back) {
  state->forget_back_room();
  other->forget_back_room();
  if (state->pieces.empty()) {
    state->pieces.swap(other->pieces);
    std::swap(state->total, other->total);
  } else {
    int32_t count = other->pieces.size();
    state->pieces.reserve_more(count);
    for (int32_t i = 0; i < count; ++i) {
      if (back)
        state->pieces.push_back(other->pieces[i]);
      else
        state->pieces.push_front(other->pieces[count - 1 - i]);
    }
    state->total += other->total;
    other->pieces.clear();
    other->total = 0;
  }
  compact(state);
}

constexpr netbuf_impl k_table = {
    nb_init_default,
    nb_release,
    nb_create,
    nb_copy,
    nb_size,
    nb_append_buffer,
    nb_append_array,
    nb_allocate,
    nb_wish_allocate,
    nb_front,
    nb_erase,
    nb_copy_out,
    nb_reserved,
    nb_free,
    nb_iterator_delete,
    nb_iterator_new,
    nb_iterator_copy,
    nb_iterator_valid,
    nb_iterator_get,
    nb_iterator_next,
    nb_alloc_array,
    nb_reserved,
    nb_append_external_v1,
    nb_find,
    nb_compare,
    nb_append_external,
    nb_append_move,
    nb_init_with,
    nb_init,
};

}  // namespace

const netbuf_impl* own_table() { return &k_table; }

}  // namespace netbuf_imp
