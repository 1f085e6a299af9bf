// The one translation unit that defines the exported bounded copies. The C
// library's own Annex K versions are never enabled.
#include "core/safecopy.h"

#include <cstring>

#include "core/heap.h"
#include "platform/platform.h"

namespace kvr {

namespace {

using std::uintptr_t;

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Shared walk of strcpy_s and strncpy_s: copies src into dest one character
// at a time. Before every character after the first: capacity reached (7006),
// run into the other object (7004), then, for strncpy_s, the slen limit.
int copyWalk(char* dest, std::uint64_t dmax, const char* src, std::uint64_t slen, bool limited,
             const char* tooLong, const char* overlap) {
  char* d = dest;
  const char* s = src;
  // The lower object is the one that can run into the higher: src into dest when dest lies above,
  // otherwise dest into src. Callers handle equal addresses beforehand, since neither direction
  // would fit them.
  const bool destAfter = addr(dest) > addr(src);
  std::uint64_t copied = 0;
  for (;;) {
    // The first character needs no checks, because callers guarantee a dmax of at least 1 and,
    // when limited, an slen of at least 1.
    if (copied > 0) {
      // The terminator needs a place too: with dmax 4, "abc" fits and "abcd" is refused after four
      // characters. This test precedes the slen limit, so dmax 3 with slen 3 and a source of
      // "abcd" is refused as well, not cut to three characters.
      if (copied == dmax) {
        dest[0] = '\0';
        return reportConstraint(tooLong, KVR_ESNOSPC);
      }
      // Overlap is noticed only when the walk reaches the other object, so a string that ends
      // earlier is accepted. When dest lies above src, a refusal comes after part of the source
      // has been overwritten.
      if (destAfter ? addr(s) == addr(dest) : addr(d) == addr(src)) {
        dest[0] = '\0';
        return reportConstraint(overlap, KVR_ESOVRLP);
      }
      if (limited && copied == slen) {
        *d = '\0';
        return 0;
      }
    }
    *d = *s;
    if (*s == '\0') return 0;
    ++d;
    ++s;
    ++copied;
  }
}

}  // namespace

// Handing the code back lets a check log and return in one statement.
int reportConstraint(const char* message, int code) {
  plat_logPrint(kLogError, kLogTag, "ERROR: (%u) %s\n", static_cast<unsigned>(code), message);
  return code;
}

void* memcpy_c(void* dest, const void* src, std::uint64_t len) {
  if (!dest) DBPanic("memcpy_c error: s1 is NULL");
  if (!src) DBPanic("memcpy_c error: s2 is NULL");
  // A len of 0 also ends in the panic below, because memcpy_s refuses an smax of 0.
  int rc = ::memcpy_s(dest, DBMemSize(dest), src, len);
  if (rc) DBPanic("memcpy_s failed, error code %u", static_cast<unsigned>(rc));
  return dest;
}

char* strcpy_c(char* dest, const char* src) {
  if (!dest) DBPanic("strcpy_c error: s1 is NULL");
  // A NULL src has no check of its own here: strcpy_s refuses it and the returned code leads to
  // the panic.
  int rc = ::strcpy_s(dest, DBMemSize(dest), src);
  if (rc) DBPanic("strcpy_s failed, error code %u", static_cast<unsigned>(rc));
  return dest;
}

char* strcat_c(char* dest, const char* src) {
  if (!dest) DBPanic("strcat_c error: s1 is NULL");
  // The capacity is that of the whole block, so the text already in dest counts against it.
  int rc = ::strcat_s(dest, DBMemSize(dest), src);
  if (rc) DBPanic("strcat_s failed, error code %u", static_cast<unsigned>(rc));
  return dest;
}

char* strncpy_c(char* dest, const char* src, std::uint64_t slen) {
  if (!dest) DBPanic("strncpy_c error: s1 is NULL");
  // A source longer than slen is cut there without a panic, provided the block also has room for
  // the terminator; running out of block is what stops the process.
  int rc = ::strncpy_s(dest, DBMemSize(dest), src, slen);
  if (rc) DBPanic("strncpy_s failed, error code %u", static_cast<unsigned>(rc));
  return dest;
}

}  // namespace kvr

using kvr::reportConstraint;

extern "C" {

KVR_API int memcpy_s(void* dest, uint64_t dmax, const void* src, uint64_t smax) {
  if (!dest) return reportConstraint("memcpy_s: dest is NULL", KVR_ESNULLP);
  if (dmax == 0) return reportConstraint("memcpy_s: dmax is 0", KVR_ESZEROL);
  if (dmax > kvr::kRsizeMax) return reportConstraint("memcpy_s: dmax exceeds RSIZE_MAX", KVR_ESLEMAX);
  // Refusals from here on zero all dmax bytes, so a caller that ignores the code finds no stale
  // data. The earlier ones leave dest untouched, having no usable pointer or size to clear with.
  auto clear = [&] { std::memset(dest, 0, dmax); };
  if (!src) {
    clear();
    return reportConstraint("memcpy_s: src is NULL", KVR_ESNULLP);
  }
  if (smax == 0) {
    clear();
    return reportConstraint("memcpy_s: smax is 0", KVR_ESZEROL);
  }
  if (smax > dmax) {
    clear();
    return reportConstraint("memcpy_s: smax > dmax", KVR_ESLEMAX);
  }
  const auto d = reinterpret_cast<uintptr_t>(dest);
  const auto s = reinterpret_cast<uintptr_t>(src);
  // With d at 100 and smax 8, s from 93 to 107 is refused except 100 itself; 92 and 108 only touch
  // the range and pass. Equal addresses get past this test and skip the copy, as std::memcpy does
  // not allow overlap.
  if ((s < d && d < s + smax) || (d < s && s < d + smax)) {
    clear();
    return reportConstraint("memcpy_s: overlapping segments", KVR_ESOVRLP);
  }
  if (d != s) std::memcpy(dest, src, smax);
  return 0;
}

KVR_API int strcpy_s(char* dest, uint64_t dmax, const char* src) {
  if (!dest) return reportConstraint("strcpy_s: dest is NULL", KVR_ESNULLP);
  if (dmax == 0) return reportConstraint("strcpy_s: dmax is 0", KVR_ESZEROL);
  if (dmax > kvr::kRsizeMax) return reportConstraint("strcpy_s: dmax exceeds RSIZE_MAX", KVR_ESLEMAX);
  if (!src) {
    dest[0] = '\0';
    return reportConstraint("strcpy_s: src is NULL", KVR_ESNULLP);
  }
  // Copying a string onto itself succeeds without reading it, whereas strncpy_s refuses the same
  // case.
  if (src == dest) return 0;
  return kvr::copyWalk(dest, dmax, src, 0, false, "strcpy_s: src longer than dmax",
                       "strcpy_s: overlapping objects");
}

KVR_API int strncpy_s(char* dest, uint64_t dmax, const char* src, uint64_t slen) {
  if (!dest) return reportConstraint("strncpy_s: dest is NULL", KVR_ESNULLP);
  if (dmax == 0) return reportConstraint("strncpy_s: dmax is 0", KVR_ESZEROL);
  if (dmax > kvr::kRsizeMax) return reportConstraint("strncpy_s: dmax exceeds RSIZE_MAX", KVR_ESLEMAX);
  if (!src) {
    dest[0] = '\0';
    return reportConstraint("strncpy_s: src is NULL", KVR_ESNULLP);
  }
  if (slen == 0) {
    dest[0] = '\0';
    return reportConstraint("strncpy_s: smax is 0", KVR_ESZEROL);
  }
  if (slen > kvr::kRsizeMax) {
    dest[0] = '\0';
    return reportConstraint("strncpy_s: slen exceeds RSIZE_MAX", KVR_ESLEMAX);
  }
  if (src == dest) {
    dest[0] = '\0';
    return reportConstraint("strncpy_s: overlapping objects", KVR_ESOVRLP);
  }
  return kvr::copyWalk(dest, dmax, src, slen, true, "strncpy_s: src longer than dmax",
                       "strncpy_s: overlapping objects");
}

KVR_API int strcat_s(char* dest, uint64_t dmax, const char* src) {
  if (!dest) return reportConstraint("strcat_s: dest is NULL", KVR_ESNULLP);
  if (dmax == 0) return reportConstraint("strcat_s: dmax is 0", KVR_ESZEROL);
  if (dmax > kvr::kRsizeMax) return reportConstraint("strcat_s: dmax exceeds RSIZE_MAX", KVR_ESLEMAX);
  // Emptying dest discards the string it held before the call, not just the appended part.
  auto refuse = [&](const char* msg, int code) {
    dest[0] = '\0';
    return reportConstraint(msg, code);
  };
  if (!src) return refuse("strcat_s: src is NULL", KVR_ESNULLP);
  const auto d0 = reinterpret_cast<uintptr_t>(dest);
  const auto s0 = reinterpret_cast<uintptr_t>(src);
  const bool destBefore = d0 < s0;
  // Find the end of the string already in dest.
  uint64_t len = 0;
  for (;;) {
    // Tested before dest[len] is read, so the scan stays within dmax.
    if (len == dmax) return refuse("strcat_s: unterminated dest string", KVR_ESUNTERM);
    if (dest[len] == '\0') break;
    if (destBefore && d0 + len == s0) return refuse("strcat_s: overlapping objects", KVR_ESOVRLP);
    ++len;
  }
  if (src == dest || d0 + len == s0) return refuse("strcat_s: overlapping objects", KVR_ESOVRLP);
  char* d = dest + len;
  const char* s = src;
  // room includes the terminator's place: with dmax 8 and "abc" in dest it starts at 5, so "defg"
  // fits and "defgh" is refused.
  for (uint64_t room = dmax - len;; --room) {
    if (room == 0) return refuse("strcat_s: not enough space in dest for src", KVR_ESNOSPC);
    if (destBefore ? reinterpret_cast<uintptr_t>(d) == s0 : reinterpret_cast<uintptr_t>(s) == d0)
      return refuse("strcat_s: overlapping objects", KVR_ESOVRLP);
    *d = *s;
    if (*s == '\0') return 0;
    ++d;
    ++s;
  }
}

}  // extern "C"
