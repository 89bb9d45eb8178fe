// Tagged values and hashed symbol tables. Every table is a slot of one
// process-wide handle table; a table's buckets hold chains of entries, new
// names appended at the end of their chain.
#include "zlb/webserver/ws/runtime.h"

#include <cstring>

namespace {

// Keeps named values in chained hash tables that callers reach through integer handles. symOpen
// claims a slot of the handle table, and symLookup, symEnter and symDelete turn the handle into a
// table through table_of and hash the name to pick one chain. A table owns its entries, which
// symClose releases; the last symSubClose closes the tables still open. A single cursor serves
// every table, so one walk runs at a time and must begin with symFirst.
struct table {
  int buckets;
  sym_t** chains;
};

table** tables = nullptr;
int table_max = 0;
int opens = 0;

// The walk of symFirst / symNext.
struct {
  int bucket = 0;
  sym_t* next = nullptr;
} cursor;

table* table_of(int sd) {
  if (sd < 0 || sd >= table_max || tables == nullptr) return nullptr;
  return tables[sd];
}

// The shift cycles through 0, 7, 14, 21, 4 and so on, so the order of the characters counts. "ab"
// gives 97 + (98 << 7) = 12641. The sum is unsigned and simply wraps on long names.
unsigned hash(const char* name) {
  unsigned sum = 0;
  int shift = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    sum += static_cast<unsigned>(*p) << shift;
    shift = (shift + 7) % 24;
  }
  return sum;
}

bool is_prime(int n) {
  if (n < 2) return false;
  for (int d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

// Counts down from size: 10 gives 7 buckets. Sizes below 2 give 1, so the modulo that picks a
// chain never divides by zero.
int largest_prime(int size) {
  for (int n = size; n >= 2; --n)
    if (is_prime(n)) return n;
  return 1;
}

void free_entry(sym_t* s) {
  valueFree(&s->name);
  valueFree(&s->content);
  bfree(s);
}

}  // namespace

value_t valueInteger(long n) {
  value_t v{};
  v.payload.integer = n;
  v.type = VALUE_INTEGER;
  v.valid = 1;
  return v;
}

value_t valueString(const char* s, int flags) {
  value_t v{};
  v.type = VALUE_STRING;
  v.valid = 1;
  if (flags & 1) {
    v.payload.string = bstrdup(s);
    v.owned = 1;
  } else {
    v.payload.string = const_cast<char*>(s);
  }
  return v;
}

// Releases a string only when the value owns it. The flags are cleared afterwards, so a second
// call does nothing.
void valueFree(value_t* v) {
  if (v->valid && v->owned && v->type == VALUE_STRING) bfreeSafe(v->payload.string);
  v->type = 0;
  v->valid = 0;
  v->owned = 0;
}

void symSubOpen() {
  if (opens++ == 0) {
    tables = nullptr;
    table_max = 0;
  }
}

void symSubClose() {
  // Only the close that brings the count to zero goes on; a close without an open changes nothing.
  if (opens <= 0 || --opens > 0) return;
  for (int sd = 0; sd < table_max; ++sd)
    if (table_of(sd) != nullptr) symClose(sd);
}

int symOpen(int size) {
  const int sd = hAlloc(reinterpret_cast<void***>(&tables));
  if (sd < 0) return -1;
  table* t = static_cast<table*>(balloc(sizeof(table)));
  const int buckets = largest_prime(size);
  sym_t** chains = static_cast<sym_t**>(balloc(buckets * static_cast<int>(sizeof(sym_t*))));
  // Either allocation may have failed, so both are released and the slot is given back before the
  // caller sees -1.
  if (t == nullptr || chains == nullptr) {
    bfreeSafe(t);
    bfreeSafe(chains);
    table_max = hFree(reinterpret_cast<void***>(&tables), sd);
    return -1;
  }
  std::memset(chains, 0, static_cast<std::size_t>(buckets) * sizeof(sym_t*));
  t->buckets = buckets;
  t->chains = chains;
  tables[sd] = t;
  if (sd >= table_max) table_max = sd + 1;
  return sd;
}

void symClose(int sd) {
  table* t = table_of(sd);
  if (t == nullptr) return;
  for (int i = 0; i < t->buckets; ++i) {
    for (sym_t* s = t->chains[i]; s != nullptr;) {
      sym_t* next = s->next;
      free_entry(s);
      s = next;
    }
  }
  bfree(t->chains);
  bfree(t);
  table_max = hFree(reinterpret_cast<void***>(&tables), sd);
}

sym_t* symLookup(int sd, const char* name) {
  table* t = table_of(sd);
  if (t == nullptr || name == nullptr || *name == '\0') return nullptr;
  for (sym_t* s = t->chains[hash(name) % static_cast<unsigned>(t->buckets)]; s != nullptr; s = s->next) {
    const char* n = s->name.payload.string;
    if (n[0] == name[0] && std::strcmp(n, name) == 0) return s;
  }
  return nullptr;
}

// Replaces the content of an existing name or appends a new entry. The table takes over v,
// including a string it owns; on a null return v still belongs to the caller.
sym_t* symEnter(int sd, const char* name, value_t v, long arg) {
  table* t = table_of(sd);
  if (t == nullptr || name == nullptr) return nullptr;
  sym_t** link = &t->chains[hash(name) % static_cast<unsigned>(t->buckets)];
  for (; *link != nullptr; link = &(*link)->next) {
    sym_t* s = *link;
    if (s->name.payload.string[0] == name[0] && std::strcmp(s->name.payload.string, name) == 0) {
      if (s->content.valid) valueFree(&s->content);
      s->content = v;
      s->arg = arg;
      return s;
    }
  }
  sym_t* s = static_cast<sym_t*>(balloc(sizeof(sym_t)));
  if (s == nullptr) return nullptr;
  s->name = valueString(name, 1);
  // The name is copied before the entry is linked, so a failed copy leaves the chain as it was.
  if (s->name.payload.string == nullptr) {
    bfree(s);
    return nullptr;
  }
  s->next = nullptr;
  s->content = v;
  s->arg = arg;
  *link = s;
  return s;
}

int symDelete(int sd, const char* name) {
  table* t = table_of(sd);
  if (t == nullptr || name == nullptr || *name == '\0') return -1;
  for (sym_t** link = &t->chains[hash(name) % static_cast<unsigned>(t->buckets)]; *link != nullptr;
       link = &(*link)->next) {
    sym_t* s = *link;
    if (std::strcmp(s->name.payload.string, name) == 0) {
      *link = s->next;
      // A walk may delete as it goes: with A returned and B next in A, B, C, deleting B moves the
      // cursor to C.
      if (cursor.next == s) cursor.next = s->next;
      free_entry(s);
      return 0;
    }
  }
  return -1;
}

namespace {

// The head of the first non-empty chain from bucket `from` on, with the
// cursor behind it; null at the end of the table.
sym_t* chain_from(table* t, int from) {
  for (int i = from; i < t->buckets; ++i) {
    if (t->chains[i] != nullptr) {
      cursor.bucket = i;
      cursor.next = t->chains[i]->next;
      return t->chains[i];
    }
  }
  // Parks the cursor past the last bucket, so further symNext calls keep returning null.
  cursor.bucket = t->buckets;
  cursor.next = nullptr;
  return nullptr;
}

}  // namespace

sym_t* symFirst(int sd) {
  cursor.bucket = 0;
  cursor.next = nullptr;
  table* t = table_of(sd);
  return t ? chain_from(t, 0) : nullptr;
}

// The cursor does not record its table, so sd must be the handle given to symFirst.
sym_t* symNext(int sd) {
  table* t = table_of(sd);
  if (t == nullptr) return nullptr;
  if (cursor.next != nullptr) {
    sym_t* s = cursor.next;
    cursor.next = s->next;
    return s;
  }
  return chain_from(t, cursor.bucket + 1);
}
