// Parser: source text to prototypes (drives the code generator).
#pragma once

#include "core/object.h"
#include "core/zio.h"
#include "frontend/lexer.h"

// Kinds of expression descriptors. The order matters: the code generator tests
// ranges of kinds (variables, multiple results).
enum class expkind : lu_byte {
  VVOID,       // empty expression list / no value
  VNIL,        // constant nil
  VTRUE,       // constant true
  VFALSE,      // constant false
  VK,          // constant in the constant list; info = its index
  VKFLT,       // float constant; nval = the value
  VKINT,       // integer constant; ival = the value
  VNONRELOC,   // value already in a fixed register; info = that register
  VLOCAL,      // local variable; info = its register
  VUPVAL,      // upvalue; info = its index
  VINDEXED,    // indexed variable; ind describes table and key
  VJMP,        // comparison/test; info = pc of its jump
  VRELOCABLE,  // result goes to any register; info = pc of the instruction whose A is open
  VCALL,       // function call; info = pc of the CALL
  VVARARG      // vararg expression; info = pc of the VARARG
};

// The parser and the code generator name the kinds unqualified.
using enum expkind;

constexpr bool vkisvar(expkind k) { return VLOCAL <= k && k <= VINDEXED; }
constexpr bool vkisinreg(expkind k) { return k == VNONRELOC || k == VLOCAL; }
constexpr bool hasmultret(expkind k) { return k == VCALL || k == VVARARG; }

struct expdesc {
  expkind k;
  union {
    lua_Integer ival;  // VKINT
    lua_Number nval;   // VKFLT
    int info;          // the generic payload
    struct {           // VINDEXED
      short idx;       // key as a register-or-constant operand
      lu_byte t;       // table register or upvalue number
      expkind vt;      // VLOCAL when t is a register, VUPVAL when an upvalue
    } ind;
  } u;
  int t;  // jumps taken when the expression is true
  int f;  // jumps taken when the expression is false
};

// Description of an active local variable
struct Vardesc {
  short idx;  // index of the variable in the prototype's local-variable array
};

// Description of a pending goto or of a label
struct Labeldesc {
  StringObject* name;
  int pc;        // position in code
  int line;      // line where it appeared
  lu_byte nactvar;  // active locals at that position
  uint64_t start;   // source span reported by the goto diagnostics
  uint64_t end;
};

struct Labellist {
  Labeldesc* arr;
  int n;
  int size;
};

// Growable lists used while parsing one chunk; owned by the protected parser,
// which frees them with luaY_freedyndata whatever the outcome.
struct Dyndata {
  struct {
    Vardesc* arr;
    int n;
    int size;
  } actvar;
  Labellist gt;
  Labellist label;
};

struct BlockCnt;  // frontend/parser.cpp

// State of one function being compiled; lives on the native stack of the
// parser and is linked to the enclosing function's state.
struct FuncState {
  Prototype* f;       // prototype being filled
  FuncState* prev;    // enclosing function
  LexState* ls;
  BlockCnt* bl;       // innermost block
  int pc;             // next instruction to emit
  int lasttarget;     // last pc that is a jump target
  int jpc;            // jumps waiting for the next instruction
  int nk;             // constants in f->k
  int np;             // nested prototypes in f->p
  int firstlocal;     // first entry of this function in dyd->actvar
  short nlocvars;     // entries in f->locvars
  lu_byte nactvar;    // active locals
  lu_byte nups;       // upvalues
  lu_byte freereg;    // first free register
  int tailhead = -1;  // a jump list whose last jump is remembered (-1: none)
  int tail = -1;      // that last jump (see luaK_concat)
};

void luaY_freedyndata(lua_State* L, Dyndata* dyd);

// Compiles a text chunk whose first byte (already read) is `firstchar`; leaves
// the new closure on the stack and returns it.
LClosure* luaY_parser(lua_State* L, ZIO* z, Mbuffer* buff, Dyndata* dyd, const char* name, int firstchar);
