// The web engine's own runtime: the block allocator, handle tables, symbol
// tables of tagged values, byte ring queues, the formatting engine, a few
// string functions and the error and trace hooks. None of it is thread-safe:
// it runs on the engine thread alone once the engine has started.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// --- block allocator ---------------------------------------------------------

// bopen flags.
inline constexpr int B_USE_MALLOC = 0x1;  // fall back to malloc when the pool cannot serve
inline constexpr int B_USER_BUF = 0x2;    // the pool memory belongs to the caller

inline constexpr int B_CLASSES = 13;        // payloads of 16 << q bytes, q = 0..12
inline constexpr int B_DEFAULT_POOL = 65536;

int bopen(void* buffer, int size, int flags);
void bclose();
void* balloc(int size);
void bfree(void* p);
void bfreeSafe(void* p);
void* brealloc(void* p, int size);
char* bstrdup(const char* s);
void bstats();

// --- handle tables -----------------------------------------------------------

// A table is a variable pointing at slot 0 of a growable array of pointers;
// the capacity and the used count sit in two ints ahead of slot 0. Typed
// tables are passed as (void***) &table.
int hAlloc(void*** table);
int hFree(void*** table, int handle);
int hAllocEntry(void*** table, int* max, int size);

// --- tagged values -----------------------------------------------------------

inline constexpr int VALUE_INTEGER = 3;
inline constexpr int VALUE_STRING = 10;

struct value_t {
  union {
    long integer;  // wide enough for a function or object address
    char* string;
  } payload;
  int type;
  char valid;
  char owned;
};

value_t valueInteger(long n);
// flags 1: the value takes an owned copy of the string.
value_t valueString(const char* s, int flags);
void valueFree(value_t* v);

// --- symbol tables -----------------------------------------------------------

struct sym_t {
  sym_t* next;
  value_t name;     // always an owned copy
  value_t content;
  long arg;
};

void symSubOpen();
void symSubClose();
int symOpen(int size);
void symClose(int sd);
sym_t* symLookup(int sd, const char* name);
sym_t* symEnter(int sd, const char* name, value_t v, long arg);
int symDelete(int sd, const char* name);
// One walk at a time over any table: the cursor is process-wide.
sym_t* symFirst(int sd);
sym_t* symNext(int sd);

// --- ring queues -------------------------------------------------------------

struct ringq {
  unsigned char* start;  // buffer start
  unsigned char* readp;  // next byte to read
  unsigned char* writep; // next byte to write
  unsigned char* end;    // one past the buffer
  int buflen;
  int maxsize;           // -1: unbounded
  int increment;
};

int ringqOpen(ringq* q, int initial, int maximum);
void ringqClose(ringq* q);
int ringqLen(ringq* q);
void ringqFlush(ringq* q);
int ringqGetc(ringq* q);
int ringqPutc(ringq* q, int c);
int ringqInsertc(ringq* q, int c);
int ringqPutStr(ringq* q, const char* s);
void ringqAddNull(ringq* q);
int ringqPutBlk(ringq* q, const void* data, int n);
int ringqGetBlk(ringq* q, void* buffer, int n);
int ringqPutBlkMax(ringq* q);
int ringqGetBlkMax(ringq* q);
void ringqPutBlkAdj(ringq* q, int n);
void ringqGetBlkAdj(ringq* q, int n);

// --- formatting --------------------------------------------------------------

// The engine's own printf: flags - + space # 0, width and precision (digits
// or *), sizes h and l, conversions d i o u x X c s S p and %%. Allocating
// forms grow in steps of 64 within the maximum; what does not fit is cut.
int fmtValloc(char** result, int maximum, const char* format, va_list args);
int fmtAlloc(char** result, int maximum, const char* format, ...) __attribute__((format(printf, 3, 4)));
int fmtStatic(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Appends to an allocated text (one made by fmtAlloc, or null), growing it
// within the maximum; the total count.
int fmtRealloc(char** result, int maximum, const char* format, ...) __attribute__((format(printf, 3, 4)));

// --- strings -----------------------------------------------------------------

unsigned int hextoi(const char* s);
unsigned int gstrtoi(const char* s);
char* stritoa(int n, char* buffer, int width);
char* strlower(char* s);
char* strupper(char* s);
int strcmpci(const char* a, const char* b);
char* uniToAsc(char* out, const char* in, int n);
char* ascToUni(char* out, const char* in, int n);
char* ballocUniToAsc(const char* s, int n);
char* ballocAscToUni(const char* s, int n);
// The directory part of name into buffer ("." when there is none).
char* dirname(char* buffer, const char* name, int size);
const char* basicGetAddress();
const char* basicGetProduct();
void emfInstSet(long value);
long emfInstGet();

// --- error and trace hooks ---------------------------------------------------

inline constexpr int E_ASSERT = 1;
inline constexpr int E_LOG = 2;
inline constexpr int E_USER = 3;

using errorHandler_t = void (*)(int type, char* text);
using traceHandler_t = void (*)(int level, char* text);

void error(const char* file, int line, int type, const char* format, ...) __attribute__((format(printf, 4, 5)));
errorHandler_t errorSetHandler(errorHandler_t handler);
void trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void traceRaw(const char* text);
traceHandler_t traceSetHandler(traceHandler_t handler);
void errorOpen();
void errorClose();
