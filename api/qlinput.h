/* Quelorá — console input layer.
 *
 * Stand-ins for the C library's character input functions. For the standard
 * input stream attached to a terminal they read the terminal themselves, so
 * that a read blocked while a script runs can be ended by an interrupt
 * (ql_input_interrupt, safe to call from a signal handler). For every other
 * stream each function is exactly its C library counterpart.
 *
 * Errors follow the C library's manner: -1 (or a short count) and errno.
 * An interrupted read reports EINTR, a failed terminal read EIO; both stay
 * set until ql_input_clear. */
#ifndef QUELORA_QLINPUT_H
#define QUELORA_QLINPUT_H

#include <stddef.h>
#include <stdio.h>
#include "luaconf.h"

/* next byte (0..255), or -1 at end of input or on error (getc) */
LUA_API int (ql_input_getc)(FILE *stream);
/* gives back one byte; -1 when c is -1 or a byte is already given back (ungetc) */
LUA_API int (ql_input_ungetc)(int c, FILE *stream);
/* reads up to n bytes; returns the count stored (fread with element size 1) */
LUA_API size_t (ql_input_read)(void *buffer, size_t n, FILE *stream);
/* end-of-file flag (feof) */
LUA_API int (ql_input_eof)(FILE *stream);
/* stored error number, also put into errno when non-zero (ferror) */
LUA_API int (ql_input_error)(FILE *stream);
/* clears the end-of-file flag and the error (clearerr) */
LUA_API void (ql_input_clear)(FILE *stream);
/* 1 when stream is the standard input attached to a terminal */
LUA_API int (ql_input_is_console)(FILE *stream);
/* enters (on != 0) or leaves evaluation mode; 1 on success, 0 on failure */
LUA_API int (ql_input_evaluation)(int on);
/* ends a read blocked in evaluation mode; async-signal-safe */
LUA_API void (ql_input_interrupt)(void);
/* releases the interrupt machinery and leaves evaluation mode */
LUA_API void (ql_input_shutdown)(void);

#endif
