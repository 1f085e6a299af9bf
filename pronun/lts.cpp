/*
 * Turns words into phone strings with a table-driven model and checks the tables it works from.
 * Text is normalised, split into words, and each word becomes a row of letter ids framed by
 * boundary ids. An exception table keyed by those ids is consulted first; words it does not cover
 * go through letter rules, an optional stress correction and an ordered list of rewrite rules. The
 * validators establish the offsets and ranges that the lookups rely on, so tables need to pass
 * them before a runtime uses them.
 */
#include "pronun/lts.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "core/heap.h"
#include "core/objects.h"
#include "core/owned.h"
#include "core/utf8.h"

namespace kvr {
namespace {

// A heap text that grows by each appended piece.
struct TextBuilder {
  // Belongs to the builder until take() hands it over. There is no destructor, so a path that
  // abandons the text has to free this block itself.
  char* data = nullptr;
  std::uint64_t length = 0;

  void append(const char* piece, std::uint64_t n) {
    // The extra byte holds the NUL written below, so the text is a valid C string after each
    // append, even one of zero bytes.
    data = static_cast<char*>(DBRealloc(data, length + n + 1));
    std::memcpy(data + length, piece, n);
    length += n;
    data[length] = '\0';
  }
  void append(const char* piece) { append(piece, std::strlen(piece)); }
  // The text, an empty one when nothing was appended.
  char* take() {
    if (!data) append("", 0);
    char* t = data;
    data = nullptr;
    return t;
  }
};

char* heapCopy(const char* text) {
  TextBuilder b;
  b.append(text);
  return b.take();
}

// Returns false in every case, so a validator can record its reason and fail in one statement. A
// null or zero-sized reason buffer just drops the message.
bool refuse(char* reason, std::size_t size, const char* format, unsigned long long a = 0) {
  if (reason && size) std::snprintf(reason, size, format, a);
  return false;
}

// True when a NUL ends the string at pool[offset] inside the pool.
bool terminated(const std::uint8_t* pool, std::uint64_t size, std::uint64_t offset) {
  // The offset is tested first because size - offset would wrap to a huge length for an offset
  // past the end.
  return offset < size && std::memchr(pool + offset, 0, size - offset) != nullptr;
}

// True when first[0..count) ascends and stays at or below end.
template <class T>
bool ascendingWithin(const T* first, std::uint64_t count, std::uint64_t end) {
  // Equal neighbours pass, since they describe an empty range. With count 0 the array is not read
  // and may be null.
  for (std::uint64_t i = 0; i < count; ++i)
    if (first[i] > end || (i && first[i] < first[i - 1])) return false;
  return true;
}

void encodeUtf8(TextBuilder& b, std::uint32_t c) {
  std::uint8_t buf[8];
  std::uint16_t n = 0;
  // A code point that cannot be encoded adds nothing to the text.
  if (utf8_encode(c, buf, &n, sizeof buf) >= 0 && n > 0) b.append(reinterpret_cast<const char*>(buf), n);
}

// ---------------------------------------------------------------- orthographic normaliser

std::uint32_t readBigEndian(const std::uint8_t* p, std::uint8_t n) {
  // The most significant byte comes first: bytes 01 02 give 258. Widths above 4 would shift the
  // leading bytes out, which is why ortnorm_validate limits valueBytes.
  std::uint32_t v = 0;
  for (std::uint8_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

bool allZero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

std::uint32_t ngramHash(const std::uint8_t* key, std::size_t n) {
  // Adding 1 to each byte keeps a zero byte from wiping out the product. The 24-bit mask keeps the
  // next multiplication, by at most 256, within 32 bits. Key bytes 01 02 give 179 * 2 = 358, then
  // 358 * 3 = 1074.
  std::uint32_t h = 179u * (1u + key[0]);
  for (std::size_t i = 1; i < n; ++i) h = (h * (1u + key[i])) & 0xFFFFFFu;
  return h;
}

// Entry of the table whose key equals key, or NULL.
const std::uint8_t* ngramFind(const pronunx_ngram& t, const std::uint8_t* key, std::size_t keyBytes) {
  // Open addressing with linear probing: the search begins at the hashed bucket and steps forward,
  // wrapping at the end of the table. Coming back to the start bucket ends the search when the
  // table has no empty entry.
  const std::uint32_t start = ngramHash(key, keyBytes) % t.bucketCount;
  std::uint32_t i = start;
  do {
    const std::uint8_t* entry = t.table + static_cast<std::uint64_t>(i) * t.entrySize;
    // An all-zero key marks an empty bucket and ends the probe. It is tested before the
    // comparison, so a searched key made only of zero bytes finds nothing.
    if (allZero(entry, keyBytes)) return nullptr;
    if (std::memcmp(entry, key, keyBytes) == 0) return entry;
    i = i + 1 == t.bucketCount ? 0 : i + 1;
  } while (i != start);
  return nullptr;
}

int findInput(const pronunx_ortnorm3* n, std::uint32_t c) {
  // Binary search, so inputChars has to be in ascending order. The index found is the symbol id
  // that the context keys are built from; a character outside the alphabet gives -1.
  int lo = 0, hi = static_cast<int>(n->inputCount) - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    if (n->inputChars[mid] == c) return mid;
    if (n->inputChars[mid] < c) lo = mid + 1;
    else hi = mid - 1;
  }
  return -1;
}

void appendResult(const pronunx_ortnorm3* n, std::uint32_t offset, TextBuilder& out) {
  // The pool string is UTF-8, but its code points are indices into outputChars, not characters.
  // Each is decoded, translated through that table and encoded again; an index at or past
  // outputCount is dropped.
  const auto* s = n->resultPool + offset;
  const std::size_t len = std::strlen(reinterpret_cast<const char*>(s));
  // The decoder's position is a 16-bit value, so a longer string is cut at 65535 bytes.
  const auto end = static_cast<std::uint16_t>(len < 65535 ? len : 65535);
  for (std::uint16_t i = 0; i < end;) {
    const std::int32_t c = utf8_decodeNext(s, &i, end);
    if (c < 0) break;
    if (static_cast<std::uint32_t>(c) < n->outputCount) encodeUtf8(out, n->outputChars[c]);
  }
}

// ---------------------------------------------------------------- letter-to-sound model

const char* phoneName(const pronunx_constant4* m, std::uint8_t symbol) {
  return reinterpret_cast<const char*>(m->pool + m->phoneNames[symbol]);
}

// Symbol of the phone named `name`, or -1.
int findPhone(const pronunx_constant4* m, const char* name) {
  for (int s = 0; s < m->phoneCount; ++s)
    if (std::strcmp(phoneName(m, static_cast<std::uint8_t>(s)), name) == 0) return s;
  return -1;
}

// Symbol of the phone named like `symbol` with its last character replaced by
// `last` ('\0' drops it) or, with append, with `last` added; -1 when none.
int relatedPhone(const pronunx_constant4* m, std::uint8_t symbol, char last, bool append) {
  const char* name = phoneName(m, symbol);
  const std::size_t len = std::strlen(name);
  char buffer[512];
  // Leaves room for one added character and the NUL. An empty name has no last character to
  // replace, so only append mode accepts it.
  if (len + 2 > sizeof buffer || (!append && len == 0)) return -1;
  std::memcpy(buffer, name, len);
  const std::size_t at = append ? len : len - 1;
  buffer[at] = last;
  // When last is '\0' the line above has already ended the string, and this one writes the same
  // byte again. Replacing in "a2" with '1' gives "a1"; with '\0' it gives "a".
  buffer[at + (last ? 1 : 0)] = '\0';
  return findPhone(m, buffer);
}

// 1 primary, 2 secondary, 0 neither: the name ends in that digit, not after '+'.
int stressOf(const pronunx_constant4* m, std::uint8_t symbol) {
  const char* name = phoneName(m, symbol);
  const std::size_t len = std::strlen(name);
  if (len == 0 || (len >= 2 && name[len - 2] == '+')) return 0;
  return name[len - 1] == '1' ? 1 : name[len - 1] == '2' ? 2 : 0;
}

// Symbol strings of a word; symbols are phone indices below phoneCount.
struct Symbols {
  Owned<std::uint8_t[]> data;
  std::uint32_t size = 0;
  std::uint32_t capacity = 0;

  void push(std::uint8_t s) {
    if (size == capacity) {
      // Capacity goes 32, 64, 128 and so on, so pushing one symbol at a time stays cheap.
      capacity = capacity ? capacity * 2 : 32;
      ownRealloc(data, capacity);
    }
    data[size++] = s;
  }
};

// Rewrites the letters between the two frame ids as phone symbols. For each letter the rules are
// tried in table order and the first match wins; a letter with no matching rule adds nothing.
// Symbol 0, the boundary phone, opens the result and closes it if any phone was added.
void lettersToSymbols(const pronunx_constant4* m, const std::uint8_t* ids, int count, Symbols& out) {
  out.push(0);
  const int simple = m->phoneCount - m->compoundCount;
  for (int i = 1; i + 1 < count; ++i) {
    const std::uint8_t letter = ids[i];
    if (letter >= m->letterCount) continue;
    const std::uint32_t first = m->letterFirstRule[letter];
    // A letter's rules run up to the first rule of the next letter, and the last letter's run to
    // the end of the table.
    const std::uint32_t end = letter + 1 < m->letterCount ? m->letterFirstRule[letter + 1] : m->letterRuleCount;
    for (std::uint32_t r = first; r < end; ++r) {
      // The high byte of the shape says how many ids before the current letter the pattern starts,
      // the low byte how many ids it covers. Shape 0x0103 at i = 2 compares ids[1] to ids[3].
      // Length 0 matches in any context, so rules placed after such a one are not reached.
      const int before = m->letterRuleShape[r] >> 8;
      const int length = m->letterRuleShape[r] & 0xFF;
      if (length) {
        const int from = i - before;
        // The pattern may cover the frame ids, which is how a rule can test for the start or end
        // of a word, but it may not reach beyond them.
        if (from < 0 || from + length > count) continue;
        if (std::memcmp(ids + from, m->pool + m->letterRulePattern[r], static_cast<std::size_t>(length)) != 0)
          continue;
      }
      const int s = m->letterRuleOutput[r];
      // The last compoundCount phone indices stand for compounds. With 50 phones and 5 compounds,
      // outputs 0 to 44 are single phones and 45 to 49 select compounds 0 to 4, whose symbols are
      // copied up to the 255 that ends the run.
      if (s < simple) {
        out.push(static_cast<std::uint8_t>(s));
      } else if (s < m->phoneCount) {
        for (const std::uint8_t* run = m->pool + m->compounds[s - simple]; *run != 255; ++run) out.push(*run);
      }
      break;
    }
  }
  if (out.size > 1) out.push(0);
}

// Keeps the first primary stress and demotes further ones met before the scan ends. Without a
// primary, the first secondary is promoted; without either, the first symbol that has a primary
// form receives it. Each change needs a phone of the matching name in the model, otherwise the
// symbol stays as it is.
void correctStress(const pronunx_constant4* m, Symbols& sym) {
  bool primary = false;
  int firstSecondary = -1;
  for (std::uint32_t i = 0; i < sym.size && !(primary && firstSecondary >= 0); ++i) {
    const int stress = stressOf(m, sym.data[i]);
    if (stress == 1) {
      if (!primary) {
        primary = true;
        continue;
      }
      // The secondary form is preferred; the form without a digit is the fallback when the model
      // has no such phone.
      int p = relatedPhone(m, sym.data[i], '2', false);
      if (p < 0) p = relatedPhone(m, sym.data[i], '\0', false);
      if (p >= 0) sym.data[i] = static_cast<std::uint8_t>(p);
    } else if (stress == 2 && firstSecondary < 0) {
      firstSecondary = static_cast<int>(i);
    }
  }
  if (primary) return;
  // Reached only when no primary was found, so the scan above has covered the whole string and
  // this really is its first secondary.
  if (firstSecondary >= 0) {
    const int p = relatedPhone(m, sym.data[firstSecondary], '1', false);
    if (p >= 0) sym.data[firstSecondary] = static_cast<std::uint8_t>(p);
    return;
  }
  for (std::uint32_t i = 0; i < sym.size; ++i) {
    // Phones whose names start with '.' are passed over, so the boundary marks do not take the
    // stress.
    if (phoneName(m, sym.data[i])[0] == '.') continue;
    const int p = relatedPhone(m, sym.data[i], '1', true);
    if (p >= 0) {
      sym.data[i] = static_cast<std::uint8_t>(p);
      return;
    }
  }
}

bool classHas(const pronunx_constant4* m, std::uint16_t cls, std::uint8_t symbol, const std::uint8_t* match,
              std::uint32_t patternLength) {
  // A class is a run of pool bytes that ends where the next class begins; the last class runs to
  // the end of the pool.
  const std::uint32_t end = cls + 1u < m->classCount ? m->classFirst[cls + 1] : m->poolSize;
  for (std::uint32_t k = m->classFirst[cls]; k < end; ++k) {
    const std::uint8_t member = m->pool[k];
    if (member < 245) {
      if (member == symbol) return true;
    } else {
      // Bytes from 245 up refer to a position in the match instead of naming a symbol: 255 means
      // position 0, 254 position 1, 245 position 10. The member then matches when the symbol
      // equals the one at that position, so a rule can ask for a repeated symbol.
      const std::uint32_t position = 255u - member;
      if (position < patternLength && match[position] == symbol) return true;
    }
  }
  return false;
}

// One rewrite rule over the whole string. A match's replacement is not scanned
// again: the scan goes on at the first symbol after it, so a rule that
// lengthens what it matches cannot grow the string without end (patterns are
// never empty, so a deletion shrinks it).
void rewrite(const pronunx_constant4* m, std::uint16_t rule, Symbols& sym) {
  // Pattern and replacement lie side by side in rewriteElements, and the next rule's pattern marks
  // the end. With pattern 10, replacement 12 and a next pattern at 15, elements 10 and 11 are
  // matched and 12 to 14 are written.
  const std::uint32_t pattern = m->rewritePattern[rule];
  const std::uint32_t replacement = m->rewriteReplacement[rule];
  const std::uint32_t end = rule + 1u < m->rewriteRuleCount ? m->rewritePattern[rule + 1] : m->rewriteElementCount;
  const std::uint32_t patternLength = replacement - pattern;
  const std::uint32_t replacementLength = end - replacement;
  // The strict bound keeps the last symbol of the string out of any match. With 5 symbols and a
  // pattern of 2, the last start tried is 2, which covers symbols 2 and 3.
  for (std::uint32_t start = 0; start + patternLength < sym.size;) {
    // Taken afresh on each pass, because a replacement swaps in a new buffer and the old pointer
    // would dangle.
    const std::uint8_t* match = sym.data.get() + start;
    bool hit = true;
    for (std::uint32_t k = 0; k < patternLength && hit; ++k)
      hit = classHas(m, m->rewriteElements[pattern + k], match[k], match, patternLength);
    // A match whose result would exceed kLtsMaxSymbols is treated as no match, which bounds the
    // length the string can grow to.
    if (!hit || static_cast<std::uint64_t>(sym.size) - patternLength + replacementLength > kLtsMaxSymbols) {
      ++start;
      continue;
    }
    std::uint8_t out[256];
    // Long replacements go to the heap; the comparison with the stack array further down decides
    // whether the block has to be freed.
    std::uint8_t* built = replacementLength <= sizeof out ? out : static_cast<std::uint8_t*>(DBMalloc(replacementLength));
    for (std::uint32_t k = 0; k < replacementLength; ++k) {
      const std::uint16_t e = m->rewriteElements[replacement + k];
      // With the high bit set, the element copies a matched symbol; otherwise its low byte is the
      // symbol itself. 0x8001 copies the second matched symbol, 0x0005 writes symbol 5.
      built[k] = (e & 0x8000) ? match[e & 0x7FFF] : static_cast<std::uint8_t>(e & 0xFF);
    }
    Symbols next;
    for (std::uint32_t k = 0; k < start; ++k) next.push(sym.data[k]);
    for (std::uint32_t k = 0; k < replacementLength; ++k) next.push(built[k]);
    for (std::uint32_t k = start + patternLength; k < sym.size; ++k) next.push(sym.data[k]);
    if (built != out) DBFree(built);
    std::swap(sym.data, next.data);
    std::swap(sym.size, next.size);
    std::swap(sym.capacity, next.capacity);
    start += replacementLength;
  }
}

// Exception chain records: calls visit(flags, phones, n) for each; false when
// the chain leaves the pool or runs longer than the pool could hold.
template <class Visit>
bool walkChain(const pronunx_constant4* m, std::uint32_t offset, Visit visit) {
  // A record is a flags byte, a phone count and the phones. Flag 0x80 adds a three-byte link to
  // the next record. The walk also returns true when visit stops it early, so a caller that needs
  // to tell the two apart has to keep its own flag.
  const std::uint64_t size = m->exceptionPoolSize;
  const std::uint8_t* pool = m->exceptionPool;
  // A record takes at least two bytes, so a chain that visits more records than this has looped. A
  // pool of 10 bytes allows 6 passes before the walk gives up.
  for (std::uint64_t records = 0; records <= size / 2; ++records) {
    if (offset + 2ull > size) return false;
    const std::uint8_t flags = pool[offset];
    const std::uint8_t n = pool[offset + 1];
    if (offset + 2ull + n + ((flags & 0x80) ? 3 : 0) > size) return false;
    if (!visit(flags, pool + offset + 2, n)) return true;
    if (!(flags & 0x80)) return true;
    const std::uint8_t* link = pool + offset + 2 + n;
    // The link is an offset from the start of the pool, lowest byte first: bytes 34 12 00 lead to
    // 0x1234.
    offset = link[0] | (link[1] << 8) | (static_cast<std::uint32_t>(link[2]) << 16);
  }
  return false;
}

char* exceptionText(const pronunx_constant4* m, const std::uint8_t* phones, std::uint8_t n) {
  TextBuilder b;
  b.append(".");
  for (std::uint8_t k = 0; k < n; ++k) {
    b.append(" ");
    // Values from phoneCount up select compounds, read here as NUL-terminated text, unlike the
    // letter rules, which take compounds from the top of the phone range and read symbol runs.
    // Phones named "a" and "b" give ". a b .".
    if (phones[k] < m->phoneCount) b.append(phoneName(m, phones[k]));
    else b.append(reinterpret_cast<const char*>(m->pool + m->compounds[phones[k] - m->phoneCount]));
  }
  b.append(" .");
  return b.take();
}

// Runs the normaliser and the pre-normalisation rules over a copy of text;
// NULL when the text is too long for them.
char* normalise(const LtsRuntime* rt, const char* text) {
  // The character normaliser runs before the rules, so the rules see its output. Either stage may
  // be absent, and with neither the result is a plain copy.
  char* t = rt->normaliser ? ortnorm_apply(rt->normaliser, text) : heapCopy(text);
  if (rt->matcher) t = textnorm_apply(t, rt->matcher, -1, 0, nullptr, nullptr);
  return t;
}

}  // namespace

// ---------------------------------------------------------------- validators

bool ortnorm_validate(const pronunx_ortnorm3* n, char* reason, std::size_t size) {
  if (!n) return refuse(reason, size, "no normaliser");
  if ((n->inputCount && !n->inputChars) || (n->outputCount && !n->outputChars) ||
      (n->resultPoolSize && !n->resultPool) || (n->tableCount && !n->tables))
    return refuse(reason, size, "normaliser arrays missing");
  if (n->symbolBytes < 1 || n->symbolBytes > 4 || n->valueBytes < 1 || n->valueBytes > 4)
    return refuse(reason, size, "bad symbol or value width");
  // A NUL in the last byte, together with the offset check on each entry below, keeps strlen in
  // appendResult inside the pool.
  if (n->resultPoolSize == 0 || n->resultPool[n->resultPoolSize - 1] != 0)
    return refuse(reason, size, "result pool not terminated");
  for (std::uint32_t t = 0; t < n->tableCount; ++t) {
    const pronunx_ngram& g = n->tables[t];
    // An entry needs at least one key byte, since ngramHash reads key[0], and the bucket count is
    // a divisor in ngramFind, so zero is refused. The 64-bit product keeps a large table from
    // wrapping past the size test.
    if (g.entrySize <= n->valueBytes || g.bucketCount == 0 ||
        static_cast<std::uint64_t>(g.bucketCount) * g.entrySize > g.tableBytes || !g.table)
      return refuse(reason, size, "bad context table %llu", t);
    const std::size_t keyBytes = g.entrySize - n->valueBytes;
    for (std::uint32_t e = 0; e < g.bucketCount; ++e) {
      const std::uint8_t* entry = g.table + static_cast<std::uint64_t>(e) * g.entrySize;
      // Empty entries are exempt because a lookup stops at them without reading their value.
      if (!allZero(entry, keyBytes) && readBigEndian(entry + keyBytes, n->valueBytes) >= n->resultPoolSize)
        return refuse(reason, size, "result offset outside the pool in table %llu", t);
    }
  }
  return true;
}

bool lts_validateModel(const pronunx_constant4* m, char* reason, std::size_t size) {
  if (!m) return refuse(reason, size, "no letter-to-sound model");
  const bool missing = (m->letterCount && (!m->letters || !m->letterFirstRule)) ||
                       (m->letterHighCount && !m->lettersHigh) || (m->phoneCount && !m->phoneNames) ||
                       (m->compoundCount && !m->compounds) ||
                       (m->letterRuleCount && (!m->letterRuleShape || !m->letterRuleOutput || !m->letterRulePattern)) ||
                       (m->exceptionBucketCount && !m->exceptionFirst) ||
                       (m->exceptionCount && (!m->exceptionKeyLength || !m->exceptionKey || !m->exceptionValue)) ||
                       (m->exceptionPoolSize && !m->exceptionPool) ||
                       (m->rewriteRuleCount && (!m->rewritePattern || !m->rewriteReplacement)) ||
                       (m->rewriteElementCount && !m->rewriteElements) || (m->classCount && !m->classFirst) ||
                       (m->poolSize && !m->pool);
  if (missing) return refuse(reason, size, "model arrays missing");
  if (m->letterHighCount && m->letterHighCount != m->letterCount)
    return refuse(reason, size, "high letter count differs from letter count");
  // Symbol 0 is used as the boundary phone at both ends of a word, so at least one phone has to
  // exist.
  if (m->phoneCount == 0) return refuse(reason, size, "no boundary phone");
  // lettersToSymbols subtracts compoundCount from phoneCount to find the first compound, and the
  // result must not be negative.
  if (m->compoundCount > m->phoneCount) return refuse(reason, size, "more compounds than phones");
  for (std::uint32_t p = 0; p < m->phoneCount; ++p)
    if (!terminated(m->pool, m->poolSize, m->phoneNames[p])) return refuse(reason, size, "bad phone name %llu", p);
  for (std::uint32_t c = 0; c < m->compoundCount; ++c) {
    const std::uint32_t at = m->compounds[c];
    // Letter rules read a run ended by 255, exception chains a NUL-terminated string.
    if (!terminated(m->pool, m->poolSize, at)) return refuse(reason, size, "bad compound %llu", c);
    std::uint64_t k = at;
    while (k < m->poolSize && m->pool[k] != 255 && m->pool[k] < m->phoneCount) ++k;
    // Reaching the pool's end without a 255, or meeting a symbol that is no phone, refuses the
    // compound. Without this the copy in lettersToSymbols could run out of the pool.
    if (k == m->poolSize || m->pool[k] != 255) return refuse(reason, size, "bad compound %llu", c);
  }
  if (!ascendingWithin(m->letterFirstRule, m->letterCount, m->letterRuleCount))
    return refuse(reason, size, "letter rule ranges out of order");
  for (std::uint32_t r = 0; r < m->letterRuleCount; ++r)
    if (static_cast<std::uint64_t>(m->letterRulePattern[r]) + (m->letterRuleShape[r] & 0xFF) > m->poolSize)
      return refuse(reason, size, "letter rule %llu outside the pool", r);
  if (!ascendingWithin(m->exceptionFirst, m->exceptionBucketCount, m->exceptionCount))
    return refuse(reason, size, "exception buckets out of order");
  for (std::uint32_t e = 0; e < m->exceptionCount; ++e) {
    if (static_cast<std::uint64_t>(m->exceptionKey[e]) + m->exceptionKeyLength[e] > m->exceptionPoolSize)
      return refuse(reason, size, "exception key %llu outside the pool", e);
    // Kept apart from the walk's result, because walkChain reports true when the visitor stops at
    // a bad phone.
    bool phonesOk = true;
    const bool chainOk = walkChain(m, m->exceptionValue[e], [&](std::uint8_t, const std::uint8_t* phones, std::uint8_t n) {
      for (std::uint8_t k = 0; k < n; ++k)
        if (phones[k] >= m->phoneCount + m->compoundCount) phonesOk = false;
      return phonesOk;
    });
    if (!chainOk || !phonesOk) return refuse(reason, size, "bad exception chain %llu", e);
  }
  for (std::uint32_t r = 0; r < m->rewriteRuleCount; ++r) {
    const std::uint64_t end = r + 1 < m->rewriteRuleCount ? m->rewritePattern[r + 1] : m->rewriteElementCount;
    const std::uint32_t pattern = m->rewritePattern[r];
    const std::uint32_t replacement = m->rewriteReplacement[r];
    // Requires a pattern of at least one element, while the replacement may be empty. Demanding
    // that each rule end at or before the element count keeps rewrite inside the array.
    if (!(pattern < replacement && replacement <= end && end <= m->rewriteElementCount))
      return refuse(reason, size, "bad rewrite rule %llu", r);
    for (std::uint32_t k = pattern; k < replacement; ++k)
      if (m->rewriteElements[k] >= m->classCount) return refuse(reason, size, "bad rewrite rule %llu", r);
    for (std::uint64_t k = replacement; k < end; ++k) {
      const std::uint16_t e = m->rewriteElements[k];
      // A copied position has to lie within the pattern, and a literal has to be a phone. With a
      // pattern of 2 elements, 0x8001 passes and 0x8002 is refused.
      if ((e & 0x8000) ? (e & 0x7FFFu) >= replacement - pattern : (e & 0xFFu) >= m->phoneCount)
        return refuse(reason, size, "bad rewrite rule %llu", r);
    }
  }
  if (!ascendingWithin(m->classFirst, m->classCount, m->poolSize))
    return refuse(reason, size, "symbol classes out of order");
  return true;
}

// ---------------------------------------------------------------- orthographic normaliser

char* ortnorm_apply(const pronunx_ortnorm3* n, const char* text) {
  TextBuilder out;
  const std::size_t textLength = std::strlen(text);
  // Text over the limit yields an empty string, not NULL. The limit is tested before the length is
  // narrowed to 16 bits.
  if (textLength > kLtsMaxTextBytes) return out.take();
  // Key string of blank + text + blank.
  const std::uint16_t end = static_cast<std::uint16_t>(textLength + 2);
  auto* framed = static_cast<std::uint8_t*>(DBMalloc(end));
  framed[0] = ' ';
  std::memcpy(framed + 1, text, textLength);
  framed[end - 1] = ' ';
  auto* key = static_cast<std::uint8_t*>(DBMalloc(static_cast<std::uint64_t>(end) * n->symbolBytes));
  std::uint32_t symbols = 0;
  for (std::uint16_t i = 0; i < end;) {
    const std::int32_t c = utf8_decodeNext(framed, &i, end);
    if (c < 0) {
      ++i;  // a byte that does not decode contributes nothing
      continue;
    }
    const int id = findInput(n, static_cast<std::uint32_t>(c));
    if (id < 0) continue;
    // Ids are stored lowest byte first, the reverse of the table values: id 258 in two bytes
    // becomes 02 01.
    for (std::uint8_t b = 0; b < n->symbolBytes; ++b)
      key[symbols * n->symbolBytes + b] = static_cast<std::uint8_t>((static_cast<std::uint32_t>(id) >> (8 * b)) & 0xFF);
    ++symbols;
  }
  const std::uint64_t keyEnd = static_cast<std::uint64_t>(symbols) * n->symbolBytes;
  // The first and last symbols serve only as context and are not rewritten themselves, so fewer
  // than three symbols produce no output.
  for (std::uint32_t p = 1; symbols > 2 && p + 1 < symbols; ++p) {
    // Tables are tried in order and the first with a matching entry supplies the output, so table
    // order sets the priority. A symbol found in none of them disappears from the result.
    for (std::uint32_t t = 0; t < n->tableCount; ++t) {
      const pronunx_ngram& g = n->tables[t];
      const std::size_t keyBytes = g.entrySize - n->valueBytes;
      // With p = 3, a left context of 1 and two-byte symbols, the key starts at byte 4. If left
      // exceeds p the subtraction wraps, and the next test rejects the table before the value is
      // used.
      const std::uint64_t from = static_cast<std::uint64_t>(p - g.left) * n->symbolBytes;
      // A key reaching past the string (a table wider than its context) cannot apply.
      if (g.left > p || p + g.right >= symbols || from + keyBytes > keyEnd) continue;
      const std::uint8_t* entry = ngramFind(g, key + from, keyBytes);
      if (!entry) continue;
      appendResult(n, readBigEndian(entry + keyBytes, n->valueBytes), out);
      break;
    }
  }
  DBFree(key);
  DBFree(framed);
  return out.take();
}

void ortnorm_destroy(pronunx_ortnorm3* n) {
  if (n) Obj_delete<pronunx_ortnorm3>(nullptr, n);
}

// ---------------------------------------------------------------- runtime

LtsRuntime* lts_createRuntime(const pronunx_constant4* model, const textnorm_regexpC4* preRules,
                              const pronunx_ortnorm3* normaliser) {
  // The runtime keeps pointers to the model and normaliser without owning them; lts_destroyRuntime
  // releases just the matcher and the runtime itself. Both tables must therefore outlive it.
  auto* rt = DBNew<LtsRuntime>();
  rt->model = model;
  rt->normaliser = normaliser;
  rt->matcher = preRules ? textnorm_createMatcher(preRules) : nullptr;
  for (int s = 0; s < model->phoneCount; ++s) {
    const char* name = phoneName(model, static_cast<std::uint8_t>(s));
    const std::size_t len = std::strlen(name);
    // A model without any phone ending in '1' has no primary stress to assign, so lts_decode then
    // skips the correction.
    if (len && name[len - 1] == '1') rt->flags |= kLtsStressFlag;
  }
  return rt;
}

void lts_destroyRuntime(LtsRuntime* rt) {
  if (!rt) return;
  textnorm_destroyMatcher(rt->matcher);
  DBFree(rt);
}

void lts_destroyModel(pronunx_constant4* model) {
  if (model) Obj_delete<pronunx_constant4>(nullptr, model);
}

// Maps a word to letter ids with letterCount, one past the last letter, as the frame at both ends.
// Returns the number of ids, frames included, and the caller frees the array. On -1 nothing is
// handed over and *ids is left untouched.
int lts_toGraphemeIds(const char* word, const LtsRuntime* rt, std::uint8_t** ids, std::uint8_t failOnUnknown) {
  const pronunx_constant4* m = rt->model;
  const std::size_t length = std::strlen(word);
  if (length > kLtsMaxTextBytes) return -1;
  // Each letter takes at least one byte of UTF-8, so the byte length plus the two frames is enough
  // room.
  auto* out = static_cast<std::uint8_t*>(DBMalloc(length + 2));
  int count = 0;
  out[count++] = m->letterCount;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(word);
  for (std::uint16_t i = 0; i < length;) {
    const std::int32_t c = utf8_decodeNext(bytes, &i, static_cast<std::uint16_t>(length));
    int id = -1;
    for (int l = 0; c >= 0 && id < 0 && l < m->letterCount; ++l) {
      // Models with letters above 0xFFFF keep the upper half in a second array: high 1 and low
      // 0x0400 make 0x10400.
      const std::uint32_t code = m->letterHighCount ? (static_cast<std::uint32_t>(m->lettersHigh[l]) << 16) | m->letters[l]
                                                    : m->letters[l];
      if (code == static_cast<std::uint32_t>(c)) id = l;
    }
    // Bytes that do not decode fail in either mode, while a letter unknown to the model fails only
    // on request and is otherwise left out.
    if (c < 0 || (id < 0 && failOnUnknown)) {
      DBFree(out);
      return -1;
    }
    if (id >= 0) out[count++] = static_cast<std::uint8_t>(id);
  }
  out[count++] = m->letterCount;
  *ids = out;
  return count;
}

std::int64_t lts_exceptionLookup(const pronunx_constant4* m, const std::uint8_t* ids, int count) {
  if (count < 3) return -1;  // no letter: no first two to bucket by
  // The first two ids choose the bucket. With 26 letters, ids 2 and 5 give 2 * 27 + 5 = 59; in a
  // one-letter word the closing frame is the second id, so id 2 alone gives 2 * 27 + 26 = 80.
  const std::uint32_t bucket = ids[1] * (m->letterCount + 1u) + ids[2];
  if (bucket >= m->exceptionBucketCount) return -1;
  // The bucket already fixes the first two letters, so keys hold just the rest. Four letters make
  // 6 ids and a key of 2; words of one or two letters have an empty key.
  const std::uint32_t keyLength = count >= 4 ? static_cast<std::uint32_t>(count - 4) : 0;
  const std::uint32_t end = bucket + 1u < m->exceptionBucketCount ? m->exceptionFirst[bucket + 1] : m->exceptionCount;
  for (std::uint32_t e = m->exceptionFirst[bucket]; e < end; ++e)
    if (m->exceptionKeyLength[e] == keyLength &&
        (keyLength == 0 || std::memcmp(m->exceptionPool + m->exceptionKey[e], ids + 3, keyLength) == 0))
      return m->exceptionValue[e];
  return -1;
}

std::uint8_t lts_tagCategory(const char* tag) {
  // No tag and an unknown tag both give category 0, the one lts_wordPronunciations falls back to.
  // Matching is by prefix and respects case.
  if (!tag) return 0;
  static constexpr struct {
    const char* prefix;
    std::uint8_t category;
  } kTags[] = {{"adj", 2}, {"adv", 4}, {"pre", 5}, {"pro", 6}, {"exp", 10}, {"art", 11}, {"par", 12}};
  for (const auto& t : kTags)
    if (std::strncmp(tag, t.prefix, 3) == 0) return t.category;
  switch (tag[0]) {
    case 'c': return 9;
    case 'd': return 8;
    case 'i': return 7;
    case 'n': return 3;
    case 'v': return 1;
    default: return 0;
  }
}

void lts_freePronunciations(LtsPronunciations* list) {
  // Slots are nulled as they are freed, so releasing the same list again is harmless.
  for (char*& s : list->slots) DBFreeAndNull(s);
  list->count = 0;
}

// Fills the list from the exception chain, or from the letter rules when the chain offers nothing.
// Returns the number of variants, at least 1, or -1 with an empty list when the word has no valid
// ids. The caller releases the slots with lts_freePronunciations.
int lts_wordPronunciations(const LtsRuntime* rt, const char* word, const char* tag, LtsPronunciations* list,
                           std::uint8_t failOnUnknown) {
  *list = {};
  std::uint8_t* ids = nullptr;
  const int count = lts_toGraphemeIds(word, rt, &ids, failOnUnknown);
  if (count < 0) return -1;
  const pronunx_constant4* m = rt->model;
  const std::int64_t chain = lts_exceptionLookup(m, ids, count);
  if (chain >= 0) {
    auto collect = [&](std::uint8_t wanted) {
      walkChain(m, static_cast<std::uint32_t>(chain), [&](std::uint8_t flags, const std::uint8_t* phones, std::uint8_t n) {
        // Bits 3 to 6 of the flags hold the category and bits 0 to 2 the variant slot, so 0x1A is
        // category 3, slot 2. Returning true for other categories keeps the walk going.
        if (((flags >> 3) & 15) != wanted) return true;
        const std::uint8_t slot = flags & 7;
        // A later record for the same slot replaces the earlier one, whose text would otherwise
        // leak.
        DBFree(list->slots[slot]);
        list->slots[slot] = exceptionText(m, phones, n);
        if (slot + 1 > list->count) list->count = static_cast<std::uint8_t>(slot + 1);
        return true;
      });
    };
    const std::uint8_t wanted = lts_tagCategory(tag);
    collect(wanted);
    // Records of category 0 serve words whose tag has no entry of its own.
    if (list->count == 0 && wanted != 0) collect(0);
  }
  if (list->count == 0) {
    list->slots[0] = lts_decode(rt, ids, count);
    list->count = 1;
  } else if (list->count >= 2) {
    // The count follows the highest slot used, so lower slots can be empty. They are filled with
    // the rule-based form, decoded once and copied so that each slot can be freed on its own.
    char* decoded = nullptr;
    for (std::uint8_t s = 0; s < list->count; ++s)
      if (!list->slots[s]) {
        if (!decoded) decoded = lts_decode(rt, ids, count);
        list->slots[s] = heapCopy(decoded);
      }
    DBFree(decoded);
  }
  DBFree(ids);
  return list->count;
}

// Applies letter rules, stress correction and rewrite rules in that order, then joins the phone
// names with spaces. The caller owns the returned text.
char* lts_decode(const LtsRuntime* rt, const std::uint8_t* ids, int count) {
  const pronunx_constant4* m = rt->model;
  Symbols sym;
  lettersToSymbols(m, ids, count, sym);
  if (rt->flags & kLtsStressFlag) correctStress(m, sym);
  // Rules run in table order, each on the result of those before it, so reordering them can change
  // the output.
  for (std::uint16_t r = 0; r < m->rewriteRuleCount; ++r) rewrite(m, r, sym);
  TextBuilder b;
  // A rewrite rule may have removed or changed the opening boundary; its name is put back so the
  // text still begins with it.
  if (sym.size == 0 || sym.data[0] != 0) b.append(phoneName(m, 0));
  for (std::uint32_t i = 0; i < sym.size; ++i) {
    const char* name = phoneName(m, sym.data[i]);
    if (b.length) b.append(" ");
    b.append(name);
  }
  return b.take();
}

// Joins the pronunciations of all words with spaces. A word with several variants appears as "(x |
// y)", one with a single variant without brackets. NULL means that a word failed or that there
// were no words, and the caller owns any text returned.
char* lts_textPronunciations(const LtsRuntime* rt, const char* text, const char* tag, std::uint8_t maxVariants,
                             std::uint8_t failOnUnknown) {
  char* t = normalise(rt, text);
  if (!t) return nullptr;
  TextBuilder out;
  bool failed = false;
  bool any = false;
  for (char* p = t; *p && !failed;) {
    const std::size_t n = std::strcspn(p, "\n\v\f ");
    if (n == 0) {
      ++p;
      continue;
    }
    const char saved = p[n];
    p[n] = '\0';
    LtsPronunciations list;
    const int found = lts_wordPronunciations(rt, p, tag, &list, failOnUnknown);
    // The word was ended in place with a NUL. Restoring the separator lets the loop go on, as it
    // would otherwise take that NUL for the end of the text.
    p[n] = saved;
    p += n;
    if (found < 0) {
      failed = true;
      break;
    }
    // A limit of 0 means no limit; with 3 variants found and a limit of 2, the first 2 are kept.
    const int kept = maxVariants && found > maxVariants ? maxVariants : found;
    if (any) out.append(" ");
    any = true;
    if (kept == 1) {
      out.append(list.slots[0]);
    } else {
      out.append("(");
      for (int k = 0; k < kept; ++k) {
        if (k) out.append(" | ");
        out.append(list.slots[k]);
      }
      out.append(")");
    }
    lts_freePronunciations(&list);
  }
  DBFree(t);
  if (failed || !any) {
    // Words already joined are discarded when a later one fails, so no partial text is returned.
    DBFree(out.data);
    return nullptr;
  }
  return out.take();
}

// Lists the categories for which the word has exception records. Returns -1 when the word cannot
// be mapped to ids and 0 when it has no exception entry.
std::int64_t lts_wordCategories(const LtsRuntime* rt, const char* word, std::uint8_t failOnUnknown) {
  char* t = rt->normaliser || rt->matcher ? normalise(rt, word) : heapCopy(word);
  if (!t) return -1;
  char* w = t;
  // Removes blanks in place, so the whole text is looked up as one word. The write position never
  // passes the read position.
  for (const char* r = t; *r; ++r)
    if (*r != ' ') *w++ = *r;
  *w = '\0';
  std::uint8_t* ids = nullptr;
  const int count = lts_toGraphemeIds(t, rt, &ids, failOnUnknown);
  DBFree(t);
  if (count < 0) return -1;
  const std::int64_t chain = lts_exceptionLookup(rt->model, ids, count);
  DBFree(ids);
  if (chain < 0) return 0;
  std::uint32_t groups = 0, number = 0, seen = 0;
  walkChain(rt->model, static_cast<std::uint32_t>(chain), [&](std::uint8_t flags, const std::uint8_t*, std::uint8_t) {
    const std::uint32_t category = (flags >> 3) & 15;
    // Each category counts once, in the order of its first record; seen holds one bit per
    // category.
    if (seen & (1u << category)) return true;
    seen |= 1u << category;
    groups = (groups << 4) | category;
    // Seven categories of 4 bits fill the 28 bits available, so the walk stops there.
    return ++number < 7;
  });
  // Category 0 is added last if it was not met and there is room.
  if (!(seen & 1u) && number < 7) {
    groups <<= 4;
    ++number;
  }
  // The count sits above the 28 bits of categories, the latest category lowest. Categories 3 and 1
  // pack to 0x31, the added 0 makes 0x310 with a count of 3, and the result is 0x30000310.
  return static_cast<std::int64_t>((number << 28) | (groups & 0x0FFFFFFFu));
}

}  // namespace kvr
