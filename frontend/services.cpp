// Source-analysis services: a syntax diagnosis through lua_loaddiagnostic and
// a lexeme list made by running the lexer alone, without the parser.
//
// Every position is a 0-based byte offset into the source with an exclusive
// end, the convention of the lexer's token spans, so that a tool can cut the
// text of any item straight out of the source it sent.
#include "frontend/services.h"

#include "api/lauxlib.h"
#include "core/do.h"
#include "core/state.h"
#include "core/zio.h"
#include "frontend/lexer.h"
#include "frontend/unicode.h"

namespace {

// Work record of one depure.lexemas call. It lives on the native stack of the
// call and reaches the protected worker as a light userdata, so the token
// buffer and the counters survive an error raised inside the worker.
struct LexJob {
  const char* source;
  size_t length;
  size_t left;  // bytes the reader has still to hand out
  Mbuffer buff;
  DiagnosticRecord diag;
  lua_Integer limit;
  lua_Integer count;  // lexemes and interpolations produced so far
  int exceeded;       // 1 when the error is the item limit
};

// Hands the whole source to the input stream in one block, then nothing.
const char* readjob(lua_State*, void* ud, size_t* size) {
  LexJob* job = static_cast<LexJob*>(ud);
  if (job->left == 0) {
    *size = 0;
    return nullptr;
  }
  *size = job->left;
  job->left = 0;
  return job->source;
}

struct WholeText {
  const char* text;
  size_t left;
};

const char* readwhole(lua_State*, void* ud, size_t* size) {
  WholeText* w = static_cast<WholeText*>(ud);
  *size = w->left;
  w->left = 0;
  return *size ? w->text : nullptr;
}

// Pushes an existing string object without copying or re-hashing it. The
// worker reserves its stack slots once, up front.
inline void pushstringobject(lua_State* L, StringObject* ts) {
  setsvalue2s(L, L->top, ts);
  L->top++;
}

inline void setintfield(lua_State* L, const char* k, lua_Integer v) {
  lua_pushinteger(L, v);
  lua_setfield(L, -2, k);
}

// Field names and kind texts of the records. The worker pushes them once and
// sets every field with a raw store of the pushed key: a large source makes
// hundreds of thousands of records, and looking each name up again as a C
// string would cost as much as the lexing itself.
enum Name {
  N_TIPO, N_INICIO, N_FIM, N_TEXTO, N_VALOR, N_OCTETOS, N_INTERPOLACOES, N_INCOMPLETO,
  N_EXPRESSAO, N_NOME, N_PALAVRA, N_NUMERO, N_COLAR, N_GABARITO, N_SIMBOLO, N_COUNT
};

const char* const names[N_COUNT] = {
    "tipo", "início", "fim", "texto", "valor", "octetosIdentificador", "interpolações",
    "gabaritoIncompleto", "expressão", "nome", "palavra", "número", "colar", "gabarito", "símbolo"};

struct Names {
  int base;  // stack index of names[0]
  int at(Name n) const { return base + n; }
};

// Record fields: the record is on the stack top.
inline void setint(lua_State* L, const Names& k, Name key, lua_Integer v) {
  lua_pushvalue(L, k.at(key));
  lua_pushinteger(L, v);
  lua_rawset(L, -3);
}

inline void setname(lua_State* L, const Names& k, Name key, Name value) {
  lua_pushvalue(L, k.at(key));
  lua_pushvalue(L, k.at(value));
  lua_rawset(L, -3);
}

inline void setbool(lua_State* L, const Names& k, Name key, bool v) {
  lua_pushvalue(L, k.at(key));
  lua_pushboolean(L, v);
  lua_rawset(L, -3);
}

// Counts one more item (lexeme or interpolation) against the job's limit.
void countitem(LexState* ls, LexJob* job, const char* msg) {
  if (job->count + 1 > job->limit) {
    job->exceeded = 1;
    luaX_syntaxerror(ls, msg);
  }
  job->count++;
}

// Finds the interpolations of a template literal whose text t[0..n) includes
// the backticks; `base` is the literal's offset in the source. Leaves the list
// of interpolation records on the stack and returns whether an interpolation
// brace is still open at the end of the literal.
//
// The scan reads the raw text: a backslash hides the byte after it, so an
// escaped marker opens nothing. Braces nest by plain counting (those inside a
// quoted string count too), which is exactly how far the text alone can tell.
bool scantemplate(lua_State* L, const Names& k, LexState* ls, LexJob* job, const char* text,
                  size_t n, uint64_t base) {
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  lua_createlist(L, 0);
  lua_Integer count = 0;
  auto record = [&](size_t from, size_t to, bool expression) {
    countitem(ls, job, "limite de lexemas/interpolacoes excedido");
    lua_createtable(L, 0, 3);
    setint(L, k, N_INICIO, static_cast<lua_Integer>(base + from));
    setint(L, k, N_FIM, static_cast<lua_Integer>(base + to));
    setbool(L, k, N_EXPRESSAO, expression);
    lua_rawseti(L, -2, ++count);
  };
  if (n <= 2) return false;
  const size_t close = n - 1;  // the closing backtick
  size_t i = 1;
  while (i + 1 < n) {
    size_t p;
    if (t[i] == '\\') {
      i += 2;
      continue;
    }
    if (t[i] == 0xC2 && t[i + 1] == 0xAE) {  // ®
      p = i + 2;
    } else if (t[i] == 0xE2 && i + 2 < n && t[i + 1] == 0x93 && t[i + 2] == 0x87) {  // Ⓡ
      p = i + 3;
    } else {
      i++;
      continue;
    }
    if (p < close && t[p] == '{') {
      size_t q = p + 1;
      if (q >= close) return true;
      size_t depth = 1;
      size_t j = q;
      for (; j < close; j++) {
        if (t[j] == '{') {
          depth++;
        } else if (t[j] == '}' && --depth == 0) {
          break;
        }
      }
      if (j >= close) return true;
      record(q, j, true);
      i = j + 1;
    } else {
      size_t m = p < close ? luaU_identifier(text + p, close - p) : 0;
      if (m == 0) {
        i = p;
        continue;
      }
      record(p, p + m, false);
      i = p + m;
    }
  }
  return false;
}

Name kindof(int token) {
  switch (token) {
    case TK_NAME: return N_NOME;
    case TK_STRING: return N_COLAR;
    case TK_INT:
    case TK_FLT: return N_NUMERO;
    default: return token >= FIRST_RESERVED && token <= LAST_RESERVED ? N_PALAVRA : N_SIMBOLO;
  }
}

// The protected half of depure.lexemas: arguments source, chunk name, result
// list and the job record. Appends one record per lexeme to the list.
int lexworker(lua_State* L) {
  LexJob* job = static_cast<LexJob*>(lua_touserdata(L, 4));
  StringObject* chunkname = tsvalue(L->ci->func + 2);
  // Room for the names, a record under construction and what the lexer
  // pushes itself (the string it anchors, an error message being formatted).
  luaL_checkstack(L, N_COUNT + 16, nullptr);
  Names k{lua_gettop(L) + 1};
  for (const char* name : names) lua_pushstring(L, name);
  lua_createtable(L, 0, 0);  // anchor table of the lexer's strings
  ZIO z;
  luaZ_init(L, &z, readjob, job);
  z.diag = &job->diag;
  LexState ls;
  ls.buff = &job->buff;
  ls.h = hvalue(L->top - 1);
  ls.dyd = nullptr;
  // No first-line or precompiled-chunk check: '#' or ESC is a token like any other.
  luaX_setinput(L, &ls, &z, chunkname, zgetc(&z));
  lua_Integer nrecords = 0;
  for (;;) {
    luaX_next(&ls);
    const int token = ls.t.token;
    if (token == TK_EOS) return 0;
    countitem(&ls, job, "limite de lexemas excedido");
    const uint64_t start = ls.t.start;
    const uint64_t end = ls.t.end;
    Name kind;
    StringObject* value = nullptr;
    bool templ = false;
    if (token == TK_NAME && ls.tplpending) {
      // A template literal comes as the name __gabarito and then its contents,
      // both with the literal's span: the pair makes one record.
      luaX_next(&ls);
      templ = true;
      kind = N_GABARITO;
      value = ls.t.seminfo.ts;
    } else {
      kind = kindof(token);
      if (token == TK_NAME || token == TK_STRING) value = ls.t.seminfo.ts;
    }
    const char* text = job->source + start;
    const size_t textlen = static_cast<size_t>(end - start);
    // Exactly as many nodes as fields: most lexemes (words, symbols, numbers)
    // have four, and a source makes hundreds of thousands of records.
    const bool hasoctets = token == TK_NAME && !templ;
    lua_createtable(L, 0, 4 + (templ ? 2 : 0) + (value != nullptr ? 1 : 0) + (hasoctets ? 1 : 0));
    setname(L, k, N_TIPO, kind);
    setint(L, k, N_INICIO, static_cast<lua_Integer>(start));
    setint(L, k, N_FIM, static_cast<lua_Integer>(end));
    lua_pushvalue(L, k.at(N_TEXTO));
    lua_pushlstring(L, text, textlen);
    lua_rawset(L, -3);
    if (templ) {
      lua_pushvalue(L, k.at(N_INTERPOLACOES));
      bool incomplete = scantemplate(L, k, &ls, job, text, textlen, start);
      lua_rawset(L, -3);
      setbool(L, k, N_INCOMPLETO, incomplete);
    }
    if (value != nullptr) {
      lua_pushvalue(L, k.at(N_VALOR));
      pushstringobject(L, value);
      lua_rawset(L, -3);
    }
    if (hasoctets) {
      setint(L, k, N_OCTETOS, static_cast<lua_Integer>(luaU_identifier(getstr(value), tsslen(value))));
    }
    lua_rawseti(L, 3, ++nrecords);
  }
}

void newerrorrecord(lua_State* L, int message, const char* code) {
  lua_createtable(L, 0, 4);
  lua_pushvalue(L, message);
  lua_setfield(L, -2, "mensagem");
  lua_pushstring(L, code);
  lua_setfield(L, -2, "código");
}

}  // namespace

int luaX_analise(lua_State* L) {
  luaL_checktype(L, 1, LUA_TSTRING);
  size_t len;
  const char* src = lua_tolstring(L, 1, &len);
  const char* name = luaL_optstring(L, 2, "=(análise)");
  WholeText in{src, len};
  DiagnosticRecord diag;
  int status = lua_loaddiagnostic(L, readwhole, &in, name, "t", &diag);
  if (status == LUA_OK) {
    lua_pop(L, 1);  // the compiled chunk is not wanted
    lua_pushboolean(L, 1);
    return 1;
  }
  if (status != LUA_ERRSYNTAX) return lua_error(L);
  int message = lua_gettop(L);
  lua_pushboolean(L, 0);
  newerrorrecord(L, message, "sintaxe");
  if (diag.has_position) {
    setintfield(L, "início", static_cast<lua_Integer>(diag.start));
    setintfield(L, "fim", static_cast<lua_Integer>(diag.end));
  }
  return 2;
}

int luaX_lexemas(lua_State* L) {
  luaL_checktype(L, 1, LUA_TSTRING);
  size_t len;
  const char* src = lua_tolstring(L, 1, &len);
  luaL_argcheck(L, len <= LEXEMAS_MAXSOURCE, 1, "fonte excede 16 MiB");
  lua_Integer limit = LEXEMAS_DEFLIMIT;
  if (!lua_isnoneornil(L, 3)) {
    int isint = 0;
    limit = lua_tointegerx(L, 3, &isint);
    luaL_argcheck(L, isint && 1 <= limit && limit <= LEXEMAS_MAXLIMIT, 3,
                  "limite deve estar entre 1 e 1000000");
  }
  const char* name = luaL_optstring(L, 2, "=(lexemas)");
  lua_settop(L, 2);
  lua_pushstring(L, name);  // the name as a string, also when it was a number or absent
  lua_replace(L, 2);
  lua_createlist(L, 0);  // 3: the result

  LexJob job{};
  job.source = src;
  job.length = len;
  job.left = len;
  job.limit = limit;
  luaZ_initbuffer(L, &job.buff);
  lua_pushcfunction(L, lexworker);
  lua_pushvalue(L, 1);
  lua_pushvalue(L, 2);
  lua_pushvalue(L, 3);
  lua_pushlightuserdata(L, &job);
  int status = lua_pcall(L, 4, 0, 0);
  luaZ_freebuffer(L, &job.buff);
  if (status == LUA_OK) return 1;  // the list
  if (status != LUA_ERRSYNTAX) return lua_error(L);
  int message = lua_gettop(L);
  lua_pushvalue(L, 3);
  newerrorrecord(L, message, job.exceeded ? "limite-lexemas" : "lexico");
  setintfield(L, "início", static_cast<lua_Integer>(job.diag.start));
  setintfield(L, "fim", static_cast<lua_Integer>(job.diag.end));
  return 2;
}
