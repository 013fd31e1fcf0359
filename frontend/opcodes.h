// Instruction set: 47 opcodes and the 32-bit encoding.
//   opcode bits 0-5, A bits 6-13, C bits 14-22, B bits 23-31,
//   Bx = bits 14-31, sBx = Bx - 131071, Ax = bits 6-31.
#pragma once

#include "core/limits.h"

// These values match bits 0-1 of a luaP_opmodes byte: iABC 0, iABx 1, iAsBx 2, iAx 3.
enum OpMode { iABC, iABx, iAsBx, iAx };

// Bx covers the C and B fields (18 bits), and Ax covers C, B and A (26 bits). Together with the
// 6-bit opcode, every format fills exactly 32 bits.
constexpr int SIZE_C = 9, SIZE_B = 9, SIZE_Bx = SIZE_C + SIZE_B, SIZE_A = 8, SIZE_Ax = SIZE_C + SIZE_B + SIZE_A;
constexpr int SIZE_OP = 6;
// C comes before B, so the positions are A at 6, C at 14 and B at 23. Bx therefore starts where C
// does.
constexpr int POS_OP = 0, POS_A = POS_OP + SIZE_OP, POS_C = POS_A + SIZE_A, POS_B = POS_C + SIZE_C;
constexpr int POS_Bx = POS_C, POS_Ax = POS_A;

// The limits are Bx 262143, sBx bias 131071, Ax 67108863, A 255, and B and C 511.
constexpr int MAXARG_Bx = (1 << SIZE_Bx) - 1;
constexpr int MAXARG_sBx = MAXARG_Bx >> 1;
constexpr int MAXARG_Ax = (1 << SIZE_Ax) - 1;
constexpr int MAXARG_A = (1 << SIZE_A) - 1;
constexpr int MAXARG_B = (1 << SIZE_B) - 1;
constexpr int MAXARG_C = (1 << SIZE_C) - 1;

// NEWTABLE with this C operand creates a list.
constexpr int NEWTABLE_LIST_MARK = MAXARG_C;

// mask1 gives n one-bits starting at bit p; for example, mask1(8, 6) is 0x3FC0. mask0 is its
// complement, used to clear a field.
constexpr Instruction mask1(int n, int p) { return (~((~static_cast<Instruction>(0)) << n)) << p; }
constexpr Instruction mask0(int n, int p) { return ~mask1(n, p); }

enum OpCode {
  OP_MOVE, OP_LOADK, OP_LOADKX, OP_LOADBOOL, OP_LOADNIL, OP_GETUPVAL, OP_GETTABUP, OP_GETTABLE,
  OP_SETTABUP, OP_SETUPVAL, OP_SETTABLE, OP_NEWTABLE, OP_SELF, OP_ADD, OP_SUB, OP_MUL, OP_MOD,
  OP_POW, OP_DIV, OP_IDIV, OP_BAND, OP_BOR, OP_BXOR, OP_SHL, OP_SHR, OP_UNM, OP_BNOT, OP_NOT,
  OP_LEN, OP_CONCAT, OP_JMP, OP_EQ, OP_LT, OP_LE, OP_TEST, OP_TESTSET, OP_CALL, OP_TAILCALL,
  OP_RETURN, OP_FORLOOP, OP_FORPREP, OP_TFORCALL, OP_TFORLOOP, OP_SETLIST, OP_CLOSURE, OP_VARARG,
  OP_EXTRAARG
};
constexpr int NUM_OPCODES = OP_EXTRAARG + 1;

constexpr OpCode GET_OPCODE(Instruction i) { return static_cast<OpCode>((i >> POS_OP) & mask1(SIZE_OP, 0)); }
inline void SET_OPCODE(Instruction& i, int o) { i = (i & mask0(SIZE_OP, POS_OP)) | ((static_cast<Instruction>(o) << POS_OP) & mask1(SIZE_OP, POS_OP)); }
constexpr int getarg(Instruction i, int pos, int size) { return static_cast<int>((i >> pos) & mask1(size, 0)); }
// The field is cleared first, then v is masked to size bits, so an out-of-range v loses its high
// bits instead of touching neighbouring fields.
inline void setarg(Instruction& i, int v, int pos, int size) { i = (i & mask0(size, pos)) | ((static_cast<Instruction>(v) << pos) & mask1(size, pos)); }

constexpr int GETARG_A(Instruction i) { return getarg(i, POS_A, SIZE_A); }
constexpr int GETARG_B(Instruction i) { return getarg(i, POS_B, SIZE_B); }
constexpr int GETARG_C(Instruction i) { return getarg(i, POS_C, SIZE_C); }
constexpr int GETARG_Bx(Instruction i) { return getarg(i, POS_Bx, SIZE_Bx); }
constexpr int GETARG_Ax(Instruction i) { return getarg(i, POS_Ax, SIZE_Ax); }
constexpr int GETARG_sBx(Instruction i) { return GETARG_Bx(i) - MAXARG_sBx; }
inline void SETARG_A(Instruction& i, int v) { setarg(i, v, POS_A, SIZE_A); }
inline void SETARG_B(Instruction& i, int v) { setarg(i, v, POS_B, SIZE_B); }
inline void SETARG_C(Instruction& i, int v) { setarg(i, v, POS_C, SIZE_C); }
inline void SETARG_Bx(Instruction& i, int v) { setarg(i, v, POS_Bx, SIZE_Bx); }
inline void SETARG_Ax(Instruction& i, int v) { setarg(i, v, POS_Ax, SIZE_Ax); }
inline void SETARG_sBx(Instruction& i, int v) { SETARG_Bx(i, v + MAXARG_sBx); }

// Unlike setarg, operands are not masked here, so each must already be within its field's limit or
// it overlaps the next field.
constexpr Instruction CREATE_ABC(int o, int a, int b, int c) {
  return (static_cast<Instruction>(o) << POS_OP) | (static_cast<Instruction>(a) << POS_A) |
         (static_cast<Instruction>(b) << POS_B) | (static_cast<Instruction>(c) << POS_C);
}
constexpr Instruction CREATE_ABx(int o, int a, int bc) {
  return (static_cast<Instruction>(o) << POS_OP) | (static_cast<Instruction>(a) << POS_A) | (static_cast<Instruction>(bc) << POS_Bx);
}
constexpr Instruction CREATE_Ax(int o, int a) {
  return (static_cast<Instruction>(o) << POS_OP) | (static_cast<Instruction>(a) << POS_Ax);
}

// Register-or-constant operands: bit 8 marks a constant index.
constexpr int BITRK = 1 << (SIZE_B - 1);
// BITRK is 256. RKASK(5) gives 261 and INDEXK(261) gives 5. With MAXINDEXRK 255, only constants
// 0-255 fit an RK operand.
constexpr bool ISK(int x) { return (x & BITRK) != 0; }
constexpr int INDEXK(int r) { return r & ~BITRK; }
constexpr int MAXINDEXRK = BITRK - 1;
constexpr int RKASK(int x) { return x | BITRK; }

// This is the largest A value, 255.
constexpr int NO_REG = MAXARG_A;

// Operand usage in luaP_opmodes: bits 0-1 format, 2-3 C mode, 4-5 B mode,
// 6 sets register A, 7 is a test.
enum OpArgMask { OpArgN, OpArgU, OpArgR, OpArgK };
extern const lu_byte luaP_opmodes[NUM_OPCODES];
extern const char* const luaP_opnames[NUM_OPCODES + 1];

// Decoding LOADK's byte 113 gives format 1 (iABx), C mode 0 (N), B mode 3 (K) and bit 6 set. EQ's
// byte 188 gives iABC, K for B and C, bit 6 clear and bit 7 set.
inline OpMode getOpMode(int m) { return static_cast<OpMode>(luaP_opmodes[m] & 3); }
inline OpArgMask getBMode(int m) { return static_cast<OpArgMask>((luaP_opmodes[m] >> 4) & 3); }
inline OpArgMask getCMode(int m) { return static_cast<OpArgMask>((luaP_opmodes[m] >> 2) & 3); }
inline bool testAMode(int m) { return (luaP_opmodes[m] & (1 << 6)) != 0; }
inline bool testTMode(int m) { return (luaP_opmodes[m] & (1 << 7)) != 0; }
