// Opcode names, generated from the instruction list, as printed by the lister
// and the instruction trace.
#include "core/opcodes.h"

const char* const luaP_opnames[NUM_OPCODES + 1] = {
#define QL_OPCODE_NAME(name, ...) #name,
    QL_OPCODES(QL_OPCODE_NAME)
#undef QL_OPCODE_NAME
    nullptr};
