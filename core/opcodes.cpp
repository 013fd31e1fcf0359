// Opcode names, generated from the instruction list, as printed by the lister
// and the instruction trace.
#include "core/opcodes.h"

const char* const luaP_opnames[NUM_OPCODES + 1] = {
#define QL_OPCODE_NAME(name, ...) #name,
    QL_OPCODES(QL_OPCODE_NAME)
#undef QL_OPCODE_NAME
    nullptr};

namespace {

// Consistency of the list, checked when it changes: formats without a C field
// leave the C mode unused; only EXTRAARG is a bare Ax; a test never names a
// jump itself (it is followed by the JMP it may skip).
constexpr bool modesconsistent() {
  for (int op = 0; op < NUM_OPCODES; op++) {
    const OpMode f = getOpMode(op);
    if (f != iABC && f != iAx && getCMode(op) != OpArgN) return false;
    if ((f == iAx) != (op == OP_EXTRAARG)) return false;
    if (testTMode(op) && f != iABC) return false;
    if (testAMode(op) && getAMode(op) != OpArgR) return false;  // what it sets is a register
  }
  return true;
}
static_assert(modesconsistent());

}  // namespace
