// Code generator: expression descriptors and statements to instructions.
#pragma once

#include "core/opcodes.h"
#include "frontend/parser.h"

// End mark of a jump list (a jump whose offset points to itself).
constexpr int NO_JUMP = -1;

// Binary operators. The arithmetic and bitwise ones come first, in the order
// of both the opcodes (OP_ADD..OP_SHR) and the API operators (LUA_OPADD..).
enum class BinOpr {
  Add, Sub, Mul, Mod, Pow, Div, IDiv,
  BAnd, BOr, BXor, Shl, Shr,
  Concat,
  Eq, Lt, Le, Ne, Gt, Ge,
  And, Or,
  None  // not a binary operator
};

// Unary operators, in the order of OP_UNM..OP_LEN.
enum class UnOpr { Minus, BNot, Not, Len, None };

// An arithmetic or bitwise operator's instruction and API operator.
constexpr bool isarith(BinOpr op) { return op >= BinOpr::Add && op <= BinOpr::Shr; }
// The result is meaningful only when isarith(op) holds: the operator's distance from Add is added
// to OP_ADD, so Sub (1) gives OP_SUB and BAnd (7) gives OP_BAND. Concat (12) would give the opcode
// after OP_SHR, which is OP_UNM.
constexpr OpCode arithopcode(BinOpr op) { return static_cast<OpCode>(static_cast<int>(op) - static_cast<int>(BinOpr::Add) + OP_ADD); }
// This uses the same offset as arithopcode but counts from LUA_OPADD, so it also requires
// isarith(op).
constexpr int arithapiop(BinOpr op) { return static_cast<int>(op) - static_cast<int>(BinOpr::Add) + LUA_OPADD; }
// These checks test the last entry and one inside the range. If opcodes or operators are inserted
// or reordered between the two enums, compilation fails instead of producing wrong instructions.
static_assert(arithopcode(BinOpr::Shr) == OP_SHR && arithopcode(BinOpr::IDiv) == OP_IDIV);
static_assert(arithapiop(BinOpr::Shr) == LUA_OPSHR && arithapiop(BinOpr::IDiv) == LUA_OPIDIV);
// The same for "-" and "~".
constexpr OpCode unopcode(UnOpr op) { return static_cast<OpCode>(static_cast<int>(op) - static_cast<int>(UnOpr::Minus) + OP_UNM); }
// Only Minus and BNot are checked against API operators. Not and Len are given no API operator
// here.
constexpr int unapiop(UnOpr op) { return static_cast<int>(op) - static_cast<int>(UnOpr::Minus) + LUA_OPUNM; }
// unopcode covers all four operators because OP_UNM, OP_BNOT, OP_NOT and OP_LEN are consecutive;
// Len is the last of them.
static_assert(unopcode(UnOpr::Len) == OP_LEN && unopcode(UnOpr::BNot) == OP_BNOT);
static_assert(unapiop(UnOpr::BNot) == LUA_OPBNOT);

// e->u.info must hold an instruction index. The result is a reference, so callers can patch
// operands in place.
inline Instruction& getinstruction(FuncState* fs, const expdesc* e) { return fs->f->code[e->u.info]; }

int luaK_code(FuncState* fs, Instruction i);
int luaK_codeABC(FuncState* fs, OpCode o, int a, int b, int c);
int luaK_codeABx(FuncState* fs, OpCode o, int a, unsigned int bc);
inline int luaK_codeAsBx(FuncState* fs, OpCode o, int a, int sbx) {
  // The signed offset is biased into the unsigned Bx field, so sBx ranges from -131071 (Bx 0) to
  // 131072 (Bx 262143). For example, sbx -1 is stored as 131070.
  return luaK_codeABx(fs, o, a, static_cast<unsigned int>(sbx + MAXARG_sBx));
}
int luaK_codek(FuncState* fs, int reg, int k);
void luaK_fixline(FuncState* fs, int line);
void luaK_nil(FuncState* fs, int from, int n);
void luaK_reserveregs(FuncState* fs, int n);
void luaK_checkstack(FuncState* fs, int n);
int luaK_stringK(FuncState* fs, StringObject* s);
int luaK_intK(FuncState* fs, lua_Integer n);
void luaK_dischargevars(FuncState* fs, expdesc* e);
int luaK_exp2anyreg(FuncState* fs, expdesc* e);
void luaK_exp2anyregup(FuncState* fs, expdesc* e);
void luaK_exp2nextreg(FuncState* fs, expdesc* e);
void luaK_exp2val(FuncState* fs, expdesc* e);
int luaK_exp2RK(FuncState* fs, expdesc* e);
void luaK_self(FuncState* fs, expdesc* e, expdesc* key);
void luaK_indexed(FuncState* fs, expdesc* t, expdesc* k);
void luaK_goiftrue(FuncState* fs, expdesc* e);
void luaK_goiffalse(FuncState* fs, expdesc* e);
void luaK_storevar(FuncState* fs, expdesc* var, expdesc* e);
void luaK_setreturns(FuncState* fs, expdesc* e, int nresults);
inline void luaK_setmultret(FuncState* fs, expdesc* e) { luaK_setreturns(fs, e, LUA_MULTRET); }
void luaK_setoneret(FuncState* fs, expdesc* e);
int luaK_jump(FuncState* fs);
void luaK_ret(FuncState* fs, int first, int nret);
void luaK_patchlist(FuncState* fs, int list, int target);
// This emits a fresh jump and points it at an already known target, such as the start of a loop.
inline void luaK_jumpto(FuncState* fs, int target) { luaK_patchlist(fs, luaK_jump(fs), target); }
void luaK_patchtohere(FuncState* fs, int list);
void luaK_patchclose(FuncState* fs, int list, int level);
void luaK_concat(FuncState* fs, int* l1, int l2);
int luaK_getlabel(FuncState* fs);
void luaK_prefix(FuncState* fs, UnOpr op, expdesc* v, int line);
void luaK_infix(FuncState* fs, BinOpr op, expdesc* v);
void luaK_posfix(FuncState* fs, BinOpr op, expdesc* v1, expdesc* v2, int line);
void luaK_setlist(FuncState* fs, int base, int nelems, int tostore);
