// Allocation-failure sweep: a script runs in a state whose allocator refuses
// the Nth growing allocation and every one after it, for N = 1, 2, ... until
// a run needs fewer than N. Every run must end in success or in "memória
// insuficiente" (the state open, the libraries opened, the script loaded and
// run) and must give every block back when the state closes (the heap counts
// the bytes held, so a lost block shows even without the sanitizers); the
// asan build adds the checks for use after free and overflows.
//
// The normal suite samples N with a stride (kSamples runs spread over the
// whole range, plus the first kFirst allocations, where the state is built);
// QL_ALLOC_SWEEP=full runs every N, QL_ALLOC_SWEEP=<k> samples k of them.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/unit/support.h"
#include "api/lualib.h"

namespace {

constexpr long long kFirst = 40;    // every N up to here
constexpr long long kSamples = 24;  // and this many beyond it

struct Outcome {
  int status = LUA_OK;
  std::string message;
  long long allocations = 0;
  bool refused = false;
  size_t leaked = 0;
};

// The host's part, run protected as a program's main function is: an error
// raised by the libraries' opening or by luaL_loadfilex itself (which pushes
// the chunk name before it loads) must reach the status, not the panic.
int hostMain(lua_State* L) {
  const char* path = static_cast<const char*>(lua_touserdata(L, 1));
  luaL_openlibs(L);
  if (luaL_loadfilex(L, path, "t") != LUA_OK) return lua_error(L);
  lua_call(L, 0, 0);
  return 0;
}

std::string scriptPath(const char* relative) {
  namespace fs = std::filesystem;
  return (fs::path(__FILE__).parent_path().parent_path() / relative).string();
}

Outcome runScript(const std::string& path, long long failAt) {
  qltest::Heap heap;
  heap.failFrom = failAt;
  Outcome r;
  lua_State* L = lua_newstate(qltest::countingAlloc, &heap);
  if (L == nullptr) {
    r.status = LUA_ERRMEM;
  } else {
    lua_pushcfunction(L, hostMain);
    lua_pushlightuserdata(L, const_cast<char*>(path.c_str()));
    r.status = lua_pcall(L, 1, 0, 0);
    if (r.status != LUA_OK) {
      size_t len = 0;
      const char* s = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &len) : nullptr;
      r.message = s != nullptr ? std::string(s, len) : std::string("(erro sem texto)");
    }
    lua_close(L);
  }
  r.allocations = heap.grows;
  r.refused = heap.refused;
  r.leaked = heap.current;
  return r;
}

// The Ns to try for a script whose full run makes `total` growing allocations.
std::vector<long long> plan(long long total) {
  long long samples = kSamples;
  if (const char* e = std::getenv("QL_ALLOC_SWEEP")) {
    if (std::strcmp(e, "full") == 0)
      samples = total;
    else if (std::atoll(e) > 0)
      samples = std::atoll(e);
  }
  std::vector<long long> ns;
  for (long long n = 1; n <= total && n <= kFirst; n++) ns.push_back(n);
  if (total > kFirst) {
    long long stride = std::max(1LL, (total - kFirst) / std::max(1LL, samples));
    for (long long n = kFirst + stride; n <= total; n += stride) ns.push_back(n);
    if (ns.back() != total) ns.push_back(total);
  }
  return ns;
}

bool isMemoryError(const Outcome& r) {
  return r.status == LUA_ERRMEM || r.message.find("memória insuficiente") != std::string::npos;
}

// Sweeps one script (a path below tests/).
void sweep(const char* script) {
  const std::string path = scriptPath(script);
  // Unrefused, the script passes, and that run counts its allocations.
  Outcome clean = runScript(path, 0);
  ASSERT_EQ(clean.status, LUA_OK) << clean.message;
  ASSERT_EQ(clean.leaked, 0u);
  ASSERT_GT(clean.allocations, 0);
  ::testing::Test::RecordProperty("allocations", std::to_string(clean.allocations));
  int failures = 0;
  for (long long n : plan(clean.allocations)) {
    Outcome r = runScript(path, n);
    const bool ok = (r.status == LUA_OK) || isMemoryError(r);
    EXPECT_TRUE(ok) << script << ": refusing allocation " << n << " ended in status " << r.status
                    << ": " << r.message;
    EXPECT_EQ(r.leaked, 0u) << script << ": refusing allocation " << n << " leaked";
    if (!ok || r.leaked != 0) {
      if (++failures >= 5) break;  // enough to see the pattern
    }
  }
  // Past the end nothing is refused and the run passes: the sweep covered the
  // whole run. (The count can move a little between runs: the string hash
  // seed changes, and with it the collisions that decide when a table grows.)
  long long n = clean.allocations + 1;
  Outcome past = runScript(path, n);
  for (int extra = 0; past.refused && extra < 1000; extra++) {
    EXPECT_TRUE(past.status == LUA_OK || isMemoryError(past)) << past.message;
    past = runScript(path, ++n);
  }
  EXPECT_EQ(past.status, LUA_OK) << past.message;
  EXPECT_FALSE(past.refused);
}

// Strings, tables, closures, coroutines, JSON, errors and templates.
TEST(AllocSweep, Strings) { sweep("lib/colar/colar.ká"); }
TEST(AllocSweep, Tables) { sweep("lib/tabela/tabela.ká"); }
TEST(AllocSweep, Closures) { sweep("language/closures/upvalues.ká"); }
TEST(AllocSweep, Coroutines) { sweep("lib/corrotina/corrotina.ká"); }
TEST(AllocSweep, Json) { sweep("lib/json/json.ká"); }
TEST(AllocSweep, Errors) { sweep("language/errors/erros.ká"); }
TEST(AllocSweep, Templates) { sweep("language/templates/gabarito.ká"); }

}  // namespace
