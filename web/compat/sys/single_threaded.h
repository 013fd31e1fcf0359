// The WebAssembly build runs one thread: the C library there has no
// single-thread flag of its own, so the stream-lock elision reads this one.
#pragma once
static const char __libc_single_threaded = 1;
