// quelorac: compiles source files into precompiled chunks, lists their
// instructions, or only checks that they compile. It carries its own static
// copy of the core and reads prototypes directly.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/lauxlib.h"
#include "api/lua.h"
#include "core/debug.h"
#include "core/mem.h"
#include "core/object.h"
#include "core/opcodes.h"
#include "core/state.h"
#include "frontend/chunk.h"

namespace {

// Default output file name, which doargs also turns into the single input when -l or -p is given
// without any input file.
const char* const kOutput = "quelorac.out";
const char* progname = "quelorac";
// A null value means the standard output; "-o -" sets it.
const char* output = kOutput;
// Counts the -l options: 1 prints headers and code, 2 or more also prints constants, locals and
// upvalues.
int listing = 0;
// Cleared by -p, and by doargs when only listing or checking was asked for.
int dumping = 1;
int stripping = 0;

[[noreturn]] void fatal(const char* message) {
  fprintf(stderr, "%s: %s\n", progname, message);
  exit(EXIT_FAILURE);
}

// Called right after the failing fopen, write or fclose, so errno still holds that failure; a null
// output is reported as "stdout".
[[noreturn]] void cannot(const char* what) {
  fprintf(stderr, "%s: não foi possível %s %s: %s\n", progname, what, output ? output : "stdout",
          strerror(errno));
  exit(EXIT_FAILURE);
}

bool stdoutClosed = false;  // the chunk went to the standard output and closed it

// The banner and the listing go through the standard output's buffer; a
// failed write may only show when it is flushed, so check before a
// successful exit.
void checkStdout() {
  // After fclose(stdout) the stream must not be flushed or queried again.
  if (stdoutClosed) return;
  if (fflush(stdout) != 0) {
    fprintf(stderr, "%s: não foi possível escrever em stdout: %s\n", progname, strerror(errno));
    exit(EXIT_FAILURE);
  }
  if (ferror(stdout)) {  // an earlier flush failed; its cause is gone
    fprintf(stderr, "%s: não foi possível escrever em stdout\n", progname);
    exit(EXIT_FAILURE);
  }
}

// A message starting with '-' is taken to be an unrecognised option and is quoted as such.
[[noreturn]] void usage(const char* message) {
  if (*message == '-') fprintf(stderr, "%s: opção desconhecida '%s'\n", progname, message);
  else fprintf(stderr, "%s: %s\n", progname, message);
  fprintf(stderr,
          "uso: %s [opções] [arquivos]\n"
          "Opções disponíveis:\n"
          "  -l       listar (use -l -l para a listagem completa)\n"
          "  -o nome  gravar no arquivo 'nome' (o padrão é \"%s\")\n"
          "  -p       apenas analisar\n"
          "  -s       retirar informações de depuração\n"
          "  -v       mostrar informações da versão\n"
          "  --       encerrar o tratamento de opções\n"
          "  -        encerrar o tratamento de opções e processar a entrada padrão\n",
          progname, kOutput);
  exit(EXIT_FAILURE);
}

// Options are read only before the first non-option argument; returns the index of the first
// input, stopping at "--" (skipped) or "-" (kept, as it names the standard input).
int doargs(int argc, char* argv[]) {
  int i;
  int version = 0;
  if (argv[0] != nullptr && *argv[0] != 0) progname = argv[0];
  for (i = 1; i < argc; i++) {
    if (*argv[i] != '-') break;
    if (strcmp(argv[i], "--") == 0) {
      ++i;
      // Counting "--" as well lets "quelorac -v --" (argc 3, version 2) satisfy version == argc -
      // 1 and exit after the banner.
      if (version) ++version;
      break;
    } else if (strcmp(argv[i], "-") == 0) {
      break;
    } else if (strcmp(argv[i], "-l") == 0) {
      ++listing;
    } else if (strcmp(argv[i], "-o") == 0) {
      // argv[argc] is a null pointer, so "-o" given last leaves output null, and the check below
      // rejects it; a name starting with '-' is rejected unless it is exactly "-".
      output = argv[++i];
      if (output == nullptr || *output == 0 || (*output == '-' && output[1] != 0))
        usage("'-o' precisa de um argumento");
      if (strcmp(argv[i], "-") == 0) output = nullptr;
    } else if (strcmp(argv[i], "-p") == 0) {
      dumping = 0;
    } else if (strcmp(argv[i], "-s") == 0) {
      stripping = 1;
    } else if (strcmp(argv[i], "-v") == 0) {
      ++version;
    } else {
      usage(argv[i]);
    }
  }
  // With no input files, listing or checking uses the default output file as input and writes
  // nothing, so "quelorac -l" lists quelorac.out.
  if (i == argc && (listing || !dumping)) {
    dumping = 0;
    // i was argc, so the last argv slot is overwritten and main sees one input; for "quelorac -l",
    // argc 2, argv[1] becomes kOutput and 1 is returned.
    argv[--i] = const_cast<char*>(kOutput);
  }
  if (version) {
    printf("%s\n", "Quelorá 3.0.0 -- Copyright (C) a equipe Quelorá -- Baseado em Lua 5.3.6");
    // Exits only when every argument was a -v (or the "--" counted above): "quelorac -v -v" exits,
    // "quelorac -v a.qlr" prints the banner and goes on compiling.
    if (version == argc - 1) {
      checkStdout();
      exit(EXIT_SUCCESS);
    }
  }
  return i;
}

// i is negative, relative to the top; the slot must hold a compiled closure, as luaL_loadfile
// leaves one.
const Prototype* toproto(lua_State* L, int i) { return clLvalue(L->top + i)->p; }

// The wrapper's reader hands out "(função() fim)();" once per input.
const char* reader(lua_State*, void* ud, size_t* size) {
  static const char kPiece[] = "(função() fim)();";
  int* remaining = static_cast<int*>(ud);
  if ((*remaining)-- > 0) {
    *size = sizeof(kPiece) - 1;
    return kPiece;
  }
  *size = 0;
  return nullptr;
}

// Several inputs are joined under one wrapper main function whose nested prototypes are replaced
// by the loaded files' main prototypes; one input is returned unchanged.
const Prototype* combine(lua_State* L, int n) {
  if (n == 1) return toproto(L, -1);
  int pieces = n;
  if (lua_load(L, reader, &pieces, "=(quelorac)", nullptr) != LUA_OK) fatal(lua_tostring(L, -1));
  Prototype* f = clLvalue(L->top - 1)->p;
  for (int i = 0; i < n; i++) {
    // The n loaded closures lie below the wrapper on the top; for n = 2, i = 0 reads top - 3
    // (first file) and i = 1 reads top - 2.
    f->p[i] = const_cast<Prototype*>(toproto(L, i - n - 1));
    // The file's first upvalue is then taken from the wrapper's own upvalues instead of from one
    // of its registers.
    if (f->p[i]->sizeupvalues > 0) f->p[i]->upvalues[0].instack = 0;
  }
  // The wrapper carries no line information: release it through the state's
  // allocator so the prototype's recorded size keeps matching its block.
  luaM_freearray(L, f->lineinfo, static_cast<size_t>(f->sizelineinfo));
  f->lineinfo = nullptr;
  f->sizelineinfo = 0;
  return f;
}

// Returns nonzero on failure; a zero-size write counts as success even though fwrite returns 0 for
// it.
int writer(lua_State*, const void* p, size_t size, void* u) {
  return (fwrite(p, size, 1, static_cast<FILE*>(u)) != 1) && (size != 0);
}

// ---- listing ------------------------------------------------------------------------

void PrintString(const StringObject* ts) {
  const char* s = getstr(ts);
  size_t n = tsslen(ts);
  putchar('"');
  for (size_t i = 0; i < n; i++) {
    int c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': printf("\\\""); break;
      case '\\': printf("\\\\"); break;
      case '\a': printf("\\a"); break;
      case '\b': printf("\\b"); break;
      case '\f': printf("\\f"); break;
      case '\n': printf("\\n"); break;
      case '\r': printf("\\r"); break;
      case '\t': printf("\\t"); break;
      case '\v': printf("\\v"); break;
      default:
        if (c >= 32 && c <= 126) putchar(c);
        else printf("\\%03d", c);
    }
  }
  putchar('"');
}

// Floats whose %.14g form has only digits and '-' get ".0" appended, so 2.0 prints as 2.0 and not
// as the integer 2, while 1e+20 stays as is.
void PrintConstant(const Prototype* f, int i) {
  const Value* o = &f->k[i];
  if (ttisnil(o)) {
    printf("nulo");
    return;
  }
  switch (ttype(o)) {
    case LUA_TBOOLEAN: printf(bvalue(o) ? "verdadeiro" : "falso"); break;
    case LUA_TNUMFLT: {
      char buff[100];
      snprintf(buff, sizeof(buff), "%.14g", fltvalue(o));
      printf("%s", buff);
      if (buff[strspn(buff, "-0123456789")] == '\0') printf(".0");
      break;
    }
    case LUA_TNUMINT: printf("%lld", static_cast<long long>(ivalue(o))); break;
    case LUA_TSHRSTR:
    case LUA_TLNGSTR: PrintString(tsvalue(o)); break;
    default: printf("? tipo=%d", ttype(o)); break;
  }
}

// "-" stands for an index past sizeupvalues or an upvalue without a name.
const char* upvalname(const Prototype* f, int x) {
  return (x < f->sizeupvalues && f->upvalues[x].name) ? getstr(f->upvalues[x].name) : "-";
}

// Constant operands are printed negative as -1 - index, so constant 0 shows as -1; program
// counters are printed 1-based.
void PrintCode(const Prototype* f) {
  const Instruction* code = f->code;
  int n = f->sizecode;
  for (int pc = 0; pc < n; pc++) {
    Instruction i = code[pc];
    OpCode o = GET_OPCODE(i);
    int a = GETARG_A(i), b = GETARG_B(i), c = GETARG_C(i);
    int ax = GETARG_Ax(i), bx = GETARG_Bx(i), sbx = GETARG_sBx(i);
    int line = getfuncline(f, pc);
    printf("\t%d\t", pc + 1);
    if (line > 0) printf("[%d]\t", line);
    else printf("[-]\t");
    printf("%-9s\t", luaP_opnames[o]);
    switch (getOpMode(o)) {
      case iABC:
        printf("%d", a);
        if (getBMode(o) != OpArgN) printf(" %d", ISK(b) ? (-1 - INDEXK(b)) : b);
        if (getCMode(o) != OpArgN) printf(" %d", ISK(c) ? (-1 - INDEXK(c)) : c);
        break;
      case iABx:
        printf("%d", a);
        if (getBMode(o) == OpArgK) printf(" %d", -1 - bx);
        if (getBMode(o) == OpArgU) printf(" %d", bx);
        break;
      case iAsBx: printf("%d %d", a, sbx); break;
      case iAx: printf("%d", -1 - ax); break;
    }
    switch (o) {
      case OP_LOADK: printf("\t; "); PrintConstant(f, bx); break;
      case OP_GETUPVAL:
      case OP_SETUPVAL: printf("\t; %s", upvalname(f, b)); break;
      case OP_GETTABUP:
        printf("\t; %s", upvalname(f, b));
        if (ISK(c)) { printf(" "); PrintConstant(f, INDEXK(c)); }
        break;
      case OP_SETTABUP:
        printf("\t; %s", upvalname(f, a));
        if (ISK(b)) { printf(" "); PrintConstant(f, INDEXK(b)); }
        if (ISK(c)) { printf(" "); PrintConstant(f, INDEXK(c)); }
        break;
      case OP_GETTABLE:
      case OP_SELF:
        if (ISK(c)) { printf("\t; "); PrintConstant(f, INDEXK(c)); }
        break;
      case OP_SETTABLE: case OP_ADD: case OP_SUB: case OP_MUL: case OP_MOD: case OP_POW:
      case OP_DIV: case OP_IDIV: case OP_BAND: case OP_BOR: case OP_BXOR: case OP_SHL:
      case OP_SHR: case OP_EQ: case OP_LT: case OP_LE:
        if (ISK(b) || ISK(c)) {
          printf("\t; ");
          if (ISK(b)) PrintConstant(f, INDEXK(b)); else printf("-");
          printf(" ");
          if (ISK(c)) PrintConstant(f, INDEXK(c)); else printf("-");
        }
        break;
      case OP_JMP: case OP_FORLOOP: case OP_FORPREP: case OP_TFORLOOP:
        // The destination is pc + 1 + sbx counted from 0, plus 1 for display; pc 4 with sbx -3
        // targets index 2, printed as 3.
        printf("\t; para %d", sbx + pc + 2);
        break;
      // Prints the nested prototype's address, the same one shown in that function's header.
      case OP_CLOSURE: printf("\t; %p", static_cast<const void*>(f->p[bx])); break;
      case OP_SETLIST:
        // With c equal to 0 the count sits in the next code word, which is consumed here and not
        // listed as an instruction.
        if (c == 0) printf("\t; %d", static_cast<int>(code[++pc]));
        else printf("\t; %d", c);
        break;
      case OP_EXTRAARG: printf("\t; "); PrintConstant(f, ax); break;
      default: break;
    }
    printf("\n");
  }
}

// Source names starting with '@' or '=' lose that character; one starting like a binary chunk
// signature or with anything else is shown as a pasted chunk; linedefined 0 marks the main
// function.
void PrintHeader(const Prototype* f) {
  const char* s = f->source ? getstr(f->source) : "=?";
  if (*s == '@' || *s == '=') s++;
  else if (*s == LUA_SIGNATURE[0]) s = "(colar binário)";
  else s = "(colar)";
  printf("\n%s <%s:%d,%d> (instruções: %d; endereço: %p)\n", f->linedefined == 0 ? "principal" : "função",
         s, f->linedefined, f->lastlinedefined, f->sizecode, static_cast<const void*>(f));
  printf("parâmetros: %d%s; espaços: %d; valores externos: %d; ", static_cast<int>(f->numparams),
         f->is_vararg ? "+" : "", f->maxstacksize, f->sizeupvalues);
  printf("locais: %d; constantes: %d; funções: %d\n", f->sizelocvars, f->sizek, f->sizep);
}

// Constants are numbered from 1, locals and upvalues from 0; local ranges are shown 1-based to
// match the code listing.
void PrintDebug(const Prototype* f) {
  printf("constantes (%d) para %p:\n", f->sizek, static_cast<const void*>(f));
  for (int i = 0; i < f->sizek; i++) {
    printf("\t%d\t", i + 1);
    PrintConstant(f, i);
    printf("\n");
  }
  printf("locais (%d) para %p:\n", f->sizelocvars, static_cast<const void*>(f));
  for (int i = 0; i < f->sizelocvars; i++)
    printf("\t%d\t%s\t%d\t%d\n", i, getstr(f->locvars[i].varname), f->locvars[i].startpc + 1,
           f->locvars[i].endpc + 1);
  printf("valores externos (%d) para %p:\n", f->sizeupvalues, static_cast<const void*>(f));
  for (int i = 0; i < f->sizeupvalues; i++)
    printf("\t%d\t%s\t%d\t%d\n", i, upvalname(f, i), f->upvalues[i].instack, f->upvalues[i].idx);
}

// Depth-first: each function is printed before its nested functions, in the order of f->p.
void PrintFunction(const Prototype* f, int full) {
  PrintHeader(f);
  PrintCode(f);
  if (full) PrintDebug(f);
  for (int i = 0; i < f->sizep; i++) PrintFunction(f->p[i], full);
}

// Runs under lua_pcall from main; loads every input in order, one closure per file, with stack
// room reserved for argc of them; "-" becomes a null file name for luaL_loadfile.
int pmain(lua_State* L) {
  int argc = static_cast<int>(lua_tointeger(L, 1));
  char** argv = static_cast<char**>(lua_touserdata(L, 2));
  if (!lua_checkstack(L, argc)) fatal("arquivos de entrada demais");
  for (int i = 0; i < argc; i++) {
    const char* filename = (strcmp(argv[i], "-") == 0) ? nullptr : argv[i];
    if (luaL_loadfile(L, filename) != LUA_OK) fatal(lua_tostring(L, -1));
  }
  const Prototype* f = combine(L, argc);
  if (listing) PrintFunction(f, listing > 1);
  if (dumping) {
    FILE* D = (output == nullptr) ? stdout : fopen(output, "wb");
    if (D == nullptr) cannot("abrir");
    const int status = luaU_dump(L, f, writer, D, stripping);
    // ferror also catches write failures that the writer's return value did not report.
    if (status != 0 || ferror(D)) cannot("escrever em");
    // Set before fclose so that checkStdout leaves the closed stream alone.
    if (D == stdout) stdoutClosed = true;
    if (fclose(D)) cannot("fechar");
  }
  return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  int i = doargs(argc, argv);
  argc -= i;
  // argv now starts at the first input file.
  argv += i;
  if (argc <= 0) usage("nenhum arquivo de entrada fornecido");
  lua_State* L = luaL_newstate();
  if (L == nullptr) fatal("não foi possível criar o estado: memória insuficiente");
  lua_pushcfunction(L, pmain);
  lua_pushinteger(L, argc);
  lua_pushlightuserdata(L, argv);
  // Errors raised inside the core while loading or dumping come back here as a message on the
  // stack.
  if (lua_pcall(L, 2, 0, 0) != LUA_OK) fatal(lua_tostring(L, -1));
  lua_close(L);
  // Buffered listing or banner output may fail only when flushed, so this check comes before
  // reporting success.
  checkStdout();
  return EXIT_SUCCESS;
}
