// Instruction set and the 32-bit encoding, shared by the code generator, the
// VM, the debug interface, the chunk loader and the lister.
//
//   opcode bits 0-5, A bits 6-13, C bits 14-22, B bits 23-31,
//   Bx = bits 14-31, sBx = Bx - 131071, Ax = bits 6-31.
//
// QL_OPCODES below is the one list of instructions: the enum, the names, the
// operand modes and the VM's dispatch table are all generated from it, so
// adding an instruction is one line here plus its handler in core/vm.cpp.
#pragma once

#include "core/limits.h"

enum OpMode { iABC, iABx, iAsBx, iAx };

// How an instruction uses an operand: not at all (N), as a plain number or an
// index that is not a register (U), as a register (R), or as a constant index
// or - in the iABC format - a register-or-constant (K).
enum OpArgMask { OpArgN, OpArgU, OpArgR, OpArgK };

// X(name, format, test, sets A, A mode, B mode, C mode, synopsis)
//   test: the instruction is a test, followed by the JMP it may skip;
//   sets A: the instruction writes register A.
// In the iAsBx format B stands for sBx (a jump offset: R, "relative"); in the
// iABx format it stands for Bx. The order is fixed: precompiled chunks store
// opcodes by number, and OP_ADD..OP_SHR follow the binary operators' order.
#define QL_OPCODES(X)                                                                              \
  X(MOVE,     iABC,  0, 1, OpArgR, OpArgR, OpArgN, "R(A) := R(B)")                                 \
  X(LOADK,    iABx,  0, 1, OpArgR, OpArgK, OpArgN, "R(A) := K(Bx)")                                \
  X(LOADKX,   iABx,  0, 1, OpArgR, OpArgN, OpArgN, "R(A) := K(Ax of the EXTRAARG after it)")       \
  X(LOADBOOL, iABC,  0, 1, OpArgR, OpArgU, OpArgU, "R(A) := (bool)B; if C then pc++")              \
  X(LOADNIL,  iABC,  0, 1, OpArgR, OpArgU, OpArgN, "R(A), ..., R(A+B) := nil")                     \
  X(GETUPVAL, iABC,  0, 1, OpArgR, OpArgU, OpArgN, "R(A) := UpValue[B]")                           \
  X(GETTABUP, iABC,  0, 1, OpArgR, OpArgU, OpArgK, "R(A) := UpValue[B][RK(C)]")                    \
  X(GETTABLE, iABC,  0, 1, OpArgR, OpArgR, OpArgK, "R(A) := R(B)[RK(C)]")                          \
  X(SETTABUP, iABC,  0, 0, OpArgU, OpArgK, OpArgK, "UpValue[A][RK(B)] := RK(C)")                   \
  X(SETUPVAL, iABC,  0, 0, OpArgR, OpArgU, OpArgN, "UpValue[B] := R(A)")                           \
  X(SETTABLE, iABC,  0, 0, OpArgR, OpArgK, OpArgK, "R(A)[RK(B)] := RK(C)")                         \
  X(NEWTABLE, iABC,  0, 1, OpArgR, OpArgU, OpArgU, "R(A) := {} (sizes B, C; C = mark: a list)")    \
  X(SELF,     iABC,  0, 1, OpArgR, OpArgR, OpArgK, "R(A+1) := R(B); R(A) := R(B)[RK(C)]")          \
  X(ADD,      iABC,  0, 1, OpArgR, OpArgK, OpArgK, "R(A) := RK(B) + RK(C)")                        \
  X(SUB,      iABC,  0, 1, OpArgR, OpArgK, OpArgK, "R(A) := RK(B) - RK(C)")                        \
  X(MUL,      iABC,  0, 1, OpArgR, OpArgK, OpArgK, "R(A) := RK(B) * RK(C)")                        \
  X(MOD,      iABC,  0, 1, OpArgR, OpArgK, OpArgK, "R(A) := RK(B) % RK(C)")                        \
  X(POW,      iABC,  0, 1, OpArgR, OpArgK, OpArgK, "R(A) := RK(B) ^ RK(C)")                        \
  X(DIV,      iABC,  0, 1, OpArgR, OpArgK, OpArgK, "R(A) := RK(B) / RK(C)")                        \
  X(IDIV,     iABC,  0, 1, OpArgR, OpArgK, OpArgK, "R(A) := RK(B) // RK(C)")                       \
  X(BAND,     iABC,  0, 1, OpArgR, OpArgK, OpArgK, "R(A) := RK(B) & RK(C)")                        \
  X(BOR,      iABC,  0, 1, OpArgR, OpArgK, OpArgK, "R(A) := RK(B) | RK(C)")                        \
  X(BXOR,     iABC,  0, 1, OpArgR, OpArgK, OpArgK, "R(A) := RK(B) ~ RK(C)")                        \
  X(SHL,      iABC,  0, 1, OpArgR, OpArgK, OpArgK, "R(A) := RK(B) << RK(C)")                       \
  X(SHR,      iABC,  0, 1, OpArgR, OpArgK, OpArgK, "R(A) := RK(B) >> RK(C)")                       \
  X(UNM,      iABC,  0, 1, OpArgR, OpArgR, OpArgN, "R(A) := -R(B)")                                \
  X(BNOT,     iABC,  0, 1, OpArgR, OpArgR, OpArgN, "R(A) := ~R(B)")                                \
  X(NOT,      iABC,  0, 1, OpArgR, OpArgR, OpArgN, "R(A) := not R(B)")                             \
  X(LEN,      iABC,  0, 1, OpArgR, OpArgR, OpArgN, "R(A) := length of R(B)")                       \
  X(CONCAT,   iABC,  0, 1, OpArgR, OpArgR, OpArgR, "R(A) := R(B) .. ... .. R(C)")                  \
  X(JMP,      iAsBx, 0, 0, OpArgU, OpArgR, OpArgN, "pc += sBx; if A then close upvalues >= R(A-1)")\
  X(EQ,       iABC,  1, 0, OpArgU, OpArgK, OpArgK, "if (RK(B) == RK(C)) ~= A then pc++")          \
  X(LT,       iABC,  1, 0, OpArgU, OpArgK, OpArgK, "if (RK(B) <  RK(C)) ~= A then pc++")          \
  X(LE,       iABC,  1, 0, OpArgU, OpArgK, OpArgK, "if (RK(B) <= RK(C)) ~= A then pc++")          \
  X(TEST,     iABC,  1, 0, OpArgR, OpArgN, OpArgU, "if not (R(A) <=> C) then pc++")               \
  X(TESTSET,  iABC,  1, 1, OpArgR, OpArgR, OpArgU, "if R(B) <=> C then R(A) := R(B) else pc++")   \
  X(CALL,     iABC,  0, 1, OpArgR, OpArgU, OpArgU, "R(A), ..., R(A+C-2) := R(A)(R(A+1), ..., R(A+B-1))") \
  X(TAILCALL, iABC,  0, 1, OpArgR, OpArgU, OpArgU, "return R(A)(R(A+1), ..., R(A+B-1))")          \
  X(RETURN,   iABC,  0, 0, OpArgU, OpArgU, OpArgN, "return R(A), ..., R(A+B-2)")                  \
  X(FORLOOP,  iAsBx, 0, 1, OpArgR, OpArgR, OpArgN, "R(A) += R(A+2); if R(A) <?= R(A+1) then { pc += sBx; R(A+3) := R(A) }") \
  X(FORPREP,  iAsBx, 0, 1, OpArgR, OpArgR, OpArgN, "R(A) -= R(A+2); pc += sBx")                   \
  X(TFORCALL, iABC,  0, 0, OpArgR, OpArgN, OpArgU, "R(A+3), ..., R(A+2+C) := R(A)(R(A+1), R(A+2))") \
  X(TFORLOOP, iAsBx, 0, 1, OpArgR, OpArgR, OpArgN, "if R(A+1) ~= nil then { R(A) := R(A+1); pc += sBx }") \
  X(SETLIST,  iABC,  0, 0, OpArgR, OpArgU, OpArgU, "R(A)[(C-1)*FPF+i] := R(A+i), 1 <= i <= B")     \
  X(CLOSURE,  iABx,  0, 1, OpArgR, OpArgU, OpArgN, "R(A) := closure(KPROTO[Bx])")                 \
  X(VARARG,   iABC,  0, 1, OpArgR, OpArgU, OpArgN, "R(A), R(A+1), ..., R(A+B-2) = vararg")         \
  X(EXTRAARG, iAx,   0, 0, OpArgU, OpArgU, OpArgU, "extra (larger) argument for the previous instruction")

enum OpCode {
#define QL_OPCODE_ENUM(name, ...) OP_##name,
  QL_OPCODES(QL_OPCODE_ENUM)
#undef QL_OPCODE_ENUM
};

constexpr int NUM_OPCODES = 0
#define QL_OPCODE_COUNT(...) +1
    QL_OPCODES(QL_OPCODE_COUNT)
#undef QL_OPCODE_COUNT
    ;
static_assert(NUM_OPCODES == OP_EXTRAARG + 1, "EXTRAARG stays the last instruction");

// --- Encoding ---------------------------------------------------------------

constexpr int SIZE_C = 9, SIZE_B = 9, SIZE_Bx = SIZE_C + SIZE_B, SIZE_A = 8, SIZE_Ax = SIZE_C + SIZE_B + SIZE_A;
constexpr int SIZE_OP = 6;
constexpr int POS_OP = 0, POS_A = POS_OP + SIZE_OP, POS_C = POS_A + SIZE_A, POS_B = POS_C + SIZE_C;
constexpr int POS_Bx = POS_C, POS_Ax = POS_A;
static_assert(NUM_OPCODES <= (1 << SIZE_OP), "the opcode field holds every opcode");

constexpr int MAXARG_Bx = (1 << SIZE_Bx) - 1;
constexpr int MAXARG_sBx = MAXARG_Bx >> 1;
constexpr int MAXARG_Ax = (1 << SIZE_Ax) - 1;
constexpr int MAXARG_A = (1 << SIZE_A) - 1;
constexpr int MAXARG_B = (1 << SIZE_B) - 1;
constexpr int MAXARG_C = (1 << SIZE_C) - 1;

// NEWTABLE with this C operand creates a list.
constexpr int NEWTABLE_LIST_MARK = MAXARG_C;

// n one-bits starting at bit p, and the complement.
constexpr Instruction mask1(int n, int p) { return (~((~static_cast<Instruction>(0)) << n)) << p; }
constexpr Instruction mask0(int n, int p) { return ~mask1(n, p); }

// The field masks, in place (MASK_*) and shifted down to bit 0 (MASKV_*).
constexpr Instruction MASK_OP = mask1(SIZE_OP, POS_OP);
constexpr Instruction MASKV_OP = mask1(SIZE_OP, 0);

constexpr OpCode GET_OPCODE(Instruction i) { return static_cast<OpCode>((i >> POS_OP) & MASKV_OP); }
inline void SET_OPCODE(Instruction& i, int o) { i = (i & ~MASK_OP) | ((static_cast<Instruction>(o) << POS_OP) & MASK_OP); }
constexpr int getarg(Instruction i, int pos, int size) { return static_cast<int>((i >> pos) & mask1(size, 0)); }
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

// Register-or-constant operands: the top bit of B or C marks a constant index.
constexpr int BITRK = 1 << (SIZE_B - 1);
constexpr bool ISK(int x) { return (x & BITRK) != 0; }
constexpr int INDEXK(int r) { return r & ~BITRK; }
constexpr int MAXINDEXRK = BITRK - 1;
constexpr int RKASK(int x) { return x | BITRK; }

constexpr int NO_REG = MAXARG_A;

// --- Operand modes ------------------------------------------------------------

// One mode word per opcode: the format, the B and C modes, whether A is set,
// whether it is a test, and the A mode.
constexpr int MODE_POS_FORMAT = 0, MODE_POS_C = 2, MODE_POS_B = 4, MODE_POS_SETA = 6, MODE_POS_TEST = 7,
              MODE_POS_A = 8;
constexpr unsigned MODE_MASK_FORMAT = 3, MODE_MASK_ARG = 3;

constexpr uint16_t opmode(int test, int setsA, OpArgMask a, OpArgMask b, OpArgMask c, OpMode format) {
  return static_cast<uint16_t>((test << MODE_POS_TEST) | (setsA << MODE_POS_SETA) | (a << MODE_POS_A) |
                               (b << MODE_POS_B) | (c << MODE_POS_C) | (format << MODE_POS_FORMAT));
}

inline constexpr uint16_t luaP_opmodes[NUM_OPCODES] = {
#define QL_OPCODE_MODE(name, format, test, setsA, a, b, c, doc) opmode(test, setsA, a, b, c, format),
    QL_OPCODES(QL_OPCODE_MODE)
#undef QL_OPCODE_MODE
};

// Names as listed by the compiler, with a closing null.
extern const char* const luaP_opnames[NUM_OPCODES + 1];

constexpr OpMode getOpMode(int m) { return static_cast<OpMode>((luaP_opmodes[m] >> MODE_POS_FORMAT) & MODE_MASK_FORMAT); }
constexpr OpArgMask getAMode(int m) { return static_cast<OpArgMask>((luaP_opmodes[m] >> MODE_POS_A) & MODE_MASK_ARG); }
constexpr OpArgMask getBMode(int m) { return static_cast<OpArgMask>((luaP_opmodes[m] >> MODE_POS_B) & MODE_MASK_ARG); }
constexpr OpArgMask getCMode(int m) { return static_cast<OpArgMask>((luaP_opmodes[m] >> MODE_POS_C) & MODE_MASK_ARG); }
constexpr bool testAMode(int m) { return ((luaP_opmodes[m] >> MODE_POS_SETA) & 1) != 0; }
constexpr bool testTMode(int m) { return ((luaP_opmodes[m] >> MODE_POS_TEST) & 1) != 0; }
