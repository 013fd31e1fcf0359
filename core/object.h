// Value representation, object layouts and the object-level helpers.
//
// A Value is an 8-byte payload followed by a 32-bit tag: basic type in bits 0-3,
// variant in bits 4-5, bit 6 set for collectable objects. Nil has two variants:
// absent (tag 0), the nil of registers, stacks and empty table slots, and present
// nil (tag 16), a nil stored in a table slot that keeps its key present.
#pragma once

#include <cstdarg>
#include <cstring>

#include "core/limits.h"

// ---- tags ---------------------------------------------------------------

constexpr int LUA_TPROTO = LUA_NUMTAGS;        // 9: prototypes, never a language value
constexpr int LUA_TDEADKEY = LUA_NUMTAGS + 1;  // 10: hash key whose object was collected
constexpr int LUA_TOTALTAGS = LUA_TPROTO + 2;

constexpr int makevariant(int t, int v) { return t | (v << 4); }

constexpr int LUA_TNILABSENT = makevariant(LUA_TNIL, 0);   // 0
constexpr int LUA_TNILPRESENT = makevariant(LUA_TNIL, 1);  // 16
constexpr int LUA_TNUMFLT = makevariant(LUA_TNUMBER, 0);   // 3
constexpr int LUA_TNUMINT = makevariant(LUA_TNUMBER, 1);   // 19
constexpr int LUA_TSHRSTR = makevariant(LUA_TSTRING, 0);   // 4
constexpr int LUA_TLNGSTR = makevariant(LUA_TSTRING, 1);   // 20
constexpr int LUA_TLCL = makevariant(LUA_TFUNCTION, 0);    // 6: compiled closure
constexpr int LUA_TLCF = makevariant(LUA_TFUNCTION, 1);    // 22: light native function
constexpr int LUA_TCCL = makevariant(LUA_TFUNCTION, 2);    // 38: native closure

constexpr int BIT_ISCOLLECTABLE = 1 << 6;
constexpr int ctb(int t) { return t | BIT_ISCOLLECTABLE; }

// ---- objects ---------------------------------------------------------------

struct Table;
struct lua_State;
struct GlobalState;
struct UpValue;
struct LClosure;

// Header of every collected object. The defaulted constructor keeps the type
// out of the "plain old data" layout class, so the compiler packs the derived
// objects' first small fields into the header's tail padding.
struct Collectable {
  Collectable* next;  // all-objects / fixed / finalizable list link
  lu_byte tt;         // tag without the collectable bit
  lu_byte marked;     // collector colour bits
  Collectable() = default;
};

union ValuePayload {
  Collectable* gc;
  void* p;
  int b;
  lua_CFunction f;
  lua_Integer i;
  lua_Number n;
};

struct Value {
  ValuePayload value_;
  int tt_;
};
static_assert(sizeof(Value) == 16);

using StkId = Value*;  // a stack slot

struct StringObject : Collectable {
  lu_byte extra;   // short: reserved-word number; long: hash computed
  lu_byte shrlen;  // length of a short string
  unsigned int hash;
  union {
    size_t lnglen;       // long string length
    StringObject* hnext; // next in the interning bucket
  } u;
};

inline char* getstr(StringObject* ts) { return reinterpret_cast<char*>(ts) + sizeof(StringObject); }
inline const char* getstr(const StringObject* ts) {
  return reinterpret_cast<const char*>(ts) + sizeof(StringObject);
}
inline size_t tsslen(const StringObject* s) {
  return s->tt == LUA_TSHRSTR ? s->shrlen : s->u.lnglen;
}
inline size_t sizelstring(size_t l) { return sizeof(StringObject) + (l + 1) * sizeof(char); }

struct Userdata : Collectable {
  lu_byte ttuv_;  // tag of the user value
  Table* metatable;
  size_t len;
  ValuePayload user_;
};
// The raw block follows the header, maximally aligned.
constexpr size_t udatamemoffset = (sizeof(Userdata) + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);
inline char* getudatamem(Userdata* u) { return reinterpret_cast<char*>(u) + udatamemoffset; }
inline size_t sizeudata(size_t l) { return udatamemoffset + l; }

struct UpvalueDesc {
  StringObject* name;  // null when stripped
  lu_byte instack;     // captures a register of the enclosing function
  lu_byte idx;
};

struct LocalVarInfo {
  StringObject* varname;
  int startpc;  // first instruction where the variable is active
  int endpc;    // first instruction where it is dead
};

struct Prototype : Collectable {
  lu_byte numparams;
  lu_byte is_vararg;
  lu_byte maxstacksize;
  int sizeupvalues;
  int sizek;
  int sizecode;
  int sizelineinfo;
  int sizep;
  int sizelocvars;
  int linedefined;
  int lastlinedefined;
  Value* k;
  Instruction* code;
  Prototype** p;
  int* lineinfo;
  LocalVarInfo* locvars;
  UpvalueDesc* upvalues;
  LClosure* cache;
  StringObject* source;
  Collectable* gclist;
};

struct LClosure : Collectable {
  lu_byte nupvalues;
  Collectable* gclist;
  Prototype* p;
  UpValue* upvals[];
};

struct CClosure : Collectable {
  lu_byte nupvalues;
  Collectable* gclist;
  lua_CFunction f;
  Value upvalue[];
};

inline size_t sizeLclosure(int n) { return sizeof(LClosure) + sizeof(UpValue*) * static_cast<size_t>(n); }
inline size_t sizeCclosure(int n) { return sizeof(CClosure) + sizeof(Value) * static_cast<size_t>(n); }

// Upvalue cell: open (points into a stack) or closed (holds its value).
// Not a collectable object: closures reference-count it.
struct UpValue {
  Value* v;
  lu_mem refcount;
  union {
    struct {
      UpValue* next;
      int touched;
    } open;
    Value value;
  } u;
};
inline bool upisopen(const UpValue* up) { return up->v != &up->u.value; }

struct NodeKey {
  ValuePayload value_;
  int tt_;
  int next;  // offset to the next node of the chain, 0 at its end
};

struct TableNode {
  Value i_val;
  NodeKey i_key;
};

// A table made with a small array size (a constructor's item count) keeps
// that array in the same block, right after the header: one allocation, one
// free and one cache line fewer per small list. `inlinesize` slots are there;
// `array` points at them until the array part outgrows them.
struct Table : Collectable {
  unsigned int listlen;  // length of a list, 0 otherwise
  lu_byte islist;        // 1 for a list
  lu_byte flags;         // metamethod-absence bits (events 0-5)
  lu_byte lsizenode;     // log2 of the node count
  lu_byte inlinesize;    // array slots inside the table's own block
  unsigned int sizearray;
  Value* array;
  TableNode* node;
  TableNode* lastfree;  // null while node is the shared empty node
  Table* metatable;
  Collectable* gclist;
};

static_assert(sizeof(Table) % alignof(Value) == 0);
inline Value* inlinearray(Table* t) { return reinterpret_cast<Value*>(t + 1); }
inline bool arrayisinline(Table* t) { return t->array == inlinearray(t) && t->inlinesize != 0; }
inline size_t sizetable(const Table* t) { return sizeof(Table) + sizeof(Value) * t->inlinesize; }

// ---- tag tests ----------------------------------------------------------------

inline int rawtt(const Value* o) { return o->tt_; }
inline int novariant(int t) { return t & 0x0F; }
inline int ttnov(const Value* o) { return novariant(o->tt_); }          // basic type
inline int ttype(const Value* o) { return o->tt_ & 0x3F; }             // type with variant
inline bool checktag(const Value* o, int t) { return o->tt_ == t; }
inline bool checktype(const Value* o, int t) { return ttnov(o) == t; }
inline bool iscollectable(const Value* o) { return (o->tt_ & BIT_ISCOLLECTABLE) != 0; }

inline bool ttisnil(const Value* o) { return checktype(o, LUA_TNIL); }      // either variant
inline bool ttisabsent(const Value* o) { return o->tt_ == LUA_TNILABSENT; } // empty slot
inline bool ttispresentnil(const Value* o) { return o->tt_ == LUA_TNILPRESENT; }
inline bool ttisnumber(const Value* o) { return checktype(o, LUA_TNUMBER); }
inline bool ttisfloat(const Value* o) { return checktag(o, LUA_TNUMFLT); }
inline bool ttisinteger(const Value* o) { return checktag(o, LUA_TNUMINT); }
inline bool ttisstring(const Value* o) { return checktype(o, LUA_TSTRING); }
inline bool ttisshrstring(const Value* o) { return checktag(o, ctb(LUA_TSHRSTR)); }
inline bool ttislngstring(const Value* o) { return checktag(o, ctb(LUA_TLNGSTR)); }
inline bool ttistable(const Value* o) { return checktag(o, ctb(LUA_TTABLE)); }
inline bool ttisfunction(const Value* o) { return checktype(o, LUA_TFUNCTION); }
inline bool ttisclosure(const Value* o) { return (o->tt_ & 0x1F) == LUA_TFUNCTION; }
inline bool ttisCclosure(const Value* o) { return checktag(o, ctb(LUA_TCCL)); }
inline bool ttisLclosure(const Value* o) { return checktag(o, ctb(LUA_TLCL)); }
inline bool ttislcf(const Value* o) { return checktag(o, LUA_TLCF); }
inline bool ttisfulluserdata(const Value* o) { return checktag(o, ctb(LUA_TUSERDATA)); }
inline bool ttislightuserdata(const Value* o) { return checktag(o, LUA_TLIGHTUSERDATA); }
inline bool ttisthread(const Value* o) { return checktag(o, ctb(LUA_TTHREAD)); }
inline bool ttisboolean(const Value* o) { return checktag(o, LUA_TBOOLEAN); }
inline bool ttisdeadkey(const Value* o) { return checktag(o, LUA_TDEADKEY); }

// ---- payload access --------------------------------------------------------------

inline lua_Integer ivalue(const Value* o) { return o->value_.i; }
inline lua_Number fltvalue(const Value* o) { return o->value_.n; }
inline lua_Number nvalue(const Value* o) {
  return ttisinteger(o) ? static_cast<lua_Number>(o->value_.i) : o->value_.n;
}
inline Collectable* gcvalue(const Value* o) { return o->value_.gc; }
inline void* pvalue(const Value* o) { return o->value_.p; }
inline StringObject* tsvalue(const Value* o) { return static_cast<StringObject*>(o->value_.gc); }
inline Userdata* uvalue(const Value* o) { return static_cast<Userdata*>(o->value_.gc); }
inline LClosure* clLvalue(const Value* o) { return static_cast<LClosure*>(o->value_.gc); }
inline CClosure* clCvalue(const Value* o) { return static_cast<CClosure*>(o->value_.gc); }
inline lua_CFunction fvalue(const Value* o) { return o->value_.f; }
inline Table* hvalue(const Value* o) { return static_cast<Table*>(o->value_.gc); }
inline int bvalue(const Value* o) { return o->value_.b; }
inline lua_State* thvalue(const Value* o);  // defined in core/state.h
inline const char* svalue(const Value* o) { return getstr(tsvalue(o)); }
inline size_t vslen(const Value* o) { return tsslen(tsvalue(o)); }

// false when nil (either variant) or the boolean false
inline bool l_isfalse(const Value* o) {
  return ttisnil(o) || (ttisboolean(o) && bvalue(o) == 0);
}

// ---- setters ---------------------------------------------------------------------

inline void settt_(Value* o, int t) { o->tt_ = t; }
inline void setnilvalue(Value* o) { o->tt_ = LUA_TNILABSENT; }
inline void setpresentnil(Value* o) { o->tt_ = LUA_TNILPRESENT; }
inline void setfltvalue(Value* o, lua_Number x) { o->value_.n = x; o->tt_ = LUA_TNUMFLT; }
inline void chgfltvalue(Value* o, lua_Number x) { o->value_.n = x; }
inline void setivalue(Value* o, lua_Integer x) { o->value_.i = x; o->tt_ = LUA_TNUMINT; }
inline void chgivalue(Value* o, lua_Integer x) { o->value_.i = x; }
inline void setfvalue(Value* o, lua_CFunction f) { o->value_.f = f; o->tt_ = LUA_TLCF; }
inline void setpvalue(Value* o, void* p) { o->value_.p = p; o->tt_ = LUA_TLIGHTUSERDATA; }
inline void setbvalue(Value* o, int b) { o->value_.b = b; o->tt_ = LUA_TBOOLEAN; }
inline void setgcovalue(Value* o, Collectable* x) { o->value_.gc = x; o->tt_ = ctb(x->tt); }
inline void setsvalue(lua_State*, Value* o, StringObject* s) { o->value_.gc = s; o->tt_ = ctb(s->tt); }
inline void setuvalue(lua_State*, Value* o, Userdata* u) { o->value_.gc = u; o->tt_ = ctb(LUA_TUSERDATA); }
inline void setthvalue(lua_State*, Value* o, lua_State* th);  // defined in core/state.h
inline void setclLvalue(lua_State*, Value* o, LClosure* cl) { o->value_.gc = cl; o->tt_ = ctb(LUA_TLCL); }
inline void setclCvalue(lua_State*, Value* o, CClosure* cl) { o->value_.gc = cl; o->tt_ = ctb(LUA_TCCL); }
inline void sethvalue(lua_State*, Value* o, Table* t) { o->value_.gc = t; o->tt_ = ctb(LUA_TTABLE); }
inline void setdeadvalue(Value* o) { o->tt_ = LUA_TDEADKEY; }

// Plain copy of both words. Copies into table slots must go through the table
// code, which turns a stored nil into a present nil.
inline void setobj(lua_State*, Value* dst, const Value* src) { *dst = *src; }
inline void setobj2s(lua_State* L, Value* dst, const Value* src) { setobj(L, dst, src); }
inline void setobjs2s(lua_State* L, Value* dst, const Value* src) { setobj(L, dst, src); }
inline void setsvalue2s(lua_State* L, Value* o, StringObject* s) { setsvalue(L, o, s); }
inline void sethvalue2s(lua_State* L, Value* o, Table* t) { sethvalue(L, o, t); }
// Copy into a table slot: a nil becomes a present nil so the key stays present.
inline void setobj2t(lua_State*, Value* dst, const Value* src) {
  *dst = *src;
  if (dst->tt_ == LUA_TNILABSENT) dst->tt_ = LUA_TNILPRESENT;
}

// Raw pointer of any object, for the pointer-hashed keys and lua_topointer.
template <class T>
inline Collectable* obj2gco(T* o) { return static_cast<Collectable*>(o); }
inline StringObject* gco2ts(Collectable* o) { return static_cast<StringObject*>(o); }
inline Userdata* gco2u(Collectable* o) { return static_cast<Userdata*>(o); }
inline LClosure* gco2lcl(Collectable* o) { return static_cast<LClosure*>(o); }
inline CClosure* gco2ccl(Collectable* o) { return static_cast<CClosure*>(o); }
inline Table* gco2t(Collectable* o) { return static_cast<Table*>(o); }
inline Prototype* gco2p(Collectable* o) { return static_cast<Prototype*>(o); }
lua_State* gco2th(Collectable* o);  // core/state.cpp

// user value of a full userdata
inline void setuservalue(lua_State*, Userdata* u, const Value* o) { u->user_ = o->value_; u->ttuv_ = static_cast<lu_byte>(o->tt_); }
inline void getuservalue(lua_State*, const Userdata* u, Value* o) { o->value_ = u->user_; o->tt_ = u->ttuv_; }

// ---- exported constants ---------------------------------------------------------------

// The absent value: returned by every failed table lookup and by the API for
// invalid indices; callers compare its address.
LUA_API const Value luaO_nilobject_;
#define luaO_nilobject (&luaO_nilobject_)

// 11 type names, indexed by basic type + 1 (index 0 is LUA_TNONE).
LUA_API const char* const luaT_typenames_[LUA_TOTALTAGS];
inline const char* ttypename(int t) { return luaT_typenames_[t + 1]; }

// Character classes of the C locale, indexed by character + 1.
LUA_API const lu_byte luai_ctype_[UCHAR_MAX + 2];
constexpr int ALPHABIT = 0, DIGITBIT = 1, PRINTBIT = 2, SPACEBIT = 3, XDIGITBIT = 4;
inline bool lisalpha(int c) { return (luai_ctype_[c + 1] & (1 << ALPHABIT)) != 0; }
inline bool lisdigit(int c) { return (luai_ctype_[c + 1] & (1 << DIGITBIT)) != 0; }
inline bool lisspace(int c) { return (luai_ctype_[c + 1] & (1 << SPACEBIT)) != 0; }
inline bool lisprint(int c) { return (luai_ctype_[c + 1] & (1 << PRINTBIT)) != 0; }
inline bool lisxdigit(int c) { return (luai_ctype_[c + 1] & (1 << XDIGITBIT)) != 0; }
inline bool lislalnum(int c) { return (luai_ctype_[c + 1] & ((1 << ALPHABIT) | (1 << DIGITBIT))) != 0; }

// ---- object helpers (core/object.cpp) ------------------------------------------------

constexpr int UTF8BUFFSZ = 8;
constexpr int MAXNUMBER2STR = 50;  // room for the text of any number

int luaO_int2fb(unsigned int x);
int luaO_fb2int(int x);
int luaO_utf8esc(char* buff, unsigned long x);
int luaO_ceillog2(unsigned int x);
void luaO_arith(lua_State* L, int op, const Value* p1, const Value* p2, Value* res);
size_t luaO_str2num(const char* s, Value* o);
int luaO_hexavalue(int c);
void luaO_tostring(lua_State* L, StkId obj);
// Writes the text of a number into buff (at least MAXNUMBER2STR bytes); returns its length.
int luaO_tostringbuff(const Value* obj, char* buff);
// Writes the text of integer x (as "%lld" prints it) so that it ends just
// before `end`, and returns where it starts: at most 20 bytes below `end`.
char* luaO_integertext(lua_Integer x, char* end);
const char* luaO_pushvfstring(lua_State* L, const char* fmt, va_list argp);
const char* luaO_pushfstring(lua_State* L, const char* fmt, ...);
void luaO_chunkid(char* out, const char* source, size_t bufflen);

// Integer arithmetic with the language's rules (raise on division by zero).
lua_Integer luaV_div(lua_State* L, lua_Integer m, lua_Integer n);
lua_Integer luaV_mod(lua_State* L, lua_Integer m, lua_Integer n);
lua_Integer luaV_shiftl(lua_Integer x, lua_Integer y);
