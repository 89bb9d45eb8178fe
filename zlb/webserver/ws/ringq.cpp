// Byte ring queues that grow by a doubling increment up to their maximum. The
// queue keeps one byte free, so that a full queue and an empty one differ,
// and string puts leave a NUL behind the last byte.
#include "zlb/webserver/ws/runtime.h"

#include <cstring>

namespace {

// 16 << the number of significant bits of s >> 4.
int size_class(int s) {
  // A size on a power of two goes to the next class: 512 >> 4 is 32, which has six bits, giving 16
  // << 6 = 1024. Zero and negative sizes give 16.
  unsigned v = s > 0 ? static_cast<unsigned>(s) >> 4 : 0;
  int bits = 0;
  while (v) {
    ++bits;
    v >>= 1;
  }
  return 16 << bits;
}

bool grow(ringq* q) {
  // The limit is tested against the present size, so the last step may pass it: with a maximum of
  // 5120, 2048 still grows by 4096 to 6144. A negative maximum sets no limit.
  if (q->maxsize >= 0 && q->buflen >= q->maxsize) return false;
  const int len = ringqLen(q);
  const int newlen = q->buflen + q->increment;
  unsigned char* buf = static_cast<unsigned char*>(balloc(newlen));
  if (buf == nullptr) return false;
  // Reading the old queue out also unwraps it, so the bytes lie in one run from the new start.
  // This moves readp, which is why len is taken first and the old block is freed after.
  ringqGetBlk(q, buf, len);
  bfree(q->start);
  q->start = buf;
  q->readp = buf;
  q->writep = buf + len;
  q->end = buf + newlen;
  q->buflen = newlen;
  q->increment = size_class(q->increment * 2);
  *q->writep = '\0';
  return true;
}

bool full(ringq* q) { return ringqLen(q) >= q->buflen - 1; }

}  // namespace

int ringqOpen(ringq* q, int initial, int maximum) {
  const int size = size_class(initial);
  q->start = static_cast<unsigned char*>(balloc(size));
  if (q->start == nullptr) return -1;
  q->buflen = size;
  q->maxsize = maximum;
  q->increment = size;
  q->end = q->start + size;
  ringqFlush(q);
  return 0;
}

// With start null, the other operations that test it do nothing or report failure, and a second
// close returns at once.
void ringqClose(ringq* q) {
  if (q == nullptr || q->start == nullptr) return;
  ringqFlush(q);
  bfree(q->start);
  q->start = q->readp = q->writep = q->end = nullptr;
  q->buflen = 0;
}

int ringqLen(ringq* q) {
  if (q->start == nullptr) return 0;
  if (q->writep >= q->readp) return static_cast<int>(q->writep - q->readp);
  // Wrapped: the gap between the positions is what is free. In 32 bytes with readp at 20 and
  // writep at 13, 32 - 7 = 25 are held.
  return q->buflen - static_cast<int>(q->readp - q->writep);
}

void ringqFlush(ringq* q) {
  if (q->start == nullptr) return;
  q->readp = q->writep = q->start;
  *q->start = '\0';
}

int ringqGetc(ringq* q) {
  if (q->start == nullptr || q->readp == q->writep) return -1;
  const int c = *q->readp++;
  if (q->readp >= q->end) q->readp = q->start;
  return c;
}

int ringqPutc(ringq* q, int c) {
  if (q->start == nullptr || (full(q) && !grow(q))) return -1;
  *q->writep++ = static_cast<unsigned char>(c);
  if (q->writep >= q->end) q->writep = q->start;
  return 0;
}

int ringqInsertc(ringq* q, int c) {
  if (q->start == nullptr || (full(q) && !grow(q))) return -1;
  // The decrement comes before the store, so a position at start must first move to end; the byte
  // then lands in the last cell and is the next one read.
  if (q->readp <= q->start) q->readp = q->end;
  *--q->readp = static_cast<unsigned char>(c);
  return 0;
}

// Returns the bytes stored, without the NUL; fewer than the length of s when the queue could not
// grow.
int ringqPutStr(ringq* q, const char* s) {
  if (q->start == nullptr) return 0;
  const int put = s ? ringqPutBlk(q, s, static_cast<int>(std::strlen(s))) : 0;
  ringqAddNull(q);
  return put;
}

void ringqAddNull(ringq* q) {
  // The NUL goes into the byte kept free and writep stays, so it is not part of the length and the
  // next put overwrites it.
  if (q->start != nullptr) *q->writep = '\0';
}

int ringqPutBlk(ringq* q, const void* data, int n) {
  if (q->start == nullptr) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  int put = 0;
  while (n > 0) {
    // A put that wraps takes two rounds, one up to end and one from start. Zero means full;
    // growing moves the positions, so the run is measured again.
    int run = ringqPutBlkMax(q);
    if (run <= 0) {
      if (!grow(q)) break;
      continue;
    }
    if (run > n) run = n;
    std::memcpy(q->writep, p, static_cast<std::size_t>(run));
    ringqPutBlkAdj(q, run);
    p += run;
    n -= run;
    put += run;
  }
  return put;
}

int ringqGetBlk(ringq* q, void* buffer, int n) {
  if (q->start == nullptr) return 0;
  unsigned char* p = static_cast<unsigned char*>(buffer);
  int got = 0;
  while (n > 0) {
    int run = ringqGetBlkMax(q);
    if (run <= 0) break;
    if (run > n) run = n;
    std::memcpy(p, q->readp, static_cast<std::size_t>(run));
    ringqGetBlkAdj(q, run);
    p += run;
    n -= run;
    got += run;
  }
  return got;
}

int ringqPutBlkMax(ringq* q) {
  if (q->start == nullptr) return 0;
  const int space = q->buflen - ringqLen(q) - 1;
  const int run = static_cast<int>(q->end - q->writep);
  return space < run ? space : run;
}

int ringqGetBlkMax(ringq* q) {
  if (q->start == nullptr) return 0;
  const int len = ringqLen(q);
  const int run = static_cast<int>(q->end - q->readp);
  return len < run ? len : run;
}

// For callers that filled the bytes at writep themselves, at most ringqPutBlkMax of them. One lap
// is taken off; a position still past the end is reported and the contents are dropped.
void ringqPutBlkAdj(ringq* q, int n) {
  q->writep += n;
  if (q->writep >= q->end) {
    q->writep -= q->buflen;
    if (q->writep >= q->end) {
      error(__FILE__, __LINE__, E_LOG, "Bad end pointer");
      ringqFlush(q);
    }
  }
}

void ringqGetBlkAdj(ringq* q, int n) {
  q->readp += n;
  if (q->readp >= q->end) {
    q->readp -= q->buflen;
    if (q->readp >= q->end) {
      error(__FILE__, __LINE__, E_LOG, "Bad serv pointer");
      ringqFlush(q);
    }
  }
}
