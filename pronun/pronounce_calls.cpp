// kvrPronunCompute: word pronunciation as a public call, into the session's
// result text.
#include <cstdint>
#include <cstring>

#include "core/heap.h"
#include "core/session.h"
#include "pronun/pronounce.h"
#include "pronun/pronun.h"

extern "C" {

// Lets pronounceWord write into the session's own result text. The returned pointer belongs to the
// session and holds only until a later call rewrites or replaces that text.
KVR_API const char* kvrPronunCompute(kvrSession_t* session, pronuns_t* pronun, const char* word, uint16_t maxVariants,
                                     const char* suffix, const char* tag) {
  using namespace kvr;
  constexpr const char* kCall = "kvrPronunCompute failed: ";
  if (!session) return nullptr;
  if (!pronun) {
    reportFailure(session, {kCall, "pronun object not found"});
    return nullptr;
  }
  if (!pronun->lts) {
    reportFailure(session, {kCall,
                            "object contains no pronunciation model; "
                            "probably a task-specific model."});
    return nullptr;
  }
  if (!word || !word[0]) {
    reportFailure(session, {kCall, "no input provided"});
    return nullptr;
  }
  // The session keeps a signed 16-bit capacity.
  std::uint16_t capacity = session->resultCapacity > 0 ? static_cast<std::uint16_t>(session->resultCapacity) : 0;
  // With no usable capacity the old block is dropped, so that pronounceWord starts a new one of
  // one byte.
  if (capacity == 0) DBFreeAndNull(session->resultText);
  char* text = pronounceWord(&session->resultText, &capacity, pronun->lts, pronun->textnormMatcher, word, maxVariants,
                             suffix, tag);
  // pronounceWord accepts up to 65535 bytes, but 32768 and more would turn negative in the signed
  // field, so such a text is dropped whole.
  if (text && capacity > INT16_MAX) {
    DBFreeAndNull(session->resultText);
    capacity = 0;
    text = nullptr;
  }
  // Stored on failure too, since the block may have been made or grown.
  session->resultCapacity = static_cast<std::int16_t>(capacity);
  if (!text) {
    reportFailure(session, {kCall, "failed for word: ", word});
    return nullptr;
  }
  return text;
}

}  // extern "C"
