// Helpers shared by the unit tests that drive core internals directly.
#pragma once

#include <cstdlib>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "core/do.h"
#include "core/object.h"
#include "core/state.h"
#include "api/lauxlib.h"
#include "api/lualib.h"

namespace qltest {

// The simplest allocator that meets the contract: the C library's.
inline void* plainalloc(void*, void* p, size_t, size_t n) {
  if (n == 0) {
    std::free(p);
    return nullptr;
  }
  return std::realloc(p, n);
}

// An allocator that counts the bytes held and their peak, and can refuse
// every growing request from the failFrom-th on. A shrink is never refused:
// the core relies on a shrink always succeeding.
struct Heap {
  size_t current = 0;
  size_t peak = 0;
  long long grows = 0;     // growing requests so far
  long long failFrom = 0;  // 0: refuse none
  bool refused = false;
};

inline void* countingAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  Heap* h = static_cast<Heap*>(ud);
  const size_t old = ptr != nullptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    h->current -= old;
    return nullptr;
  }
  if (nsize > old) {
    ++h->grows;
    if (h->failFrom != 0 && h->grows >= h->failFrom) {
      h->refused = true;
      return nullptr;
    }
  }
  void* p = std::realloc(ptr, nsize);
  if (p == nullptr) return nullptr;
  h->current = h->current - old + nsize;
  if (h->current > h->peak) h->peak = h->current;
  return p;
}

// Runs f(L) as a protected call; returns its status.
template <class F>
int protect(lua_State* L, F&& f) {
  return luaD_rawrunprotected(
      L, [](lua_State* L1, void* ud) { (*static_cast<std::remove_reference_t<F>*>(ud))(L1); }, &f);
}

// Runs f(L) protected; returns "" on success, else the error message (or the
// status for errors that carry no message of their own). The stack is restored.
template <class F>
std::string errorOf(lua_State* L, F&& f) {
  ptrdiff_t top = savestack(L, L->top);
  int st = protect(L, f);
  std::string msg;
  if (st == LUA_ERRRUN)
    msg = svalue(L->top - 1);
  else if (st != LUA_OK)
    msg = "status " + std::to_string(st);
  L->top = restorestack(L, top);
  return msg;
}

// A fixture with a fresh state from luaL_newstate for each test.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = luaL_newstate();
    ASSERT_NE(L, nullptr);
  }
  void TearDown() override { lua_close(L); }
  lua_State* L = nullptr;
};

// The same with every standard library open.
class LibStateTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    luaL_openlibs(L);
  }
};

// A fixture with a bare state: the plain allocator, no libraries.
class BareStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = lua_newstate(plainalloc, nullptr);
    ASSERT_NE(L, nullptr);
  }
  void TearDown() override { lua_close(L); }
  lua_State* L = nullptr;
};

// A bare state whose collector takes no incremental steps: tests build
// objects that nothing anchors.
class RawStateTest : public BareStateTest {
 protected:
  void SetUp() override {
    BareStateTest::SetUp();
    G(L)->gcrunning = 0;
  }
};

}  // namespace qltest
