// Hostile precompiled chunks. A small assembler writes chunks field by field
// and instruction by instruction; hand-made chunks for each way a chunk could
// mislead the machine must be refused (or, for the checks SETLIST makes
// itself, fail when run), every chunk the compiler writes must load, and a
// structure-aware mutator (operands, opcodes, swapped and inserted
// instructions, retargeted jumps, counts and sizes) feeds the loader and the
// machine variants of compiled chunks: nothing may crash.
//
// QUELORA_CHUNK_FUZZ_ITERATIONS or QUELORA_CHUNK_FUZZ_SECONDS run the mutator
// longer (for a sanitizer session), QUELORA_CHUNK_FUZZ_SEED picks another
// sequence, and QUELORA_CHUNK_FUZZ_LAST names a file that holds each chunk
// while it runs, so that a crash leaves its input behind.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "api/lualib.h"
#include "core/opcodes.h"

namespace {

// ---- the assembler ------------------------------------------------------------------

struct Const {
  // The tag selects what Writer::function emits after it: i for booleans (one byte, nonzero
  // meaning true) and integers, d for floats, s for both string tags; nil or any other tag is
  // written as the tag byte alone.
  int tag = LUA_TNIL;  // 0 nil, 1 boolean, 3 float, 19 integer, 4/20 string
  int64_t i = 0;
  double d = 0;
  std::string s;
};
// Shorthand for an integer constant, the only kind the hand-made chunks load with LOADK or LOADKX.
Const kInt(int64_t v) { Const c; c.tag = 19; c.i = v; return c; }

// A debug entry for a local variable: its name and the instruction range in which it is active,
// written as two 32-bit ints.
struct Local {
  std::string name;
  int start = 0, end = 0;
};

// One function of a chunk, field for field; Writer::function and Reader::function walk these
// members in the same order, so a Proto read from a compiled chunk reassembles to the same bytes.
struct Proto {
  // Separates a missing source, written as the single byte 0, from an empty one, written as the
  // byte 1.
  bool hasSource = false;
  std::string source;
  int linedefined = 0, lastline = 0;
  // The defaults give a vararg function with eight registers, 0 to 7; several refused chunks go
  // one past that, with register 8 or nine parameters.
  int numparams = 0, vararg = 1, maxstack = 8;
  std::vector<Instruction> code;
  std::vector<Const> k;
  // By default a single upvalue taken from register 0 of the enclosing frame; runSandboxed puts
  // its environment table into this first upvalue.
  std::vector<std::pair<int, int>> upvals{{1, 0}};  // in-stack flag, index
  std::vector<Proto> protos;
  // One entry per instruction when present; an empty list is written as a count of zero, as in
  // stripped chunks.
  std::vector<int> lines;
  std::vector<Local> locals;
  std::vector<std::string> upnames;
};

Instruction ABC(OpCode o, int a, int b, int c) { return CREATE_ABC(o, a, b, c); }
Instruction ABx(OpCode o, int a, int bx) { return CREATE_ABx(o, a, bx); }
// sBx is stored with MAXARG_sBx added, so AsBx(OP_JMP, 0, -1) stores MAXARG_sBx - 1 in the Bx
// field.
Instruction AsBx(OpCode o, int a, int sbx) { return CREATE_ABx(o, a, sbx + MAXARG_sBx); }
// The opcode is fixed to EXTRAARG, which carries the extra operand of the instruction just before
// it.
Instruction Ax(int ax) { return CREATE_Ax(OP_EXTRAARG, ax); }
// The sBx of a jump at `from` that lands on `to`.
int to(int from, int target) { return target - from - 1; }
// A return of no values (B=1 means zero results); every hand-made function ends with it, since a
// function whose last instruction is not RETURN is refused.
Instruction RET0() { return ABC(OP_RETURN, 0, 1, 0); }

// Serialises a Proto into chunk bytes appended to out, in the native byte order and sizes of the
// running machine.
struct Writer {
  std::string out;
  void byte(int b) { out.push_back(static_cast<char>(b)); }
  template <class T>
  void raw(T v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
  // Counts, line numbers and local ranges are all written as 4-byte ints.
  void integer(int v) { raw<int32_t>(v); }
  // Lengths are stored plus one so that 0 can mean no string: a null pointer writes the byte 0,
  // "abc" writes 4 then its three bytes, and a string of 254 bytes or more writes 0xFF and then an
  // 8-byte length. No terminator follows the text.
  void str(const std::string* s) {
    if (s == nullptr) return byte(0);
    size_t n = s->size() + 1;
    if (n < 0xFF) {
      byte(static_cast<int>(n));
    } else {
      byte(0xFF);
      raw<uint64_t>(n);
    }
    out += *s;
  }
  // The fixed part is 33 bytes and the main function's upvalue count makes 34, the offset that
  // Reader and the byte-level tests start from.
  void header(int nups) {
    out += "\x1bQL3";
    byte(0x30);
    byte(0);
    out += std::string("\x19\x93\r\n\x1a\n", 6);
    for (int s : {4, 8, 4, 8, 8}) byte(s);
    raw<int64_t>(0x5678);
    raw<double>(370.5);
    byte(nups);
  }
  // Writes depth first: nested functions sit inside their parent's bytes, between its upvalue list
  // and its line list, so a parent's debug lists follow all of its children.
  void function(const Proto& p) {
    str(p.hasSource ? &p.source : nullptr);
    integer(p.linedefined);
    integer(p.lastline);
    byte(p.numparams);
    byte(p.vararg);
    byte(p.maxstack);
    // The count precedes the raw 32-bit instructions; ClaimsBeyondTheInputAreRefusedCheaply
    // overwrites this count at a computed offset.
    integer(static_cast<int>(p.code.size()));
    for (Instruction i : p.code) raw<uint32_t>(i);
    integer(static_cast<int>(p.k.size()));
    for (const Const& c : p.k) {
      byte(c.tag);
      switch (c.tag) {
        case 1: byte(c.i != 0); break;
        case 3: raw<double>(c.d); break;
        case 19: raw<int64_t>(c.i); break;
        case 4: case 20: str(&c.s); break;
        default: break;
      }
    }
    integer(static_cast<int>(p.upvals.size()));
    for (auto [instack, idx] : p.upvals) {
      byte(instack);
      byte(idx);
    }
    integer(static_cast<int>(p.protos.size()));
    for (const Proto& np : p.protos) function(np);
    integer(static_cast<int>(p.lines.size()));
    for (int l : p.lines) integer(l);
    integer(static_cast<int>(p.locals.size()));
    for (const Local& lv : p.locals) {
      str(&lv.name);
      integer(lv.start);
      integer(lv.end);
    }
    integer(static_cast<int>(p.upnames.size()));
    for (const std::string& n : p.upnames) str(&n);
  }
};

// The header's upvalue count comes from the main function's own list, so the two agree in every
// assembled chunk until a byte edit changes one of them.
std::string assemble(const Proto& p) {
  Writer w;
  w.header(static_cast<int>(p.upvals.size()));
  w.function(p);
  return w.out;
}

// Reads back a chunk the writer of the system made (well-formed input only).
struct Reader {
  // Bound to the chunk string, which must outlive the Reader; each read assumes the bytes it needs
  // are present.
  const std::string& in;
  // Starts after the 34 header bytes, so the header's copy of the upvalue count is skipped and the
  // count inside the function fills the list.
  size_t pos = 34;  // past the header
  template <class T>
  T raw() {
    T v;
    // memcpy rather than a pointer cast, because fields sit at any byte offset.
    std::memcpy(&v, in.data() + pos, sizeof v);
    pos += sizeof v;
    return v;
  }
  int byte() { return static_cast<unsigned char>(in[pos++]); }
  int integer() { return raw<int32_t>(); }
  // Inverse of Writer::str: for the byte 0 it returns false and leaves *s untouched; otherwise it
  // reads n - 1 bytes, with 0xFF switching to an 8-byte length.
  bool str(std::string* s) {
    uint64_t n = static_cast<uint64_t>(byte());
    if (n == 0xFF) n = raw<uint64_t>();
    if (n == 0) return false;
    *s = in.substr(pos, n - 1);
    pos += n - 1;
    return true;
  }
  // Parses in the order Writer::function writes, recursing for nested functions; each count
  // resizes its vector first and the loop that follows fills it.
  Proto function() {
    Proto p;
    p.hasSource = str(&p.source);
    p.linedefined = integer();
    p.lastline = integer();
    p.numparams = byte();
    p.vararg = byte();
    p.maxstack = byte();
    p.code.resize(static_cast<size_t>(integer()));
    for (Instruction& i : p.code) i = raw<uint32_t>();
    p.k.resize(static_cast<size_t>(integer()));
    for (Const& c : p.k) {
      c.tag = byte();
      switch (c.tag) {
        case 1: c.i = byte(); break;
        case 3: c.d = raw<double>(); break;
        case 19: c.i = raw<int64_t>(); break;
        case 4: case 20: str(&c.s); break;
        default: break;
      }
    }
    p.upvals.resize(static_cast<size_t>(integer()));
    for (auto& u : p.upvals) {
      u.first = byte();
      u.second = byte();
    }
    p.protos.resize(static_cast<size_t>(integer()));
    for (Proto& np : p.protos) np = function();
    p.lines.resize(static_cast<size_t>(integer()));
    for (int& l : p.lines) l = integer();
    p.locals.resize(static_cast<size_t>(integer()));
    for (Local& lv : p.locals) {
      str(&lv.name);
      lv.start = integer();
      lv.end = integer();
    }
    p.upnames.resize(static_cast<size_t>(integer()));
    for (std::string& n : p.upnames) str(&n);
    return p;
  }
};

// ---- states, loading and running -----------------------------------------------------

// An allocator with a ceiling, so that neither a chunk nor the code it runs
// can take more than a bounded amount of memory.
struct Budgeted {
  // Bytes currently handed out; when p is null the state passes a type code in osize, not a size,
  // so old is taken as 0.
  size_t used = 0;
  // Ceiling in bytes: 64 MiB by default, 16 MiB for the size-claim cases.
  size_t limit;
  // Follows the lua_Alloc contract: nsize 0 frees and returns null, anything else acts like
  // realloc, and a null result reports failure, which the state turns into a memory error.
  static void* alloc(void* ud, void* p, size_t osize, size_t nsize) {
    auto* b = static_cast<Budgeted*>(ud);
    size_t old = p != nullptr ? osize : 0;
    if (nsize == 0) {
      std::free(p);
      b->used -= old;
      return nullptr;
    }
    // Only growth is refused; a shrink always reaches realloc, since the state relies on shrinking
    // to succeed. Example: limit 16 MiB, 15.5 MiB used, growing a 1 MiB block to 2 MiB would reach
    // 16.5 MiB, so null is returned.
    if (nsize > old && b->used - old + nsize > b->limit) return nullptr;
    void* q = std::realloc(p, nsize);
    // used changes only on success, so a failed realloc leaves both the block and the count as
    // they were.
    if (q != nullptr) b->used = b->used - old + nsize;
    return q;
  }
};

// budget is declared before L, so it exists when lua_newstate receives its address and is still
// alive when the destructor's lua_close frees through it.
struct State {
  Budgeted budget;
  lua_State* L;
  explicit State(size_t limit = size_t{64} << 20) : budget{0, limit} {
    L = lua_newstate(Budgeted::alloc, &budget);
    luaL_openlibs(L);
  }
  ~State() { lua_close(L); }
};

// Loads binary chunks only (mode "b"). On failure it copies the message and pops it, leaving the
// stack as before; on success the function stays on top for the caller to run or pop. Returns the
// load status.
int loadChunk(lua_State* L, const std::string& bytes, std::string* msg) {
  // With the "=" prefix the chunk name is used as given, so messages begin with "trecho:", as
  // kCorrupt and kTruncated spell out.
  int st = luaL_loadbufferx(L, bytes.data(), bytes.size(), "=trecho", "b");
  if (st != LUA_OK) {
    const char* m = lua_tostring(L, -1);
    *msg = m ? m : "";
    lua_pop(L, 1);
  }
  return st;
}

// Compiles text only (mode "t") and returns the dumped bytes, without debug information when strip
// is set; the function is popped either way. A compile error becomes a test failure and an empty
// result.
std::string compile(lua_State* L, const std::string& src, bool strip) {
  if (luaL_loadbufferx(L, src.data(), src.size(), "=fonte", "t") != LUA_OK) {
    std::string m = lua_tostring(L, -1);
    lua_pop(L, 1);
    ADD_FAILURE() << m << " in: " << src.substr(0, 200);
    return {};
  }
  std::string out;
  // The writer appends every piece to out and returns 0, so the dump runs to the end.
  lua_dump(
      L,
      [](lua_State*, const void* p, size_t sz, void* ud) {
        static_cast<std::string*>(ud)->append(static_cast<const char*>(p), sz);
        return 0;
      },
      &out, strip);
  lua_pop(L, 1);
  return out;
}

// Called from the count hook, so a chunk stuck in a loop ends as a run-time error instead of
// running on.
void budgetHook(lua_State* L, lua_Debug*) { luaL_error(L, "orçamento esgotado"); }

// Runs a loaded chunk (on the stack) with an instruction budget and an
// environment of harmless functions only; returns the status.
int runSandboxed(lua_State* L) {
  // The environment table receives only the listed globals, copied by name from the real global
  // table.
  lua_newtable(L);
  for (const char* name : {"tipo", "pares", "ipares", "proteja", "selecione", "próximo", "igual",
                           "tamanho", "octetos", "obter", "defina", "erro", "paraNúmero",
                           "paraColar", "definaMetatabela", "obterMetatabela", "colar", "tabela",
                           "mat", "corrotina"}) {
    lua_getglobal(L, name);
    lua_setfield(L, -2, name);
  }
  // Makes the table the function's first upvalue; when the function has none, lua_setupvalue
  // returns null without popping, so the table is popped here to leave the function on top for the
  // call.
  if (lua_setupvalue(L, -2, 1) == nullptr) lua_pop(L, 1);
  // The hook fires after every 50000 instructions, and its first firing ends the run with an
  // error.
  lua_sethook(L, budgetHook, LUA_MASKCOUNT, 50000);
  int st = lua_pcall(L, 0, 0, 0);
  // Removes the hook so later loads and calls on the same state run without it; settop(0) drops
  // any error value.
  lua_sethook(L, nullptr, 0, 0);
  lua_settop(L, 0);
  return st;
}

// The exact load messages: a chunk the checks reject gives kCorrupt, one whose input ends before
// its claims are met gives kTruncated.
const char* const kCorrupt = "trecho: trecho pré-compilado corrompido";
const char* const kTruncated = "trecho: trecho pré-compilado truncado";

// ---- seeds ---------------------------------------------------------------------------

// Sources that between them make every instruction and every shape the
// machine relies on: loops of both kinds with captured variables, breaks and
// gotos, open calls and varargs, long constructors, long strings.
const char* const kSeedSources[] = {
    "local a, b = 1, 2\nse a < b então mostre(a) senão mostre(b) fim\nretorne a .. b .. 'c'\n",
    "local função f(n) se n < 2 então retorne n fim retorne f(n-1) + f(n-2) fim\nretorne f(10)\n",
    "local t = {1, 2, 3, x = 4, [5] = 6}\nlocal s = 0\npara k, v em pares(t) início s = s + v fim\nretorne s\n",
    "local l = [1, nulo, 'três']\nl[4] = l[1] .. l[3]\nretorne #l\n",
    "local fs = {}\npara i = 1, 10, 2 início fs[#fs + 1] = função() retorne i fim se i == 5 então pare fim fim\n"
    "::rótulo:: x = 1\nretorne fs\n",
    "local o = {v = 1}\nfunção o:soma(n) este.v = este.v + n retorne este fim\no:soma(2):soma(3)\n",
    "repita local z = 1; local g = função() retorne z fim até g() == 1\nenquanto falso início fim\n"
    "retorne ...\n",
    "local a = 1 << 3 | 2 & ~0 ~ 5 // 2 % 3 ^ 2\nretorne a, -a, não a, a > 1 e a < 9 ou a == 3\n",
    "local função v(...) local t = {...} retorne selecione('#', ...), t, ... fim\n"
    "retorne v(1, v(2, 3))\n",
    "local t = {}\npara i = 1.0, 3.5, 0.5 início t[#t+1] = i fim\npara i = 10, 1, -3 início t[#t+1] = i fim\n"
    "retorne t\n",
    "local s = ''\npara k, v em ipares({'a', 'b'}) início\n  local c = função() retorne k .. v fim\n"
    "  se k == 2 então pare fim\n  s = s .. c()\nfim\nretorne s\n",
    "para i = 1, 3 início\n  para j = 1, 3 início\n    se j == 2 então vápara continua fim\n"
    "    x = (x ou 0) + i * j\n    ::continua::\n  fim\nfim\nretorne x\n",
    "local x = 0\nenquanto x < 10 início local y = x; local g = função() retorne y fim; x = x + 1;"
    " se g() > 5 então pare fim fim\nretorne x\n",
    "local t = definaMetatabela e 1\nlocal u = {nulo, nulo, nulo, f = 1, g = 2}\nretorne u, t\n",
    "local s = [[" "uma cadeia longa o bastante para não ser interna, com mais de quarenta bytes" "]]\n"
    "retorne s .. s, #s\n",
};

// Every seed: compiled, stripped and not, plus a constructor with more items
// than a batch and one whose batch number needs an EXTRAARG.
std::vector<std::string> makeSeeds(lua_State* L) {
  // Two sources are built on top of the fixed list: a constructor of 120 numbers closed by an open
  // call, and a list of 75 strings closed by ....
  std::vector<std::string> sources(std::begin(kSeedSources), std::end(kSeedSources));
  std::string big = "retorne {";
  for (int i = 0; i < 120; i++) big += std::to_string(i) + ", ";
  sources.push_back(big + "f()}\n");
  std::string lst = "retorne [";
  for (int i = 0; i < 75; i++) lst += "'" + std::to_string(i) + "', ";
  sources.push_back(lst + "...]\n");
  std::vector<std::string> seeds;
  // Each source gives two seeds, with and without debug information, so the mutator also works on
  // chunks with empty line and local lists.
  for (const std::string& src : sources) {
    seeds.push_back(compile(L, src, false));
    seeds.push_back(compile(L, src, true));
  }
  return seeds;
}

// ---- every compiled chunk loads -----------------------------------------------------

// The sources of the tree (script tests, benchmarks, examples), found from
// this file's own path.
std::vector<std::string> treeSources() {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  // Three parent_path steps lead from this file to the top of the tree, which holds the listed
  // directories.
  fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path();
  for (const char* dir : {"tests/language", "tests/lib", "tests/regression", "tests/scripts", "bench", "exemplos",
                          "ferramentas"}) {
    std::error_code ec;
    fs::path d = root / dir;
    // A missing directory is skipped; an error during the walk ends that directory's walk early.
    if (!fs::is_directory(d, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(d, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string ext = it->path().extension().string();
      // Only source files with either spelling of the extension are read.
      if (ext != ".ká" && ext != ".ka") continue;
      std::ifstream f(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << f.rdbuf();
      std::string text = ss.str();
      // Only text whose first line starts with # is changed; the prefix is added to that line, so
      // the line count stays the same.
      if (text.rfind("#", 0) == 0) text.insert(0, "--");  // a first line for the shell
      out.push_back(std::move(text));
    }
  }
  return out;
}

TEST(ChunkLoader, EveryCompiledChunkPassesTheCheck) {
  State s;
  std::vector<std::string> sources = treeSources();
  // The seed sources join the tree's files, so the test still checks chunks when no tree directory
  // is found.
  sources.insert(sources.end(), std::begin(kSeedSources), std::end(kSeedSources));
  // A batch number above 511 goes into an EXTRAARG; a constant index above
  // 2^18 needs LOADKX.
  std::string huge = "local t = {";
  // 512 * 50 + 3 = 25603 items; at the 50 per batch that SetlistChecksItsTargetWhenRun also relies
  // on, the last batch is number 513, above 511.
  for (int i = 0; i < 512 * 50 + 3; i++) huge += "1,";
  sources.push_back(huge + "}\nretorne t\n");
  std::string many = "local t = {";
  // (1 << 18) + 10 = 262154 distinct floats, each its own constant, so the last indices lie past
  // 2^18.
  for (int i = 0; i < (1 << 18) + 10; i++) many += std::to_string(i) + ".5,";
  sources.push_back(many + "}\nretorne t\n");
  int compiled = 0;
  for (const std::string& src : sources) {
    // Only sources that compile take part; the counter below keeps a run in which everything was
    // skipped from passing.
    if (luaL_loadbufferx(s.L, src.data(), src.size(), "=fonte", "t") != LUA_OK) {
      lua_pop(s.L, 1);  // fixtures that fail on purpose
      continue;
    }
    lua_pop(s.L, 1);
    compiled++;
    for (bool strip : {false, true}) {
      std::string msg;
      // compile pops its own function, so after a successful load the stack holds just the loaded
      // function, popped on the next line.
      ASSERT_EQ(loadChunk(s.L, compile(s.L, src, strip), &msg), LUA_OK) << msg << "\n" << src.substr(0, 300);
      lua_pop(s.L, 1);
    }
  }
  // More sources must compile than half the number of seed sources.
  EXPECT_GT(compiled, static_cast<int>(std::size(kSeedSources)) / 2);
}

// Random programs over the shapes that matter to the check: conditions of
// every kind, loops of both kinds nested in any way, closures over loop
// variables and locals, breaks, gotos, open calls and varargs, constructors.
struct ProgramMaker {
  // Seeded explicitly, so a given seed always yields the same programs.
  std::mt19937 rng;
  // Counts labels across the whole maker, so every label name in a program is unique.
  int labels = 0;
  explicit ProgramMaker(unsigned seed) : rng(seed) {}
  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  // n must be positive; pick(0) would divide by zero.
  const char* oneOf(std::initializer_list<const char*> xs) { return xs.begin()[pick(static_cast<int>(xs.size()))]; }

  // Past depth 3, or one time in four, a leaf is returned; function literals add 2 to the depth
  // and call block, which past depth 4 picks only assignments, so recursion ends.
  std::string expr(int d = 0) {
    if (d > 3 || pick(4) == 0)
      return oneOf({"a", "b", "c", "t.x", "t[1]", "f(a)", "g()", "1", "nulo", "verdadeiro", "falso", "'s'", "2.5", "..."});
    switch (pick(9)) {
      case 0: return "não " + expr(d + 1);
      case 1: return "(" + expr(d + 1) + ")";
      case 2: return expr(d + 1) + oneOf({" == ", " ~= ", " < ", " <= ", " > ", " >= "}) + expr(d + 1);
      case 3: return expr(d + 1) + oneOf({" + ", " .. ", " * ", " // "}) + expr(d + 1);
      // A function literal nests a whole block, giving closures inside expressions; returning p
      // and ... keeps the vararg and open-return shapes.
      case 4: return "função(p, ...) " + block(d + 2) + " retorne p, ... fim";
      case 5: return "{" + expr(d + 1) + ", " + expr(d + 1) + ", k = " + expr(d + 1) + ", ...}";
      case 6: return "([" + expr(d + 1) + ", g()])";
      default: return expr(d + 1) + oneOf({" e ", " ou "}) + expr(d + 1);
    }
  }

  // Each block has one to three statements; past depth 4 only the plain assignment (case 0) is
  // picked.
  std::string block(int d = 0) {
    std::string out;
    int n = 1 + pick(3);
    for (int j = 0; j < n; j++) {
      int k = d > 4 ? 0 : pick(12);
      switch (k) {
        case 0: out += std::string(oneOf({"a", "b", "x"})) + " = " + expr(d); break;
        case 1: out += "se " + expr(d) + " então " + block(d + 1) + (pick(2) ? " senão " + block(d + 1) : "") + " fim"; break;
        case 2: out += "enquanto " + expr(d) + " início " + block(d + 1) + (pick(3) == 0 ? " pare" : "") + " fim"; break;
        // The local z is captured by h inside the repeat body and stays visible to the until
        // expression, so it must be closed on each pass.
        case 3: out += "repita local z = " + expr(d) + " h = função() retorne z fim " + block(d + 1) + " até " + expr(d); break;
        // The loop variable i and its copy w are both captured, the shape the loop checks care
        // most about.
        case 4: out += "para i = " + expr(d) + ", 3 início local w = i h = função() retorne i, w fim " + block(d + 1) + " fim"; break;
        case 5: out += "para k, v em pares(t) início h = função() retorne k fim " + block(d + 1) + " fim"; break;
        case 6: out += "local q = função(p, ...) retorne " + expr(d) + " fim"; break;
        case 7: {
          std::string l = "r" + std::to_string(++labels);
          // The goto back to the label at the start of the block makes a backward jump out of a
          // nested if.
          out += "início ::" + l + ":: " + block(d + 1) + " se " + expr(d) + " então vápara " + l + " fim fim";
          break;
        }
        case 8: out += "f(" + expr(d) + ", g())"; break;
        case 9: out += "x, b = g()"; break;
        case 10:
          // The loop is left by pare after a closure over its local u, so the break has to close
          // that upvalue.
          out += "enquanto verdadeiro início local u = " + expr(d) + " h = função() u = 1 fim se u então pare fim pare fim";
          break;
        default: out += "local y = {" + expr(d) + ", " + expr(d) + ", k = " + expr(d) + "}"; break;
      }
      out += "\n";
    }
    return out;
  }

  // The prologue declares every name that expr and block use (a, b, c, x, h, t, f, g), so a
  // program fails to compile only when a construct itself is misplaced.
  std::string program() {
    return "local a, b, c, x, h = 1, 2, nulo, 0\nlocal t = {x = 1}\nlocal função f(p, ...) retorne p fim\n"
           "local função g() retorne 1, 2 fim\n" + block() + "retorne x, ...\n";
  }
};

TEST(ChunkLoader, RandomProgramsPassTheCheck) {
  State s;
  // A fixed seed makes any failing program reproducible.
  ProgramMaker maker(424242);
  // The environment variable overrides the number of programs.
  const char* env = std::getenv("QUELORA_CHUNK_FUZZ_PROGRAMS");
  const int count = env ? std::atoi(env) : 300;
  int compiled = 0;
  for (int n = 0; n < count; n++) {
    std::string src = maker.program();
    if (luaL_loadbufferx(s.L, src.data(), src.size(), "=fonte", "t") != LUA_OK) {
      lua_pop(s.L, 1);  // "pare" outside a loop and the like
      continue;
    }
    lua_pop(s.L, 1);
    compiled++;
    for (bool strip : {false, true}) {
      std::string msg;
      ASSERT_EQ(loadChunk(s.L, compile(s.L, src, strip), &msg), LUA_OK) << msg << "\n" << src;
      lua_pop(s.L, 1);
    }
  }
  EXPECT_GT(compiled, count / 2);
}

// ---- hand-made chunks ----------------------------------------------------------------

// A main function with the environment as its upvalue and the given code.
Proto mainWith(std::vector<Instruction> code, std::vector<Const> k = {}, int maxstack = 8) {
  // Keeps the Proto defaults: one upvalue from register 0, vararg, no debug information, eight
  // registers unless given.
  Proto p;
  p.code = std::move(code);
  p.k = std::move(k);
  p.maxstack = maxstack;
  return p;
}

// A nested function that captures register `reg` of its parent and stores
// its argument there.
Proto setter(int reg) {
  // Register 0 holds the single parameter; SETUPVAL 0 0 stores it into upvalue 0, which is
  // register reg of the parent, so calling the closure writes that parent register.
  Proto p;
  p.numparams = 1;
  p.vararg = 0;
  p.maxstack = 2;
  p.upvals = {{1, reg}};
  p.code = {ABC(OP_SETUPVAL, 0, 0, 0), RET0()};
  return p;
}

struct Refused {
  const char* what;
  Proto chunk;
};

// Each chunk must fail to load with kCorrupt; MutatedChunksNeverCrash also starts mutations from
// them.
std::vector<Refused> refusedChunks() {
  std::vector<Refused> r;
  auto add = [&](const char* what, Proto p) { r.push_back({what, std::move(p)}); };
  // Open results.
  add("CALL B=0 with nothing open", mainWith({ABC(OP_CALL, 0, 0, 1), RET0()}));
  add("RETURN B=0 with nothing open", mainWith({ABC(OP_LOADNIL, 0, 2, 0), ABC(OP_RETURN, 3, 0, 0)}));
  add("SETLIST B=0 with nothing open",
      mainWith({ABC(OP_NEWTABLE, 0, 0, 0), ABC(OP_SETLIST, 0, 0, 1), RET0()}));
  // VARARG at 2 writes over the function register of the CALL at 2; the accepted twin puts VARARG
  // at 1 before a CALL at 0.
  add("CALL B=0 after a producer at its own A",
      mainWith({ABC(OP_VARARG, 2, 0, 0), ABC(OP_CALL, 2, 0, 1), RET0()}));
  add("RETURN B=0 above its producer",
      mainWith({ABC(OP_VARARG, 0, 0, 0), ABC(OP_RETURN, 1, 0, 0)}));
  add("SETLIST B=0 after a producer at its own A",
      mainWith({ABC(OP_NEWTABLE, 0, 0, 0), ABC(OP_VARARG, 0, 0, 0), ABC(OP_SETLIST, 0, 0, 1), RET0()}));
  // An open producer must be followed at once by its consumer; the LOADNIL between them breaks the
  // pairing.
  add("open call followed by something else",
      mainWith({ABC(OP_VARARG, 1, 0, 0), ABC(OP_LOADNIL, 0, 0, 0), ABC(OP_RETURN, 0, 0, 0)}));
  // The JMP with sBx 0 lands on the very next instruction, yet the consumer is still reached
  // through a jump rather than straight after the producer.
  add("consumer reached only past a jump",
      mainWith({ABC(OP_VARARG, 1, 0, 0), AsBx(OP_JMP, 0, 0), ABC(OP_RETURN, 1, 0, 0)}));
  add("TAILCALL not followed by RETURN B=0",
      mainWith({ABC(OP_TAILCALL, 0, 1, 0), RET0()}));
  // Numeric loops reached without their preparation.
  add("FORLOOP without FORPREP",
      mainWith({ABC(OP_NEWTABLE, 0, 0, 0), ABC(OP_NEWTABLE, 1, 0, 0), ABC(OP_NEWTABLE, 2, 0, 0),
                AsBx(OP_FORLOOP, 0, -1), RET0()}));
  // FORPREP at 0 lands on the FORLOOP at 2, but that FORLOOP jumps to 2 + 1 - 3 = 0, not to the
  // body at 1.
  add("FORPREP whose FORLOOP goes elsewhere",
      mainWith({AsBx(OP_FORPREP, 0, 1), ABC(OP_MOVE, 4, 5, 0), AsBx(OP_FORLOOP, 0, -3), RET0()}));
  // FORPREP at 2 with sBx -2 lands on 1, before itself.
  add("FORPREP jumping backwards",
      mainWith({AsBx(OP_JMP, 0, 1), AsBx(OP_FORLOOP, 0, 1), AsBx(OP_FORPREP, 0, -2), RET0()}));
  // FORPREP for register 0 lands on a FORLOOP for register 1.
  add("FORLOOP and FORPREP of different registers",
      mainWith({AsBx(OP_FORPREP, 0, 0), AsBx(OP_FORLOOP, 1, -1), RET0()}));
  // The JMP at 1 lands on 4, the second instruction of a body spanning 3 and 4; FORPREP at 2 lands
  // on the FORLOOP at 5, which jumps back to 3.
  add("jump from outside into the body",
      mainWith({ABC(OP_NEWTABLE, 0, 0, 0), AsBx(OP_JMP, 0, to(1, 4)), AsBx(OP_FORPREP, 0, to(2, 5)),
                ABC(OP_MOVE, 4, 3, 0), ABC(OP_MOVE, 5, 3, 0), AsBx(OP_FORLOOP, 0, to(5, 3)), RET0()}));
  // The JMP at 1 lands on the FORLOOP at 4 itself, entering the loop without passing FORPREP.
  add("jump from outside onto the FORLOOP",
      mainWith({ABC(OP_NEWTABLE, 0, 0, 0), AsBx(OP_JMP, 0, to(1, 4)), AsBx(OP_FORPREP, 0, to(2, 4)),
                ABC(OP_MOVE, 4, 3, 0), AsBx(OP_FORLOOP, 0, to(4, 3)), RET0()}));
  // LOADBOOL with C=1 skips the next instruction, so from 1 control lands on 3, inside the body.
  add("skip from outside into the body",
      mainWith({ABC(OP_NEWTABLE, 0, 0, 0), ABC(OP_LOADBOOL, 5, 0, 1), AsBx(OP_FORPREP, 0, to(2, 4)),
                ABC(OP_MOVE, 4, 3, 0), AsBx(OP_FORLOOP, 0, to(4, 3)), RET0()}));
  // After the loop at 0 to 2 ends, the JMP at 3 goes back to the body at 1.
  add("jump from after the loop back into its body",
      mainWith({AsBx(OP_FORPREP, 0, to(0, 2)), ABC(OP_MOVE, 4, 3, 0), AsBx(OP_FORLOOP, 0, to(2, 1)),
                AsBx(OP_JMP, 0, to(3, 1)), RET0()}));
  // Loop control registers written inside the body.
  for (int reg = 0; reg < 3; reg++) {
    // For A=0, registers 0, 1 and 2 hold the loop's hidden control values, and each is overwritten
    // by the NEWTABLE in one of the three chunks; register 3, the visible variable, could be
    // written.
    add("body writes a control register",
        mainWith({AsBx(OP_FORPREP, 0, to(0, 2)), ABC(OP_NEWTABLE, reg, 0, 0),
                  AsBx(OP_FORLOOP, 0, to(2, 1)), RET0()}));
  }
  // The loop at A=1 controls registers 1 to 3; a CALL at 0 uses its frame from register 0 upward.
  add("body calls over the control registers",
      mainWith({AsBx(OP_FORPREP, 1, to(0, 2)), ABC(OP_CALL, 0, 1, 1), AsBx(OP_FORLOOP, 1, to(2, 1)), RET0()}));
  // CONCAT with B=0 and C=5 works over registers 0 to 5, which include the control registers 1 to
  // 3.
  add("body concatenates over the control registers",
      mainWith({AsBx(OP_FORPREP, 1, to(0, 2)), ABC(OP_CONCAT, 6, 0, 5), AsBx(OP_FORLOOP, 1, to(2, 1)), RET0()}));
  // VARARG with B=0 at 3 writes every vararg from register 3 upward, starting on the last control
  // register of the loop at 1.
  add("body loads all varargs over the control registers",
      mainWith({AsBx(OP_FORPREP, 1, to(0, 3)), ABC(OP_VARARG, 3, 0, 0), ABC(OP_RETURN, 3, 0, 0),
                AsBx(OP_FORLOOP, 1, to(3, 1)), RET0()}));
  // The inner loop at A=2 uses registers 2 to 4, overlapping the outer loop's 0 to 2.
  add("nested loop prepared over the outer control registers",
      mainWith({AsBx(OP_FORPREP, 0, to(0, 4)), AsBx(OP_FORPREP, 2, to(1, 3)), ABC(OP_MOVE, 7, 6, 0),
                AsBx(OP_FORLOOP, 2, to(3, 2)), AsBx(OP_FORLOOP, 0, to(4, 1)), RET0()}));
  // Control registers reachable through an upvalue.
  {
    // The closure at 4 captures register 0 before FORPREP at 1 makes it a control register; the
    // body then calls it with a table, writing register 0 through the upvalue.
    Proto p = mainWith({ABx(OP_CLOSURE, 4, 0), AsBx(OP_FORPREP, 0, to(1, 5)), ABC(OP_MOVE, 5, 4, 0),
                        ABC(OP_NEWTABLE, 6, 0, 0), ABC(OP_CALL, 5, 2, 1), AsBx(OP_FORLOOP, 0, to(5, 2)),
                        RET0()});
    p.protos.push_back(setter(0));
    add("upvalue over a control register open before the loop", p);
  }
  {
    // The closure made inside the body captures register 2, the loop's third control value, and
    // the call writes a table into it.
    Proto p = mainWith({AsBx(OP_FORPREP, 0, to(0, 4)), ABx(OP_CLOSURE, 5, 0), ABC(OP_NEWTABLE, 6, 0, 0),
                        ABC(OP_CALL, 5, 2, 1), AsBx(OP_FORLOOP, 0, to(4, 1)), RET0()});
    p.protos.push_back(setter(2));
    add("upvalue over a control register made in the body", p);
  }
  // Crossing loops.
  add("loops that cross",
      mainWith({AsBx(OP_FORPREP, 0, to(0, 3)), AsBx(OP_FORPREP, 4, to(1, 4)), ABC(OP_MOVE, 9, 8, 0),
                AsBx(OP_FORLOOP, 0, to(3, 1)), AsBx(OP_FORLOOP, 4, to(4, 2)), RET0()}, {}, 12));
  // Generic loops.
  add("TFORLOOP reached by a jump",
      mainWith({AsBx(OP_JMP, 0, to(0, 3)), ABC(OP_MOVE, 5, 4, 0), ABC(OP_TFORCALL, 0, 0, 1),
                AsBx(OP_TFORLOOP, 2, to(3, 1)), RET0()}));
  // The preparing jump at 0 reaches the TFORLOOP directly, with no TFORCALL before it.
  add("TFORLOOP without TFORCALL",
      mainWith({AsBx(OP_JMP, 0, to(0, 2)), ABC(OP_MOVE, 5, 4, 0), AsBx(OP_TFORLOOP, 2, to(2, 1)), RET0()}));
  // TFORCALL at 0 pairs with a TFORLOOP at A=2, as in the accepted twin; here the TFORLOOP uses 3.
  add("TFORCALL and TFORLOOP of different registers",
      mainWith({AsBx(OP_JMP, 0, to(0, 2)), ABC(OP_MOVE, 5, 4, 0), ABC(OP_TFORCALL, 0, 0, 1),
                AsBx(OP_TFORLOOP, 3, to(3, 1)), RET0()}));
  // A generic loop is entered by a jump to its TFORCALL; here the LOADNIL falls straight into the
  // body.
  add("generic loop without its preparing jump",
      mainWith({ABC(OP_LOADNIL, 0, 3, 0), ABC(OP_MOVE, 5, 4, 0), ABC(OP_TFORCALL, 0, 0, 1),
                AsBx(OP_TFORLOOP, 2, to(3, 1)), RET0()}));
  // The JMP at 1 is the loop's preparing jump to the TFORCALL at 3; the JMP at 0 lands on 2,
  // inside the body.
  add("jump into a generic loop's body",
      mainWith({AsBx(OP_JMP, 0, to(0, 2)), AsBx(OP_JMP, 0, to(1, 3)), ABC(OP_MOVE, 5, 4, 0),
                ABC(OP_TFORCALL, 0, 0, 1), AsBx(OP_TFORLOOP, 2, to(4, 2)), RET0()}));
  // The NEWTABLE writes register 1, the state value of the generic loop whose TFORCALL is at 0.
  add("generic loop body writes its state register",
      mainWith({AsBx(OP_JMP, 0, to(0, 2)), ABC(OP_NEWTABLE, 1, 0, 0), ABC(OP_TFORCALL, 0, 0, 1),
                AsBx(OP_TFORLOOP, 2, to(3, 1)), RET0()}));
  // Operands the generator never emits.
  add("SETLIST batch 0 through EXTRAARG",
      mainWith({ABC(OP_NEWTABLE, 0, 0, 0), ABC(OP_LOADK, 1, 0, 0), ABC(OP_SETLIST, 0, 1, 0), Ax(0), RET0()},
               {kInt(1)}));
  // C=0 needs an EXTRAARG next, but RET0 follows.
  add("SETLIST C=0 without EXTRAARG",
      mainWith({ABC(OP_NEWTABLE, 0, 0, 0), ABC(OP_SETLIST, 0, 1, 0), RET0()}));
  add("NEWTABLE array hint past int range", mainWith({ABC(OP_NEWTABLE, 0, 511, 0), RET0()}));
  add("NEWTABLE hash hint past int range", mainWith({ABC(OP_NEWTABLE, 0, 0, 510), RET0()}));
  add("NEWTABLE list with a huge array hint", mainWith({ABC(OP_NEWTABLE, 0, 300, NEWTABLE_LIST_MARK), RET0()}));
  // An EXTRAARG is valid only as the operand of the instruction before it.
  add("EXTRAARG on its own", mainWith({Ax(0), RET0()}));
  // The LOADKX at 1 owns the EXTRAARG at 2, and the jump from 0 lands on that EXTRAARG.
  add("jump onto an EXTRAARG",
      mainWith({AsBx(OP_JMP, 0, to(0, 2)), ABx(OP_LOADKX, 0, 0), Ax(0), RET0()}, {kInt(1)}));
  // LOADBOOL with C=1 at 0 skips to 2, past the two instructions of the function.
  add("LOADBOOL skipping past the end", mainWith({ABC(OP_LOADBOOL, 0, 1, 1), RET0()}));
  add("LOADBOOL skipping onto an EXTRAARG",
      mainWith({ABC(OP_LOADBOOL, 0, 1, 1), ABx(OP_LOADKX, 0, 0), Ax(0), RET0()}, {kInt(1)}));
  // A TEST conditionally skips one instruction, which must be a JMP.
  add("test not followed by a jump", mainWith({ABC(OP_TEST, 0, 0, 1), ABC(OP_MOVE, 0, 1, 0), RET0()}));
  add("CONCAT with B >= C", mainWith({ABC(OP_CONCAT, 0, 2, 2), RET0()}));
  add("last instruction not RETURN", mainWith({ABC(OP_MOVE, 0, 1, 0)}));
  // Register 8 in a frame of 8 registers, numbered 0 to 7.
  add("register past the frame", mainWith({ABC(OP_MOVE, 8, 1, 0), RET0()}));
  // Index 1 in a list of one constant.
  add("constant past the list", mainWith({ABx(OP_LOADK, 0, 1), RET0()}, {kInt(1)}));
  // Upvalue 1 when only upvalue 0 exists.
  add("upvalue past the list", mainWith({ABC(OP_GETUPVAL, 0, 1, 0), RET0()}));
  // The EXTRAARG holds index 1 with only one constant.
  add("LOADKX constant past the list",
      mainWith({ABx(OP_LOADKX, 0, 0), Ax(1), RET0()}, {kInt(1)}));
  {
    Proto p = mainWith({ABx(OP_CLOSURE, 0, 0), RET0()});
    // setter(8) asks for register 8 of a parent whose registers are 0 to 7.
    Proto np = setter(8);  // captures a register the parent does not have
    p.protos.push_back(np);
    add("closure capturing past the frame", p);
  }
  {
    Proto p = mainWith({RET0()});
    // Nine parameters with maxstack 8.
    p.numparams = 9;
    add("more parameters than registers", p);
  }
  {
    Proto p = mainWith({RET0()});
    // Two line entries for one instruction.
    p.lines = {1, 2};
    add("line list of another length", p);
  }
  {
    Proto p = mainWith({RET0()});
    // The range ends at 2 while the function has a single instruction.
    p.locals = {{"x", 0, 2}};
    add("local active past the end", p);
  }
  return r;
}

TEST(ChunkLoader, HandMadeChunksAreRefused) {
  State s;
  for (const Refused& c : refusedChunks()) {
    std::string msg;
    // Each chunk must fail as a syntax error with exactly kCorrupt; settop(0) clears whatever the
    // failure left.
    EXPECT_EQ(loadChunk(s.L, assemble(c.chunk), &msg), LUA_ERRSYNTAX) << c.what;
    EXPECT_EQ(msg, kCorrupt) << c.what;
    lua_settop(s.L, 0);
  }
}

TEST(ChunkLoader, TheShapesOfCompiledCodeAreAccepted) {
  // The refusals above are not just everything: each near twin that the
  // compiler could write loads.
  State s;
  // Each entry is an accepted twin of a refused chunk: the producer below its consumer's A, a loop
  // whose body leaves its control registers alone, a properly entered generic loop, and a nonzero
  // SETLIST batch through EXTRAARG.
  std::vector<Proto> good = {
      mainWith({ABC(OP_VARARG, 1, 0, 0), ABC(OP_CALL, 0, 0, 1), RET0()}),
      mainWith({ABC(OP_VARARG, 0, 0, 0), ABC(OP_RETURN, 0, 0, 0)}),
      mainWith({ABC(OP_NEWTABLE, 0, 0, 0), ABC(OP_VARARG, 1, 0, 0), ABC(OP_SETLIST, 0, 0, 1), RET0()}),
      mainWith({ABC(OP_LOADNIL, 0, 2, 0), AsBx(OP_FORPREP, 0, to(1, 3)), ABC(OP_MOVE, 4, 3, 0),
                AsBx(OP_FORLOOP, 0, to(3, 2)), RET0()}),
      mainWith({AsBx(OP_JMP, 0, to(0, 2)), ABC(OP_MOVE, 5, 4, 0), ABC(OP_TFORCALL, 0, 0, 1),
                AsBx(OP_TFORLOOP, 2, to(3, 1)), RET0()}),
      mainWith({ABC(OP_NEWTABLE, 0, 0, 0), ABC(OP_LOADK, 1, 0, 0), ABC(OP_SETLIST, 0, 1, 0), Ax(600), RET0()},
               {kInt(1)}),
  };
  {
    // A closure over the loop variable, closed at the end of each pass.
    Proto p = mainWith({ABC(OP_LOADNIL, 0, 2, 0), AsBx(OP_FORPREP, 0, to(1, 4)), ABx(OP_CLOSURE, 4, 0),
                        AsBx(OP_JMP, 4, 0), AsBx(OP_FORLOOP, 0, to(4, 2)), RET0()});
    // The JMP with A=4 closes upvalues from register 3 upward, so the closure over the loop
    // variable in 3 is closed on each pass before FORLOOP updates it.
    p.protos.push_back(setter(3));
    good.push_back(p);
    // A closure over register 0 before the loop, closed before it starts.
    Proto q = mainWith({ABx(OP_CLOSURE, 1, 0), AsBx(OP_JMP, 1, 0), ABC(OP_LOADNIL, 0, 2, 0),
                        AsBx(OP_FORPREP, 0, to(3, 5)), ABC(OP_MOVE, 4, 3, 0), AsBx(OP_FORLOOP, 0, to(5, 4)),
                        RET0()});
    // The JMP with A=1 closes register 0 and above right after the closure is made, before FORPREP
    // at 3 takes register 0 as a control register.
    q.protos.push_back(setter(0));
    good.push_back(q);
  }
  for (const Proto& p : good) {
    std::string msg;
    EXPECT_EQ(loadChunk(s.L, assemble(p), &msg), LUA_OK) << msg;
    lua_settop(s.L, 0);
  }
}

// The run-time half: SETLIST, a cold instruction, checks its own target.
TEST(ChunkLoader, SetlistChecksItsTargetWhenRun) {
  State s;
  struct Case {
    const char* what;
    Proto chunk;
  };
  // Each chunk passes the loader, but SETLIST must raise a run-time error carrying the corruption
  // text. In the second case batch 2 puts its value at index (2 - 1) * 50 + 1 = 51, past the
  // list's length of 0.
  const Case cases[] = {
      {"target is a number",
       mainWith({ABx(OP_LOADK, 0, 0), ABx(OP_LOADK, 1, 0), ABC(OP_SETLIST, 0, 1, 1), RET0()}, {kInt(7)})},
      {"list extended past its length",
       mainWith({ABC(OP_NEWTABLE, 0, 0, NEWTABLE_LIST_MARK), ABx(OP_LOADK, 1, 0), ABC(OP_SETLIST, 0, 1, 2), RET0()},
                {kInt(7)})},
      {"list extended past its length through EXTRAARG",
       mainWith({ABC(OP_NEWTABLE, 0, 0, NEWTABLE_LIST_MARK), ABx(OP_LOADK, 1, 0), ABC(OP_SETLIST, 0, 1, 0),
                 Ax(MAXARG_Ax), RET0()},
                {kInt(7)})},
  };
  for (const Case& c : cases) {
    std::string msg;
    ASSERT_EQ(loadChunk(s.L, assemble(c.chunk), &msg), LUA_OK) << c.what << ": " << msg;
    // The run must fail as a run-time error, not load or crash.
    ASSERT_EQ(lua_pcall(s.L, 0, 0, 0), LUA_ERRRUN) << c.what;
    std::string err = lua_tostring(s.L, -1);
    EXPECT_NE(err.find(": trecho pré-compilado corrompido"), std::string::npos) << c.what << ": " << err;
    lua_settop(s.L, 0);
  }
  // A plain table takes a batch far past its array part as ordinary keys,
  // without sizing anything by the batch number.
  Proto far = mainWith({ABC(OP_NEWTABLE, 0, 0, 0), ABx(OP_LOADK, 1, 0), ABx(OP_LOADK, 2, 0),
                        ABC(OP_SETLIST, 0, 2, 0), Ax(MAXARG_Ax), ABC(OP_RETURN, 0, 2, 0)},
                       {kInt(7)});
  std::string msg;
  ASSERT_EQ(loadChunk(s.L, assemble(far), &msg), LUA_OK) << msg;
  ASSERT_EQ(lua_pcall(s.L, 0, 1, 0), LUA_OK) << lua_tostring(s.L, -1);
  // Batch b starts at index (b - 1) * 50 + 1, so batch 1 starts at 1 and batch MAXARG_Ax at this
  // value; the two values land here and one past it.
  const lua_Integer first = static_cast<lua_Integer>(MAXARG_Ax - 1) * 50 + 1;
  // Each rawgeti pushes its result, so the table sits one slot deeper each time: -1, then -2, then
  // -3.
  EXPECT_EQ(lua_rawgeti(s.L, -1, first), LUA_TNUMBER);
  EXPECT_EQ(lua_rawgeti(s.L, -2, first + 1), LUA_TNUMBER);
  EXPECT_EQ(lua_rawgeti(s.L, -3, first - 1), LUA_TNIL);
  // The whole run stays under 8 MiB, so the far index was not reached by growing an array to it.
  EXPECT_LT(s.budget.used, size_t{8} << 20);
}

// Sizes and counts that the input cannot back: refused at once, with memory
// in proportion to the bytes read (the state has 16 MB to spend).
TEST(ChunkLoader, ClaimsBeyondTheInputAreRefusedCheaply) {
  // One instruction, no constants and one upvalue; the offsets below are counted in this chunk.
  Proto base = mainWith({RET0()});
  std::string whole = assemble(base);
  // Offsets inside the main function: source (1 byte), two ints and three
  // bytes, then the instruction count.
  const size_t codeCount = 34 + 1 + 8 + 3;
  // The instruction count sits at 34 + 1 + 8 + 3 = 46; the constant count follows its 4 bytes and
  // one 4-byte instruction, at 46 + 4 + 4 = 54.
  const size_t constCount = codeCount + 4 + 4 * base.code.size();
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  std::vector<Case> cases;
  // The chunk up to `at`, the count v there, and a few well-formed entries.
  auto withInt = [&](size_t at, int32_t v, const std::string& entry = std::string(16, '\0')) {
    // Three 16-byte entries follow the claimed count, so the input ends far short of what it
    // announces.
    std::string b = whole.substr(0, at);
    b.append(reinterpret_cast<const char*>(&v), 4);
    for (int j = 0; j < 3; j++) b += entry;
    return b;
  };
  // The expected message is truncation, not a memory error: the loader must notice the missing
  // bytes before allocating for the claim.
  cases.push_back({"500M instructions", withInt(codeCount, 500000000), kTruncated});
  cases.push_back({"500M constants", withInt(constCount, 500000000), kTruncated});
  // A negative count is refused as corrupt rather than truncated.
  cases.push_back({"negative count", withInt(constCount, -1), kCorrupt});
  {
    // 500M nested functions, then 500M local variables, after an otherwise
    // complete function.
    Proto p = base;
    std::string b = assemble(p);
    // After 0 constants (4 bytes) come the upvalue count (4 bytes) and one upvalue (2 bytes): 54 +
    // 10 = 64.
    size_t protoCount = constCount + 4 + 4 + 2;  // constants (0), upvalues (1: two bytes)
    cases.push_back({"500M nested functions", withInt(protoCount, 500000000), kTruncated});
    // protoCount + 8 steps over the nested-function and line counts, both 0 here, to the local
    // count; each entry is the name "v" with its length byte 2 and two zero ints.
    cases.push_back({"500M locals", withInt(protoCount + 8, 500000000, std::string("\x02v", 2) + std::string(8, '\0')),
                     kTruncated});
  }
  // The all-ones values and the two around 2^63 are at least 2^62 and are expected as corrupt;
  // 2^40 is only more than the input holds and is expected as truncated.
  for (uint64_t size : {~uint64_t{0}, ~uint64_t{0} - 1, uint64_t{1} << 63, (uint64_t{1} << 63) - 8,
                        uint64_t{1} << 40}) {
    // A string constant announced with a size near the limit of the size type.
    std::string b = whole.substr(0, constCount);
    int32_t one = 1;
    b.append(reinterpret_cast<const char*>(&one), 4);
    // Tag 20 is a string, and 0xFF switches to an 8-byte length as in Writer::str.
    b.push_back(20);
    b.push_back(static_cast<char>(0xFF));
    b.append(reinterpret_cast<const char*>(&size), 8);
    b += "abc";
    cases.push_back({"string size near the size limit", b, size >= (uint64_t{1} << 62) ? kCorrupt : kTruncated});
  }
  {
    // The main source as a 4 GB long string.
    std::string b = whole.substr(0, 34);
    // The source length becomes 2^32 bytes, 4 GiB, backed by only 100000 bytes.
    b.push_back(static_cast<char>(0xFF));
    uint64_t size = uint64_t{1} << 32;
    b.append(reinterpret_cast<const char*>(&size), 8);
    b += std::string(100000, 'x');
    cases.push_back({"4 GB source", b, kTruncated});
  }
  for (const Case& c : cases) {
    // A fresh 16 MiB state per case, so an allocation sized by a claim fails and shows up as a
    // wrong status.
    State s(size_t{16} << 20);
    std::string msg;
    EXPECT_EQ(loadChunk(s.L, c.bytes, &msg), LUA_ERRSYNTAX) << c.what;
    EXPECT_EQ(msg, c.message) << c.what;
  }
}

// Every instruction is checked wherever it sits: a chunk cut in a nested
// function, or with a defect only in a nested function, is refused whole.
TEST(ChunkLoader, NestedFunctionsAreCheckedToo) {
  State s;
  Proto p = mainWith({ABx(OP_CLOSURE, 0, 0), RET0()});
  Proto np = setter(0);
  // The CALL with B=0 at the start of the nested function has no open producer; without it the
  // whole chunk would load.
  np.code.insert(np.code.begin(), ABC(OP_CALL, 0, 0, 1));  // nothing open
  p.protos.push_back(np);
  std::string msg;
  EXPECT_EQ(loadChunk(s.L, assemble(p), &msg), LUA_ERRSYNTAX);
  EXPECT_EQ(msg, kCorrupt);
}

// ---- the mutator ---------------------------------------------------------------------

struct Mutator {
  // 64-bit engine seeded from QUELORA_CHUNK_FUZZ_SEED or a fixed default, so a run is repeatable
  // from its seed.
  std::mt19937_64 rng;
  explicit Mutator(uint64_t seed) : rng(seed) {}
  // pick(n) yields 0 to n - 1, and 0 for non-positive n; coin(in) is true with chance 1 in in.
  int pick(int n) { return n <= 0 ? 0 : static_cast<int>(rng() % static_cast<uint64_t>(n)); }
  bool coin(int in) { return pick(in) == 0; }

  // An operand value: small, at an edge, or anything.
  int operand(int max) {
    // Five equally likely kinds; for max 255: 0 to 3, exactly 255, 253 to 255, 0 to 15, or
    // anything from 0 to 255.
    switch (pick(5)) {
      case 0: return pick(4);
      case 1: return max;
      case 2: return max - pick(3);
      case 3: return pick(16);
      default: return pick(max + 1);
    }
  }

  // Walks down from the main function, at each level stepping into a random child on a coin toss,
  // so the main function is chosen at least half the time.
  Proto& anyProto(Proto& p) {
    Proto* q = &p;
    while (!q->protos.empty() && coin(2)) q = &q->protos[static_cast<size_t>(pick(static_cast<int>(q->protos.size())))];
    return *q;
  }

  // One edit at a random position; an empty code list gets a RET0 instead.
  void mutateCode(Proto& p) {
    std::vector<Instruction>& c = p.code;
    if (c.empty()) {
      c.push_back(RET0());
      return;
    }
    size_t at = static_cast<size_t>(pick(static_cast<int>(c.size())));
    // i refers into c; the branches that insert, erase or swap do not use i after changing the
    // vector.
    Instruction& i = c[at];
    switch (pick(12)) {
      case 0: SETARG_A(i, operand(MAXARG_A)); break;
      case 1: SETARG_B(i, operand(MAXARG_B)); break;
      case 2: SETARG_C(i, operand(MAXARG_C)); break;
      // The range goes two past the last opcode, so unknown opcodes reach the loader too.
      case 3: SET_OPCODE(i, pick(NUM_OPCODES + 2)); break;
      case 4: {  // retarget a jump (or make one) to any instruction
        // The target runs from -1 to size, one outside the code on each side; sBx makes at + 1 +
        // sBx equal the target, e.g. at 3 and target 0 give sBx -4.
        int target = pick(static_cast<int>(c.size()) + 2) - 1;
        OpCode op = GET_OPCODE(i);
        if (op != OP_JMP && op != OP_FORLOOP && op != OP_FORPREP && op != OP_TFORLOOP)
          SET_OPCODE(i, OP_JMP);
        SETARG_sBx(i, target - static_cast<int>(at) - 1);
        break;
      }
      case 5: {  // swap two instructions
        size_t other = static_cast<size_t>(pick(static_cast<int>(c.size())));
        std::swap(c[at], c[other]);
        break;
      }
      case 6:  // insert a copy of some instruction, or a new one
        // The copy is taken before the insertion, then placed in front of position at.
        c.insert(c.begin() + static_cast<long>(at),
                 coin(2) ? c[static_cast<size_t>(pick(static_cast<int>(c.size())))]
                         : ABC(static_cast<OpCode>(pick(NUM_OPCODES)), operand(MAXARG_A), operand(MAXARG_B),
                               operand(MAXARG_C)));
        break;
      case 7:
        // At least one instruction is kept.
        if (c.size() > 1) c.erase(c.begin() + static_cast<long>(at));
        break;
      case 8: SETARG_Bx(i, operand(MAXARG_Bx)); break;
      case 9: SETARG_Ax(i, operand(MAXARG_Ax)); break;
      case 10: {  // a producer/consumer or loop pair at some place
        // Producer and consumer, or the two ends of a loop, inserted side by side at a random
        // place, so the pairings the loader checks turn up in odd surroundings.
        static const Instruction kPairs[][2] = {
            {ABC(OP_VARARG, 2, 0, 0), ABC(OP_CALL, 1, 0, 1)},   {ABC(OP_CALL, 1, 2, 0), ABC(OP_RETURN, 1, 0, 0)},
            {ABC(OP_VARARG, 1, 0, 0), ABC(OP_SETLIST, 0, 0, 1)}, {AsBx(OP_FORPREP, 0, 0), AsBx(OP_FORLOOP, 0, -1)},
            {ABC(OP_TFORCALL, 0, 0, 1), AsBx(OP_TFORLOOP, 2, -2)}, {ABC(OP_SETLIST, 0, 1, 0), Ax(1)}};
        const Instruction* pr = kPairs[pick(6)];
        c.insert(c.begin() + static_cast<long>(at), {pr[0], pr[1]});
        break;
      }
      default: {  // nudge an operand by one
        int d = coin(2) ? 1 : -1;
        switch (pick(3)) {
          case 0: SETARG_A(i, GETARG_A(i) + d); break;
          case 1: SETARG_B(i, GETARG_B(i) + d); break;
          default: SETARG_C(i, GETARG_C(i) + d); break;
        }
      }
    }
  }

  void mutateFields(Proto& p) {
    switch (pick(8)) {
      case 0: p.maxstack = operand(255); break;
      case 1: p.numparams = operand(255); break;
      case 2: p.vararg = pick(3); break;
      case 3:
        if (!p.upvals.empty()) {
          auto& u = p.upvals[static_cast<size_t>(pick(static_cast<int>(p.upvals.size())))];
          if (coin(2)) u.first = pick(3);
          else u.second = operand(255);
        } else {
          p.upvals.push_back({pick(2), pick(8)});
        }
        break;
      case 4:
        if (!p.k.empty()) {
          Const& k = p.k[static_cast<size_t>(pick(static_cast<int>(p.k.size())))];
          // Tags 2 and 7 fall outside the writer's cases, so only their tag byte is written.
          k.tag = std::vector<int>{0, 1, 3, 19, 4, 20, 2, 7}[static_cast<size_t>(pick(8))];
          // Under 60 bytes, so the string keeps the one-byte length form.
          if (k.tag == 4 || k.tag == 20) k.s = std::string(static_cast<size_t>(pick(60)), 'k');
        } else {
          p.k.push_back(kInt(pick(100)));
        }
        break;
      case 5:
        // Drops the last nested function or duplicates the first; CLOSURE operands are left as
        // they are.
        if (!p.protos.empty() && coin(2)) p.protos.pop_back();
        else if (!p.protos.empty()) p.protos.push_back(p.protos[0]);
        break;
      case 6:
        if (!p.lines.empty()) p.lines.pop_back();
        else p.locals.push_back({"v", pick(4), pick(8)});
        break;
      default:
        if (!p.k.empty()) p.k.pop_back();
        break;
    }
  }

  // Byte-level edits of the assembled chunk: counts and sizes.
  void mutateBytes(std::string& b) {
    // Edits stay past the 34 header bytes: case 0 writes a 4-byte count where four bytes remain,
    // case 2 cuts the chunk at the position, the default flips one bit.
    if (b.size() <= 34) return;
    size_t at = 34 + static_cast<size_t>(pick(static_cast<int>(b.size() - 34)));
    switch (pick(4)) {
      case 0: {
        int32_t v = std::vector<int32_t>{-1, 0, 1, 255, 65536, 0x7FFFFFFF, 500000000}[static_cast<size_t>(pick(7))];
        if (at + 4 <= b.size()) std::memcpy(&b[at], &v, 4);
        break;
      }
      case 1: b[at] = static_cast<char>(pick(256)); break;
      case 2: b.resize(at); break;
      default: b[at] = static_cast<char>(b[at] ^ (1 << pick(8))); break;
    }
  }

  // Copies the seed and applies one to four edits, each to a function chosen by anyProto (one in
  // four edits changes fields, the rest change code), then assembles; one chunk in eight also gets
  // a byte edit.
  std::string mutate(const Proto& seed) {
    Proto p = seed;
    int edits = 1 + pick(4);
    for (int e = 0; e < edits; e++) {
      Proto& q = anyProto(p);
      if (coin(4)) mutateFields(q);
      else mutateCode(q);
    }
    std::string b = assemble(p);
    if (coin(8)) mutateBytes(b);
    return b;
  }
};

TEST(ChunkFuzz, MutatedChunksNeverCrash) {
  State seedState;
  std::vector<std::string> seeds = makeSeeds(seedState.L);
  ProgramMaker maker(777);
  // 24 generated programs add loops, closures and gotos; even-numbered ones are stripped.
  for (int n = 0; n < 24; n++) {  // loops, closures and gotos in every arrangement
    std::string src = maker.program();
    if (luaL_loadbufferx(seedState.L, src.data(), src.size(), "=fonte", "t") == LUA_OK)
      seeds.push_back(compile(seedState.L, src, n % 2 == 0));
    lua_settop(seedState.L, 0);
  }
  ASSERT_FALSE(seeds.empty());
  std::vector<Proto> protos;
  // Reader parses each seed back into a Proto for the mutator to edit.
  for (const std::string& s : seeds) protos.push_back(Reader{s}.function());
  // The reader and the assembler agree with the system's writer.
  for (size_t j = 0; j < seeds.size(); j++) ASSERT_EQ(assemble(protos[j]), seeds[j]) << j;
  // The hand-made chunks too: one changed operand away from something loadable.
  for (Refused& r : refusedChunks()) protos.push_back(std::move(r.chunk));

  const char* iters = std::getenv("QUELORA_CHUNK_FUZZ_ITERATIONS");
  const char* secs = std::getenv("QUELORA_CHUNK_FUZZ_SECONDS");
  const char* seedText = std::getenv("QUELORA_CHUNK_FUZZ_SEED");
  const char* last = std::getenv("QUELORA_CHUNK_FUZZ_LAST");
  // With only the seconds variable set the count is LONG_MAX and the clock ends the loop; with
  // neither, 4000 iterations run.
  const long iterations = iters ? atol(iters) : (secs ? LONG_MAX : 4000);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs ? atol(secs) : 0);
  Mutator m(seedText ? std::strtoull(seedText, nullptr, 10) : 20261214);
  long ran = 0, iter = 0;
  auto s = std::make_unique<State>();
  for (; iter < iterations; iter++) {
    // The clock is read only every 64 iterations.
    if (secs && (iter & 63) == 0 && std::chrono::steady_clock::now() > until) break;
    std::string chunk = m.mutate(protos[static_cast<size_t>(m.pick(static_cast<int>(protos.size())))]);
    // Rewritten before loading, so after a crash the file holds the chunk that caused it.
    if (last) std::ofstream(last, std::ios::binary | std::ios::trunc) << chunk;
    std::string msg;
    int st = loadChunk(s->L, chunk, &msg);
    // Loading may fail, but only with a syntax or memory error.
    ASSERT_TRUE(st == LUA_OK || st == LUA_ERRSYNTAX || st == LUA_ERRMEM) << st << " " << msg;
    if (st != LUA_OK) continue;
    st = runSandboxed(s->L);
    // A run may end in any error the machine reports, but not in a crash or another status.
    ASSERT_TRUE(st == LUA_OK || st == LUA_ERRRUN || st == LUA_ERRMEM || st == LUA_ERRERR) << st;
    ran++;
    // This check comes after the continue, so a fresh state is made only on an iteration whose
    // chunk loaded and ran.
    if (iter % 500 == 499) {  // a fresh state now and then: no drift from earlier runs
      s = std::make_unique<State>();
    }
  }
  EXPECT_GT(ran, 0);
  // Reports the iterations done and how many chunks loaded and ran.
  std::printf("chunk fuzz: %ld chunks, %ld loaded and ran\n", iter, ran);
}

}  // namespace
