// Text-normalisation rules: the input is a big-endian 16-bit text length, the
// text, then a `textnorm/regexpC4` record body. Whatever parses is validated;
// a rule set that passes runs over the text with every condition bit set,
// which must end with a text the matcher can address.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/bytes.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "pronun/textnorm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kvr;
  if (size < 2) return 0;
  const std::size_t textLength = getBE16(data);
  if (size - 2 < textLength) return 0;
  ByteReader in{data + 2 + textLength, size - 2 - textLength, 0};
  auto* rules = static_cast<textnorm_regexpC4*>(Obj_read(nullptr, &typeEntryOf<textnorm_regexpC4>(), nullptr, in));
  if (!rules) return 0;
  char reason[160];
  if (textnorm_validateRules(rules, reason, sizeof reason)) {
    TextnormMatcher* m = textnorm_createMatcher(rules);
    auto* text = static_cast<char*>(DBMalloc(textLength + 1));
    std::memcpy(text, data + 2, textLength);
    text[textLength] = 0;
    std::uint16_t* trace = nullptr;
    text = textnorm_apply(text, m, -1, 0xFFFF, &trace, nullptr);
    if (!text || std::strlen(text) > kTextnormMaxTextBytes) __builtin_trap();
    DBFree(text);
    DBFree(trace);
    textnorm_destroyMatcher(m);
  }
  textnorm_destroyRules(rules);
  return 0;
}
