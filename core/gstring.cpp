#include "core/gstring.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>

#include "core/heap.h"

namespace kvr {

namespace {

// Local buffer of GS_SpfResult and GS_ApfResult: at most 16347 characters.
constexpr std::size_t kFormatBufferSize = 16348;

// Formats into that buffer, cut short and always terminated.
void formatLocal(char (&buf)[kFormatBufferSize], const char* format, va_list args) {
  buf[0] = '\0';
  std::vsnprintf(buf, sizeof buf, format, args);
  buf[sizeof buf - 1] = '\0';
}

void releaseText(char* text, GS_Mode mode) {
  if (mode == kGSBorrowed) return;
  if (mode == kGSOwned) {
    DBFree(text);
    return;
  }
  reinterpret_cast<GS_ReleaseFn>(mode)(text);
}

std::uint64_t currentLength(const GS_String* s) {
  return s->mode == kGSOwned ? s->length : std::strlen(s->text);
}

void setEmptyInline(GS_String* s) {
  s->inlineText[0] = '\0';
  s->text = s->inlineText;
  s->mode = kGSBorrowed;
  s->length = 0;
  s->capacity = 1;
}

// True when p points into [base, base + len] (the text and its terminator).
bool pointsInto(const char* p, const char* base, std::uint64_t len) {
  return std::greater_equal<const char*>()(p, base) && std::less_equal<const char*>()(p, base + len);
}

void appendList(GS_String* s, va_list args) {
  char* const oldText = s->text;
  const GS_Mode oldMode = s->mode;
  const std::uint64_t oldLen = currentLength(s);

  std::uint64_t needed = oldLen + 1;
  va_list sizing;
  va_copy(sizing, args);
  for (const char* t; (t = va_arg(sizing, const char*)) != nullptr;) needed += std::strlen(t);
  va_end(sizing);

  bool releaseOld = false;
  if (oldMode == kGSBorrowed) {
    s->capacity = needed;
    if (needed > kGSInlineSize - 1) {
      auto* block = static_cast<char*>(DBMalloc(needed));
      std::memcpy(block, oldText, oldLen);
      s->text = block;
      s->mode = kGSOwned;
    } else {
      if (oldText != s->inlineText) std::memmove(s->inlineText, oldText, oldLen);
      s->text = s->inlineText;
    }
  } else if (oldMode == kGSOwned) {
    if (needed >= s->capacity) {
      std::uint64_t cap = s->capacity ? s->capacity : 1;
      do {
        cap = cap > UINT64_MAX / 2 ? needed : cap * 2;
      } while (cap < needed);
      s->text = static_cast<char*>(DBRealloc(s->text, cap));
      s->capacity = cap;
    }
  } else {
    // A text held for a release function: copy it out, release it after the
    // appended texts are in (they may point into it).
    s->capacity = needed;
    if (needed > kGSInlineSize - 1) {
      s->text = static_cast<char*>(DBMalloc(needed));
      s->mode = kGSOwned;
    } else {
      s->text = s->inlineText;
      s->mode = kGSBorrowed;
    }
    std::memmove(s->text, oldText, oldLen);
    releaseOld = true;
  }

  // A text that pointed into the old text is taken from the same offset of the
  // new one (the old block may have moved or be about to be released).
  std::uint64_t pos = oldLen;
  for (const char* t; (t = va_arg(args, const char*)) != nullptr;) {
    const char* src = t;
    std::uint64_t len;
    if (pointsInto(t, oldText, oldLen)) {
      const auto offset = static_cast<std::uint64_t>(t - oldText);
      src = s->text + offset;
      len = oldLen - offset;
    } else {
      len = std::strlen(t);
    }
    if (len > needed - 1 - pos) len = needed - 1 - pos;
    std::memcpy(s->text + pos, src, len);
    pos += len;
  }
  s->text[pos] = '\0';
  s->length = pos;
  if (releaseOld) releaseText(oldText, oldMode);
}

}  // namespace

GS_String* GS_create() {
  auto* s = DBNew<GS_String>();
  setEmptyInline(s);
  return s;
}

void GS_destroy(GS_String* s) {
  if (!s) return;
  releaseText(s->text, s->mode);
  DBFree(s);
}

void GS_set(GS_String* s, const char* text, GS_Mode mode) {
  if (!s) return;
  char* const oldText = s->text;
  const GS_Mode oldMode = s->mode;

  if (!text) {
    setEmptyInline(s);
  } else if (mode == kGSCopy) {
    const std::uint64_t n = std::strlen(text);
    if (n <= kGSInlineSize - 1) {
      // The source may be the inline text itself.
      std::memmove(s->inlineText, text, n + 1);
      s->text = s->inlineText;
      s->mode = kGSBorrowed;
    } else {
      auto* block = static_cast<char*>(DBMalloc(n + 1));
      std::memcpy(block, text, n + 1);
      s->text = block;
      s->mode = kGSOwned;
    }
    s->length = n;
    s->capacity = n + 1;
  } else {
    s->text = const_cast<char*>(text);
    s->mode = mode;
    s->length = std::strlen(text);
    // A heap block comes without a capacity: the heap knows its size.
    if (mode == kGSOwned) s->capacity = DBMemSize(text);
  }

  // Last, so that a string can be set to a copy of its own text. Adopting the
  // very pointer it already holds hands it over instead of releasing it.
  if (oldText != s->text) releaseText(oldText, oldMode);
}

void GS_append(GS_String* s, ...) {
  if (!s) return;
  va_list args;
  va_start(args, s);
  appendList(s, args);
  va_end(args);
}

void GS_SpfResult(GS_String* s, const char* format, ...) {
  if (!s) return;
  char buf[kFormatBufferSize];
  va_list args;
  va_start(args, format);
  formatLocal(buf, format, args);
  va_end(args);
  GS_set(s, buf, kGSCopy);
}

void GS_ApfResult(GS_String* s, const char* format, ...) {
  if (!s) return;
  char buf[kFormatBufferSize];
  va_list args;
  va_start(args, format);
  formatLocal(buf, format, args);
  va_end(args);
  GS_append(s, static_cast<const char*>(buf), nullptr);
}

void GS_clear(GS_String* s) {
  if (!s) return;
  char* const oldText = s->text;
  const GS_Mode oldMode = s->mode;
  setEmptyInline(s);
  if (oldText != s->text) releaseText(oldText, oldMode);
}

const char* GS_strerror() { return std::strerror(errno); }

char* GS_Spf(char* buffer, const char* format, ...) {
  if (reinterpret_cast<std::uintptr_t>(buffer) <= 9 || reinterpret_cast<std::uintptr_t>(format) <= 9)
    DBPanic(
        "GS_Spf() called with buffer index as first argument, should be pointer to stack-allocated char "
        "buffer[GS_SPFL].");
  buffer[0] = '\0';
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, GS_SPFL, format, args);
  va_end(args);
  buffer[GS_SPFL - 1] = '\0';
  return buffer;
}

}  // namespace kvr
