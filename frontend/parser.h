// Parser: source text to prototypes (drives the code generator).
#pragma once

#include "core/object.h"
#include "core/zio.h"
#include "frontend/lexer.h"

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

void luaY_freedyndata(lua_State* L, Dyndata* dyd);

// Compiles a text chunk whose first byte (already read) is `firstchar`; leaves
// the new closure on the stack and returns it.
LClosure* luaY_parser(lua_State* L, ZIO* z, Mbuffer* buff, Dyndata* dyd, const char* name, int firstchar);
