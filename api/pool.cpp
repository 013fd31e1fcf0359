// The default allocator. Scripts create and drop huge numbers of small objects
// (tables, their arrays and nodes, closures, short strings), so blocks of up to
// kMaxSmall bytes come from a pool owned by the state: one free list per size
// class, refilled from chunks carved front to back. Blocks carry no header,
// because the core always tells the allocator the size a block was made with.
// Bigger blocks go to the C library. The pool belongs to one state and is used
// from one thread, so it takes no locks.
//
// The first block a pool hands out is the state's main block (lua_newstate asks
// for it before anything else) and lua_close frees it last, after every other
// block: freeing it releases the chunks and the pool itself.
//
// Memory layout matters as much as instruction counts here: programs with big
// heaps spend most of their time waiting for cache and TLB misses. Once a pool
// has grown past a few small chunks it takes 2 MiB chunks aligned for huge
// pages, and big blocks (bucket arrays, large tables) are advised the same way,
// so that one TLB entry covers 512 times as much of the heap.
#include "api/pool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace {

constexpr size_t kGrain = 16;                 // class step; also the alignment
constexpr size_t kMaxSmall = 512;             // biggest pooled block
constexpr size_t kClasses = kMaxSmall / kGrain;
constexpr size_t kSmallChunk = 64 * 1024;     // chunks taken from malloc while the pool is small
constexpr size_t kHugePage = 2 * 1024 * 1024;  // chunk size and alignment once it has grown
constexpr size_t kSmallChunksFirst = 16;      // small chunks before huge ones
constexpr size_t kChunkHeader = kGrain;       // chunk link and kind, padded to keep alignment

// A free block knows the blocks 1 to kAhead places down its list, as they were
// when it was pushed (the list only changes at its head, so they stay right).
// Taking a block prefetches the one kAhead places down: blocks on a free list
// were mostly freed by the collector's sweep long ago and are cold, and one
// step of prefetching cannot hide a whole miss when a program allocates in a
// tight loop.
constexpr int kAhead = 4;
struct FreeBlock {
  FreeBlock* down[kAhead];  // down[0] is the next block
};

struct ChunkHeader {
  ChunkHeader* next;
  size_t size;  // kSmallChunk (from malloc) or kHugePage (mapped)
};
static_assert(sizeof(ChunkHeader) <= kChunkHeader);
static_assert(sizeof(FreeBlock) <= 2 * kGrain);  // fits the smallest class

struct Pool {
  FreeBlock* freelist[kClasses];  // by class: class c holds blocks of (c + 1) * kGrain bytes
  char* bump;                     // unused tail of the newest chunk
  char* bumpend;
  ChunkHeader* chunks;            // every chunk
  size_t nchunks;
  void* mainblock;                // null until the state's main block exists
};

// Under AddressSanitizer the pool marks free and unused bytes as poisoned, so
// that stray accesses to freed objects are still reported.
#if defined(__SANITIZE_ADDRESS__)
}  // namespace
#include <sanitizer/asan_interface.h>
namespace {
inline void poison(void* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
inline void unpoison(void* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
inline void poison(void*, size_t) {}
inline void unpoison(void*, size_t) {}
#endif

inline bool unlikely(bool b) { return __builtin_expect(b, 0); }

// Blocks of up to 16 bytes share the 32-byte class. They are nearly all
// one-slot arrays, and a table constructor ending in a call (`{f(), g()}`)
// starts with one slot and grows to two as soon as the call returns: with the
// room already there, that growth stays in place instead of moving the block.
inline size_t sizeclass(size_t n) {  // n in 1..kMaxSmall
  return n <= 2 * kGrain ? 1 : (n - 1) / kGrain;
}
inline size_t classbytes(size_t c) { return (c + 1) * kGrain; }

// Asks the kernel to back the whole 2 MiB pages inside [p, p + n) with huge
// pages. Only advice: failure changes nothing but speed.
void advisehuge(void* p, size_t n) {
  uintptr_t first = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t last = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// A 2 MiB chunk on a 2 MiB boundary: map twice that and trim both ends.
ChunkHeader* maphuge() {
  void* m = mmap(nullptr, 2 * kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  uintptr_t base = reinterpret_cast<uintptr_t>(m);
  uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > base) munmap(m, aligned - base);
  uintptr_t tail = aligned + kHugePage;
  if (base + 2 * kHugePage > tail) munmap(reinterpret_cast<void*>(tail), base + 2 * kHugePage - tail);
  void* chunk = reinterpret_cast<void*>(aligned);
  madvise(chunk, kHugePage, MADV_HUGEPAGE);
  return static_cast<ChunkHeader*>(chunk);
}

void releasechunk(ChunkHeader* chunk) {
  size_t size = chunk->size;
  if (size == kHugePage)
    munmap(chunk, size);
  else
    std::free(chunk);
}

inline void poolfree(Pool* p, void* block, size_t size) {
  size_t c = sizeclass(size);
  poison(block, classbytes(c));
  unpoison(block, sizeof(FreeBlock));
  FreeBlock* b = static_cast<FreeBlock*>(block);
  FreeBlock* head = p->freelist[c];
  b->down[0] = head;
  if (head != nullptr) {
    // The head was normally freed just before (the sweep frees in runs), so
    // reading it costs no miss.
    unpoison(head, sizeof(FreeBlock));
    for (int i = 1; i < kAhead; i++) b->down[i] = head->down[i - 1];
    poison(head, sizeof(FreeBlock));
  } else {
    for (int i = 1; i < kAhead; i++) b->down[i] = nullptr;
  }
  poison(block, classbytes(c));
  p->freelist[c] = b;
}

// Slow path of poolalloc: the class list is empty and the newest chunk is too
// short. What is left of the chunk (a multiple of kGrain, below kMaxSmall) goes
// to the free list of its own size; only a last 16 bytes, too small for any
// class, are left unused.
[[gnu::noinline]] void* poolrefill(Pool* p, size_t bytes) {
  size_t rest = static_cast<size_t>(p->bumpend - p->bump);
  if (rest >= 2 * kGrain) poolfree(p, p->bump, rest);
  ChunkHeader* chunk = nullptr;
  size_t size = kSmallChunk;
  if (p->nchunks >= kSmallChunksFirst) {
    chunk = maphuge();
    if (chunk != nullptr) size = kHugePage;
  }
  if (chunk == nullptr) chunk = static_cast<ChunkHeader*>(std::malloc(kSmallChunk));
  if (chunk == nullptr) {
    p->bump = p->bumpend = nullptr;
    return nullptr;
  }
  chunk->next = p->chunks;
  chunk->size = size;
  p->chunks = chunk;
  p->nchunks++;
  char* start = reinterpret_cast<char*>(chunk);
  poison(start + kChunkHeader, size - kChunkHeader);
  p->bump = start + kChunkHeader + bytes;
  p->bumpend = start + size;
  return start + kChunkHeader;
}

inline void* poolalloc(Pool* p, size_t size) {
  size_t c = sizeclass(size);
  void* block;
  if (FreeBlock* b = p->freelist[c]) {
    unpoison(b, sizeof(FreeBlock));
    p->freelist[c] = b->down[0];
    __builtin_prefetch(b->down[kAhead - 1], 1);
    block = b;
  } else {
    size_t bytes = classbytes(c);
    if (static_cast<size_t>(p->bumpend - p->bump) >= bytes) {
      block = p->bump;
      p->bump += bytes;
    } else {
      block = poolrefill(p, bytes);
      if (block == nullptr) return nullptr;
    }
  }
  unpoison(block, size);
  return block;
}

// Frees the chunks, the main block and the pool: the state is gone.
[[gnu::noinline]] void pooldestroy(Pool* p) {
  ChunkHeader* chunk = p->chunks;
  while (chunk != nullptr) {
    unpoison(chunk, sizeof(ChunkHeader));
    ChunkHeader* next = chunk->next;
    unpoison(chunk, chunk->size);
    releasechunk(chunk);
    chunk = next;
  }
  std::free(p->mainblock);
  std::free(p);
}

// A block of kHugePage bytes or more starts on a huge-page boundary, so that
// all its whole 2 MiB pages can be huge ones (from plain malloc a 2 MiB block
// would straddle two and get none).
void* bigmalloc(size_t nsize) {
  if (nsize < kHugePage) return std::malloc(nsize);
  void* block = nullptr;
  if (posix_memalign(&block, kHugePage, nsize) != 0) return nullptr;
  advisehuge(block, nsize);
  return block;
}

// Resizes a block bigger than kMaxSmall to another such size.
void* bigrealloc(void* ptr, size_t osize, size_t nsize) {
  if (nsize < kHugePage) return std::realloc(ptr, nsize);
  void* nptr = bigmalloc(nsize);
  if (nptr == nullptr) return nullptr;
  std::memcpy(nptr, ptr, osize < nsize ? osize : nsize);
  std::free(ptr);
  return nptr;
}

// Blocks above kMaxSmall: the C library. When the very first one (the main
// block) cannot be had, lua_newstate gives up without calling again, so the
// pool is released here.
[[gnu::noinline]] void* bignew(Pool* p, size_t nsize) {
  void* block = bigmalloc(nsize);
  if (unlikely(p->mainblock == nullptr)) {
    if (block == nullptr)
      std::free(p);
    else
      p->mainblock = block;
  }
  return block;
}

// Moves a block to a new size when at least one of the two sizes is not pooled,
// or the two sizes are in different classes. Shrinking never fails: when no new
// block can be had, the old one is still big enough.
[[gnu::noinline]] void* poolmove(Pool* p, void* ptr, size_t osize, size_t nsize) {
  bool oldsmall = osize <= kMaxSmall;
  bool newsmall = nsize <= kMaxSmall;
  if (!oldsmall && !newsmall) {
    void* nptr = bigrealloc(ptr, osize, nsize);
    if (nptr == nullptr && nsize <= osize) return ptr;
    return nptr;
  }
  void* nptr = newsmall ? poolalloc(p, nsize) : bigmalloc(nsize);
  if (nptr == nullptr) return nsize <= osize ? ptr : nullptr;
  std::memcpy(nptr, ptr, osize < nsize ? osize : nsize);
  if (oldsmall)
    poolfree(p, ptr, osize);
  else
    std::free(ptr);
  return nptr;
}

}  // namespace

void* qlpool_create() { return std::calloc(1, sizeof(Pool)); }

void* qlpool_alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  Pool* p = static_cast<Pool*>(ud);
  if (nsize == 0) {
    if (ptr != nullptr) {
      if (osize <= kMaxSmall)
        poolfree(p, ptr, osize);
      else if (ptr == p->mainblock)
        pooldestroy(p);
      else
        std::free(ptr);
    }
    return nullptr;
  }
  if (ptr == nullptr)  // osize is the object kind, not a size
    return nsize <= kMaxSmall ? poolalloc(p, nsize) : bignew(p, nsize);
  if (osize <= kMaxSmall && nsize <= kMaxSmall && sizeclass(osize) == sizeclass(nsize)) {
    poison(ptr, classbytes(sizeclass(osize)));
    unpoison(ptr, nsize);
    return ptr;  // same class: the block already has room
  }
  return poolmove(p, ptr, osize, nsize);
}
