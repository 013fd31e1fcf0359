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

namespace qltest {

// The simplest allocator that meets the contract: the C library's.
inline void* plainalloc(void*, void* p, size_t, size_t n) {
  if (n == 0) {
    std::free(p);
    return nullptr;
  }
  return std::realloc(p, n);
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

// A fixture with a bare state (the plain allocator, no libraries) whose
// collector takes no incremental steps: tests build objects that nothing anchors.
class RawStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    L = lua_newstate(plainalloc, nullptr);
    ASSERT_NE(L, nullptr);
    G(L)->gcrunning = 0;
  }
  void TearDown() override { lua_close(L); }
  lua_State* L = nullptr;
};

}  // namespace qltest
