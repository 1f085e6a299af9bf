/*
 * Turns readable test entries into two kinds of heap record, a letter-to-sound model and an
 * orthographic normaliser, and serialises records to bytes. Both builders follow one path: names
 * and characters become small ids, variable-length data goes into byte pools addressed by offset,
 * the counts are set on a new record, Obj_alloc runs, and the collected vectors are copied in. A
 * count and the vector it describes must therefore stay in step. Unknown names and characters
 * record a non-fatal gtest failure and building carries on with a substitute id.
 */
#include "support/lts_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

#include "core/bytes.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "core/utf8.h"

namespace kvrtest {
namespace {

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The destination must already hold src.size() elements, because nothing is allocated here.
template <class T>
void fill(T* dst, const std::vector<T>& src) {
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!src.empty()) std::memcpy(dst, src.data(), src.size() * sizeof(T));
}

void fill(std::uint8_t* dst, const std::string& src) {
  if (!src.empty()) std::memcpy(dst, src.data(), src.size());
}

// Phones and compounds share one id space: with three phones, ids 0 to 2 are phones and the first
// compound is 3.
struct Symbols {
  std::vector<std::string> names;  // phones, then compounds
  int find(const std::string& name) const {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) {
      ADD_FAILURE() << "unknown phone \"" << name << "\"";
      // The failure above is non-fatal, so a valid index is still returned to let the build
      // finish.
      return 0;
    }
    return static_cast<int>(it - names.begin());
  }
};

}  // namespace

// The decoder moves i past each character it reads; a negative result ends the loop, and the code
// points decoded so far are returned.
std::vector<std::uint32_t> codePoints(const std::string& text) {
  std::vector<std::uint32_t> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  for (std::uint16_t i = 0; i < text.size();) {
    const std::int32_t c = kvr::utf8_decodeNext(bytes, &i, static_cast<std::uint16_t>(text.size()));
    if (c < 0) {
      ADD_FAILURE() << "bad UTF-8 in \"" << text << "\"";
      break;
    }
    out.push_back(static_cast<std::uint32_t>(c));
  }
  return out;
}

kvr::pronunx_constant4* makeLtsModel(const LtsEntries& e) {
  using namespace kvr;
  const std::vector<std::uint32_t> letters = codePoints(e.letters);
  // Letters take ids 0 to n-1 and the word boundary takes n, so for the letters "abc" the boundary
  // is 3.
  const auto boundary = static_cast<std::uint8_t>(letters.size());
  auto letterId = [&](std::uint32_t c) -> std::uint8_t {
    if (c == '#') return boundary;
    const auto it = std::find(letters.begin(), letters.end(), c);
    if (it == letters.end()) ADD_FAILURE() << "unknown letter " << c;
    return static_cast<std::uint8_t>(it - letters.begin());
  };
  // Yields one byte per character, so the size of the result counts letters and not UTF-8 bytes.
  auto ids = [&](const std::string& text) {
    std::string out;
    for (std::uint32_t c : codePoints(text)) out.push_back(static_cast<char>(letterId(c)));
    return out;
  };

  Symbols sym;
  sym.names = e.phones;
  for (const Compound& c : e.compounds) sym.names.push_back(c.name);
  // Counts compounds as well as phones. Being one past the last symbol id, it also serves below as
  // the output code for a rule that outputs nothing.
  const int phoneCount = static_cast<int>(sym.names.size());

  std::string pool;
  std::vector<std::uint32_t> phoneNames, compounds;
  for (const std::string& name : sym.names) {
    phoneNames.push_back(static_cast<std::uint32_t>(pool.size()));
    pool += name;
    pool.push_back('\0');
  }
  for (const Compound& c : e.compounds) {
    compounds.push_back(static_cast<std::uint32_t>(pool.size()));
    // A compound is stored as its symbol ids, then 255, then a zero byte. The 255 marks the end
    // because id 0 is a real symbol and could occur inside the run.
    for (const std::string& p : words(c.phones)) pool.push_back(static_cast<char>(sym.find(p)));
    pool.push_back(static_cast<char>(255));
    pool.push_back('\0');
  }

  // Letter rules, grouped by letter in the order given.
  std::vector<std::uint32_t> letterFirstRule, letterRulePattern;
  std::vector<std::uint16_t> letterRuleShape;
  std::vector<std::uint8_t> letterRuleOutput;
  for (std::size_t l = 0; l < letters.size(); ++l) {
    // Records where this letter's rules begin; they end where the next letter's begin. With two
    // rules for the first letter and none for the second, the entries start 0, 2, 2.
    letterFirstRule.push_back(static_cast<std::uint32_t>(letterRuleShape.size()));
    for (const LetterRule& r : e.rules) {
      if (codePoints(r.letter) != std::vector<std::uint32_t>{letters[l]}) continue;
      const std::string pattern = ids(r.pattern);
      letterRulePattern.push_back(static_cast<std::uint32_t>(pool.size()));
      pool += pattern;
      // The high byte holds the letters before the current one, the low byte the pattern length:
      // before 1 with pattern "#ab" gives 0x0103. Patterns have no terminator in the pool, so this
      // length is what delimits them.
      letterRuleShape.push_back(static_cast<std::uint16_t>((r.before << 8) | pattern.size()));
      letterRuleOutput.push_back(static_cast<std::uint8_t>(r.output.empty() ? phoneCount : sym.find(r.output)));
    }
  }

  // Rewrite rules and their classes.
  std::vector<std::uint32_t> rewritePattern, rewriteReplacement, classFirst;
  std::vector<std::uint16_t> rewriteElements;
  for (const RewriteRule& r : e.rewrites) {
    // Each rule's elements lie in one run, first its class indices and then its replacement. A
    // first rule with two classes and one replacement symbol gets pattern start 0 and replacement
    // start 2, and the next rule starts at 3.
    rewritePattern.push_back(static_cast<std::uint32_t>(rewriteElements.size()));
    for (const std::string& members : r.classes) {
      rewriteElements.push_back(static_cast<std::uint16_t>(classFirst.size()));
      // Class members carry no terminator: a class ends where the next one starts, and the last
      // ends with the pool. Nothing else may be appended to the pool after this loop.
      classFirst.push_back(static_cast<std::uint32_t>(pool.size()));
      // Back references count down from 255, so "=0" is stored as 255 and "=1" as 254, while phone
      // names are stored as their ids from 0 up.
      for (const std::string& m : words(members))
        pool.push_back(static_cast<char>(m[0] == '=' ? 255 - std::stoi(m.substr(1)) : sym.find(m)));
    }
    rewriteReplacement.push_back(static_cast<std::uint32_t>(rewriteElements.size()));
    // The top bit tells a copied position from a symbol id: "$1" becomes 0x8001.
    for (const std::string& p : words(r.replacement))
      rewriteElements.push_back(
          static_cast<std::uint16_t>(p[0] == '$' ? 0x8000 | std::stoi(p.substr(1)) : sym.find(p)));
  }

  // Exceptions, bucketed by their first two ids.
  const std::uint32_t bucketCount = (boundary + 1u) * (boundary + 1u);
  // Ordered by bucket, and exceptions sharing a bucket keep the order in which they were given.
  std::multimap<std::uint32_t, const Exception*> byBucket;
  for (const Exception& x : e.exceptions) {
    const std::string w = std::string(1, static_cast<char>(boundary)) + ids(x.word) + static_cast<char>(boundary);
    EXPECT_GE(w.size(), 3u) << "exception words need a letter";
    // The word is framed by boundaries, so w[1] and w[2] are its first two ids, or its only letter
    // and the boundary. With letters "abc", "ab" falls in bucket 0 * 4 + 1 = 1 and "a" in 0 * 4 +
    // 3 = 3.
    const auto b = static_cast<std::uint32_t>(static_cast<std::uint8_t>(w[1]) * (boundary + 1u) +
                                              static_cast<std::uint8_t>(w[2]));
    byBucket.emplace(b, &x);
  }
  std::string xpool;
  std::vector<std::uint32_t> exceptionFirst(bucketCount), exceptionKey, exceptionValue;
  std::vector<std::uint8_t> exceptionKeyLength;
  for (std::uint32_t b = 0; b < bucketCount; ++b) {
    // Empty buckets get an entry too, equal to that of the next bucket, so a bucket's extent can
    // be read from neighbouring entries.
    exceptionFirst[b] = static_cast<std::uint32_t>(exceptionKey.size());
    const auto [from, to] = byBucket.equal_range(b);
    for (auto it = from; it != to; ++it) {
      const Exception& x = *it->second;
      const std::string w = ids(x.word);
      // The bucket already fixes the first two ids, so only the rest is stored; words of one or
      // two letters have an empty key.
      const std::string key = w.size() > 2 ? w.substr(2) : std::string();
      exceptionKey.push_back(static_cast<std::uint32_t>(xpool.size()));
      exceptionKeyLength.push_back(static_cast<std::uint8_t>(key.size()));
      xpool += key;
      exceptionValue.push_back(static_cast<std::uint32_t>(xpool.size()));
      for (std::size_t r = 0; r < x.records.size(); ++r) {
        const ExceptionRecord& rec = x.records[r];
        const bool more = r + 1 < x.records.size();
        const std::vector<std::string> phones = words(rec.phones);
        // Bit 7 says another record follows, the category starts at bit 3 and the slot fills the
        // low three bits. Category 2, slot 1 with a successor gives 0x80 + 0x10 + 0x01 = 0x91. A
        // slot above 7 or a category above 15 would spill into its neighbour.
        xpool.push_back(static_cast<char>((more ? 0x80 : 0) | (rec.category << 3) | rec.slot));
        xpool.push_back(static_cast<char>(phones.size()));
        for (const std::string& p : phones) xpool.push_back(static_cast<char>(sym.find(p)));
        if (more) {
          // The link is the pool offset just after its own three bytes, low byte first: written at
          // offset 10, it holds 13 as 0D 00 00.
          const std::uint32_t next = static_cast<std::uint32_t>(xpool.size() + 3);
          for (int k = 0; k < 3; ++k) xpool.push_back(static_cast<char>((next >> (8 * k)) & 0xFF));
        }
      }
    }
  }

  auto* m = DBNew<pronunx_constant4>();
  m->modelWord0 = 0x11223344;
  m->modelWord1 = 0x55667788;
  m->letterCount = boundary;
  m->letterHighCount = e.highLetters ? boundary : 0;
  m->compoundCount = static_cast<std::uint8_t>(e.compounds.size());
  m->phoneCount = static_cast<std::uint8_t>(phoneCount);
  m->exceptionBucketCount = static_cast<std::uint16_t>(bucketCount);
  m->rewriteRuleCount = static_cast<std::uint16_t>(rewritePattern.size());
  m->classCount = static_cast<std::uint16_t>(classFirst.size());
  m->exceptionCount = static_cast<std::uint32_t>(exceptionKey.size());
  m->letterRuleCount = static_cast<std::uint32_t>(letterRuleShape.size());
  m->rewriteElementCount = static_cast<std::uint32_t>(rewriteElements.size());
  m->poolSize = static_cast<std::uint32_t>(pool.size());
  m->exceptionPoolSize = static_cast<std::uint32_t>(xpool.size());
  // Has to come after the counts and before the fills, which write through the record's array
  // pointers.
  Obj_alloc(nullptr, &typeEntryOf<pronunx_constant4>(), m, 0);
  std::vector<std::uint16_t> low, high;
  for (std::uint32_t c : letters) {
    // Code points are split into 16-bit halves: U+1F600 gives 0xF600 here and 0x0001 in the high
    // array, which is stored only with highLetters.
    low.push_back(static_cast<std::uint16_t>(c & 0xFFFF));
    high.push_back(static_cast<std::uint16_t>(c >> 16));
  }
  fill(m->letters, low);
  if (e.highLetters) fill(m->lettersHigh, high);
  fill(m->phoneNames, phoneNames);
  fill(m->compounds, compounds);
  fill(m->letterFirstRule, letterFirstRule);
  fill(m->letterRuleShape, letterRuleShape);
  fill(m->letterRuleOutput, letterRuleOutput);
  fill(m->letterRulePattern, letterRulePattern);
  fill(m->exceptionFirst, exceptionFirst);
  fill(m->exceptionKeyLength, exceptionKeyLength);
  fill(m->exceptionKey, exceptionKey);
  fill(m->exceptionValue, exceptionValue);
  fill(m->exceptionPool, xpool);
  fill(m->rewritePattern, rewritePattern);
  fill(m->rewriteReplacement, rewriteReplacement);
  fill(m->rewriteElements, rewriteElements);
  fill(m->classFirst, classFirst);
  fill(m->pool, pool);
  return m;
}

kvr::pronunx_ortnorm3* makeOrtnorm(const OrtEntries& e) {
  using namespace kvr;
  std::vector<std::uint32_t> input = codePoints(e.input);
  // Input ids are positions in code point order, whereas the output alphabet keeps the order
  // given.
  std::sort(input.begin(), input.end());
  const std::vector<std::uint32_t> output = codePoints(e.output);
  auto index = [](const std::vector<std::uint32_t>& alphabet, std::uint32_t c) {
    const auto it = std::find(alphabet.begin(), alphabet.end(), c);
    if (it == alphabet.end()) ADD_FAILURE() << "character " << c << " not in the alphabet";
    return static_cast<std::uint32_t>(it - alphabet.begin());
  };
  // Results: output-alphabet indices written as UTF-8 characters.
  std::string results(1, '\0');  // offset 0: the empty result
  // Appends one zero-terminated result and returns its offset, which becomes the value in a table
  // entry. It grows the pool, so the pool size can be read only after the last table is built.
  auto addResult = [&](const std::string& text) {
    const auto at = static_cast<std::uint32_t>(results.size());
    for (std::uint32_t c : codePoints(text)) {
      std::uint8_t buf[8];
      std::uint16_t n = 0;
      utf8_encode(index(output, c), buf, &n, sizeof buf);
      results.append(reinterpret_cast<const char*>(buf), n);
    }
    results.push_back('\0');
    return at;
  };

  auto* n = DBNew<pronunx_ortnorm3>();
  n->symbolBytes = static_cast<std::uint8_t>(e.symbolBytes);
  n->valueBytes = static_cast<std::uint8_t>(e.valueBytes);
  n->tableCount = static_cast<std::uint8_t>(e.tables.size());
  n->inputCount = static_cast<std::uint16_t>(input.size());
  n->outputCount = static_cast<std::uint16_t>(output.size());
  std::vector<std::vector<std::uint8_t>> tables;
  for (const OrtTable& t : e.tables) {
    // With left 1, right 1, one symbol byte and two value bytes, a key takes 3 bytes and an entry
    // 5, so 17 buckets need 85 bytes.
    const std::size_t keyBytes = static_cast<std::size_t>(t.left + 1 + t.right) * e.symbolBytes;
    const std::size_t entrySize = keyBytes + e.valueBytes;
    std::vector<std::uint8_t> table(entrySize * e.bucketCount);
    for (const OrtContext& c : t.contexts) {
      std::vector<std::uint8_t> key;
      // Each character's index is written low byte first, unlike the value further down.
      for (std::uint32_t ch : codePoints(c.context))
        for (int b = 0; b < e.symbolBytes; ++b) key.push_back(static_cast<std::uint8_t>(index(input, ch) >> (8 * b)));
      EXPECT_EQ(key.size(), keyBytes) << "context \"" << c.context << "\"";
      std::uint32_t h = 179u * (1u + key[0]);
      // Masking to 24 bits keeps the next product, by at most 256, within 32 bits. Key bytes 2, 0,
      // 1 give 537, 537, 1074, and 1074 % 17 selects slot 3.
      for (std::size_t i = 1; i < key.size(); ++i) h = (h * (1u + key[i])) & 0xFFFFFFu;
      std::size_t slot = h % e.bucketCount;
      // Collisions move on to the next slot, wrapping at the end; a slot counts as free while its
      // key bytes are all zero. A table needs at least as many buckets as contexts, or this search
      // would not end.
      while (std::any_of(table.begin() + slot * entrySize, table.begin() + slot * entrySize + keyBytes,
                         [](std::uint8_t b) { return b != 0; }))
        slot = (slot + 1) % e.bucketCount;
      std::copy(key.begin(), key.end(), table.begin() + slot * entrySize);
      const std::uint32_t value = addResult(c.result);
      // The value is stored high byte first: offset 0x0102 becomes 01 02.
      for (int b = 0; b < e.valueBytes; ++b)
        table[slot * entrySize + keyBytes + b] = static_cast<std::uint8_t>(value >> (8 * (e.valueBytes - 1 - b)));
    }
    tables.push_back(std::move(table));
  }
  n->resultPoolSize = static_cast<std::uint32_t>(results.size());
  Obj_alloc(nullptr, &typeEntryOf<pronunx_ortnorm3>(), n, 0);
  for (std::size_t t = 0; t < e.tables.size(); ++t) {
    pronunx_ngram& g = n->tables[t];
    g.left = static_cast<std::uint8_t>(e.tables[t].left);
    g.right = static_cast<std::uint8_t>(e.tables[t].right);
    g.entrySize = static_cast<std::uint8_t>(tables[t].size() / e.bucketCount);
    g.bucketCount = static_cast<std::uint16_t>(e.bucketCount);
    g.tableBytes = static_cast<std::uint32_t>(tables[t].size());
    // Replaces whatever table pointer the record holds after Obj_alloc with a block of exactly
    // tableBytes, which the record then owns.
    DBFree(g.table);
    g.table = static_cast<std::uint8_t*>(DBMalloc(g.tableBytes));
    fill(g.table, tables[t]);
  }
  fill(n->inputChars, input);
  fill(n->outputChars, output);
  fill(n->resultPool, results);
  return n;
}

// Measures first, then writes into a buffer of exactly that size; the last check catches a writer
// that produces fewer bytes than Obj_size announced.
std::vector<std::uint8_t> recordBody(const kvr::TypeEntry* type, const void* record) {
  using namespace kvr;
  std::uint64_t size = 0;
  EXPECT_EQ(Obj_size(nullptr, type, record, &size), 0);
  std::vector<std::uint8_t> bytes(size);
  ByteWriter w{bytes.data(), bytes.size(), 0};
  EXPECT_EQ(Obj_write(nullptr, type, record, w), 0);
  EXPECT_EQ(w.pos, bytes.size());
  return bytes;
}

}  // namespace kvrtest
