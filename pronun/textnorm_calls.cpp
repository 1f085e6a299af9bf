// kvrTextNormalize: the pronunciation object's text normaliser as a public call.
#include <cstring>

#include "core/heap.h"
#include "core/session.h"
#include "pronun/pronun.h"
#include "pronun/textnorm.h"

namespace {

// Words that name the recogniser's own models; they are never rewritten.
bool isSpecialWord(const char* text) {
  for (const char* w : {"*sil", "*nota", "*any", "*garbage"})
    if (std::strcmp(text, w) == 0) return true;
  return false;
}

}  // namespace

extern "C" {

KVR_API char* kvrTextNormalize(kvrSession_t* session, pronuns_t* pronun, const char* text, uint16_t conditionMask) {
  using namespace kvr;
  if (!session) return nullptr;
  if (!pronun) {
    reportFailure(session, {"kvrTextNormalize failed: pronuns_t handle is NULL"});
    return nullptr;
  }
  if (!text) return nullptr;
  const std::size_t length = std::strlen(text);
  auto* copy = static_cast<char*>(DBMalloc(length + 1));
  std::memcpy(copy, text, length + 1);
  if (isSpecialWord(copy) || !pronun->textnormMatcher) return copy;
  if (length > kTextnormMaxTextBytes) {
    DBFree(copy);
    reportFailure(session, {"kvrTextNormalize failed: text too long"});
    return nullptr;
  }
  std::uint16_t* trace = nullptr;
  char* result = textnorm_apply(copy, pronun->textnormMatcher, -1, conditionMask, &trace, nullptr);
  DBFree(trace);
  return result;
}

}  // extern "C"
