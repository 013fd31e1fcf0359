// The WebAssembly build loads no native modules (its dlopen always fails with
// the loader's own message), so the symbol-ownership check of the package
// library only needs to compile: dladdr1 finds nothing there.
#pragma once
#include_next <dlfcn.h>

#ifndef RTLD_DL_SYMENT
#define RTLD_DL_SYMENT 1
#define RTLD_DL_LINKMAP 2
static inline int dladdr1(const void*, Dl_info*, void**, int) { return 0; }
#endif
