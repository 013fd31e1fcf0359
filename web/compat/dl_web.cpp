// dlinfo is declared by the WebAssembly C library but not provided; no
// module is ever loaded there, so there is never a handle to describe.
#include <dlfcn.h>

extern "C" int dlinfo(void*, int, void*) { return -1; }
