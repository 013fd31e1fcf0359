// Opcode names and operand modes, as listed by the compiler and checked by the
// chunk verifier.
#include "frontend/opcodes.h"

const char* const luaP_opnames[NUM_OPCODES + 1] = {
    "MOVE",   "LOADK",   "LOADKX",  "LOADBOOL", "LOADNIL",  "GETUPVAL", "GETTABUP", "GETTABLE",
    "SETTABUP", "SETUPVAL", "SETTABLE", "NEWTABLE", "SELF",  "ADD",      "SUB",      "MUL",
    "MOD",    "POW",     "DIV",     "IDIV",     "BAND",     "BOR",      "BXOR",     "SHL",
    "SHR",    "UNM",     "BNOT",    "NOT",      "LEN",      "CONCAT",   "JMP",      "EQ",
    "LT",     "LE",      "TEST",    "TESTSET",  "CALL",     "TAILCALL", "RETURN",   "FORLOOP",
    "FORPREP", "TFORCALL", "TFORLOOP", "SETLIST", "CLOSURE", "VARARG",  "EXTRAARG", nullptr};

// One mode byte per opcode (see opcodes.h for the bit layout).
const lu_byte luaP_opmodes[NUM_OPCODES] = {
    96,  113, 65,  84,  80,  80,  92,  108,  // MOVE .. GETTABLE
    60,  16,  60,  84,  108,                 // SETTABUP .. SELF
    124, 124, 124, 124, 124, 124, 124, 124, 124, 124, 124, 124,  // ADD .. SHR
    96,  96,  96,  96,                       // UNM BNOT NOT LEN
    104, 34,  188, 188, 188, 132, 228,       // CONCAT JMP EQ LT LE TEST TESTSET
    84,  84,  16,  98,  98,  4,   98,        // CALL TAILCALL RETURN FORLOOP FORPREP TFORCALL TFORLOOP
    20,  81,  80,  23};                      // SETLIST CLOSURE VARARG EXTRAARG
static_assert(sizeof(luaP_opmodes) == NUM_OPCODES);
