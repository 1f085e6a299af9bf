/*
 * Rewrites text with an ordered set of pattern rules, each a small graph of nodes.
 * textnorm_validateRules must accept a rule set before a matcher runs over it, because the
 * matching code follows offsets and ids unchecked. textnorm_apply walks the rules in order:
 * textnorm_matchNode finds where an entry node matches, findPath searches on from there, and the
 * path left in the matcher tells replaceSpan what each group caught. Condition rules change the
 * matcher's mask instead of the text and so switch later rules on or off. Path and mask belong to
 * one run, so two runs must not use a matcher at once.
 */
#include "pronun/textnorm.h"

#include <cstring>
#include <initializer_list>

#include "core/heap.h"
#include "core/objects.h"
#include "core/reason.h"
#include "core/utf8.h"

namespace kvr {
namespace {

// Nodes of rule r are [ruleFirstNode[r], end id); the end id is also the
// smallest successor id that means "accept".
std::uint16_t ruleEndNode(const textnorm_regexpC4* rules, std::uint16_t r) {
  // Ranges store only their start; the end is the next start, or the total for the last one. With
  // starts 0 and 4 and 9 nodes, rule 0 ends at 4 and rule 1 at 9. Starts must therefore not
  // decrease, which textnorm_validateRules checks.
  return r + 1u < rules->ruleCount ? rules->ruleFirstNode[r + 1] : rules->nodeCount;
}
std::uint16_t ruleEndEntry(const textnorm_regexpC4* rules, std::uint16_t r) {
  return r + 1u < rules->ruleCount ? rules->ruleFirstEntry[r + 1] : rules->entryCount;
}
std::uint16_t nodeEndSuccessor(const textnorm_regexpC4* rules, std::uint16_t n) {
  return n + 1u < rules->nodeCount ? rules->nodeFirstSuccessor[n + 1] : rules->successorCount;
}
std::uint16_t classEndMember(const textnorm_regexpC4* rules, std::uint16_t k) {
  return k + 1u < rules->classCount ? rules->classFirstMember[k + 1] : rules->memberCount;
}

const std::uint8_t* stringPool(const textnorm_regexpC4* rules) {
  return reinterpret_cast<const std::uint8_t*>(rules->stringPool);
}
const std::uint8_t* charPool(const textnorm_regexpC4* rules) {
  return reinterpret_cast<const std::uint8_t*>(rules->charPool);
}

// The code point at a character-pool offset (validated to decode).
std::int32_t poolCharacter(const textnorm_regexpC4* rules, std::uint16_t offset) {
  std::uint16_t i = offset;
  return utf8_decodeNext(charPool(rules), &i, rules->charPoolSize);
}

bool isClassMember(const textnorm_regexpC4* rules, const TextnormNode& node, std::int32_t c) {
  for (std::uint16_t m = node.firstMember; m < node.endMember; ++m)
    if (poolCharacter(rules, rules->members[m]) == c) return true;
  return false;
}

// Whether the character at *pos passes a one-character node (class, single
// character, any); *pos moves past it. False at the end of the text or on a
// byte that does not decode (then *pos is unchanged).
bool testCharacter(const textnorm_regexpC4* rules, const TextnormNode& node, const std::uint8_t* text,
                   std::uint16_t length, std::uint16_t* pos) {
  const std::int32_t c = utf8_decodeNext(text, pos, length);
  if (c < 0) return false;
  switch (node.kind) {
    case TextnormNodeKind::kAny:
      return true;
    case TextnormNodeKind::kClass:
      return isClassMember(rules, node, c) != node.negate;
    default:
      return (c == node.character) != node.negate;
  }
}

bool literalAt(const TextnormNode& node, const std::uint8_t* text, std::uint16_t length, std::uint16_t p) {
  // The sum is taken in 32 bits: near the top of the 16-bit range it would wrap and let memcmp
  // read past the text.
  return std::uint32_t{p} + node.literalLength <= length && std::memcmp(text + p, node.literal, node.literalLength) == 0;
}

// Node test at p: success and the position after the node's match.
bool testNode(const textnorm_regexpC4* rules, const TextnormNode& node, const std::uint8_t* text, std::uint16_t length,
              std::uint16_t p, std::uint16_t* after) {
  *after = p;
  switch (node.kind) {
    case TextnormNodeKind::kBegin:
      return (p == 0) != node.negate;
    case TextnormNodeKind::kEnd:
      return (p == length) != node.negate;
    case TextnormNodeKind::kLiteral:
      if (!literalAt(node, text, length, p)) return false;
      *after = static_cast<std::uint16_t>(p + node.literalLength);
      return true;
    default:
      return testCharacter(rules, node, text, length, after);
  }
}

// A parsed escape of a replacement template.
struct Escape {
  enum Kind { kNone, kSeparator, kGroup } kind = kNone;
  std::uint32_t length = 0;  // template bytes it takes
  std::uint8_t group = 0;
  std::int64_t shift = 0;
};

// Reads one escape at t. "\2+32" gives group 2, shift 32 and length 5. The separator "\." yields
// no output and only keeps a following digit out of a group number, as in "\1\.5". Each digit loop
// stops at the first other byte, so the template's NUL ends it.
Escape parseEscape(const std::uint8_t* t) {
  Escape e;
  if (!textnorm_isEscape(t[0])) return e;
  if (t[1] == '.') {
    e.kind = Escape::kSeparator;
    e.length = 2;
    return e;
  }
  if (t[1] < '0' || t[1] > '9') return e;  // kept literally, backslash included
  std::uint32_t i = 1;
  std::uint32_t n = 0;
  // Group numbers wrap at 256 to fit the group byte of the node flags: 258 means group 2.
  for (; t[i] >= '0' && t[i] <= '9'; ++i) n = (n * 10 + (t[i] - '0')) % 256;
  e.kind = Escape::kGroup;
  e.group = static_cast<std::uint8_t>(n);
  if (t[i] == '+' || t[i] == '-') {
    const bool minus = t[i] == '-';
    ++i;
    std::int64_t k = 0;
    // Shifts past the code-point range all give spaces; saturate so the sum cannot overflow.
    for (; t[i] >= '0' && t[i] <= '9'; ++i) k = k < 100000000 ? k * 10 + (t[i] - '0') : k;
    e.shift = minus ? -k : k;
  }
  e.length = i;
  return e;
}

// The bytes one shifted character becomes: its UTF-8 form, or one space.
std::uint16_t shiftedCharacter(std::int32_t c, std::int64_t shift, std::uint8_t out[4]) {
  // A failed decode is carried as -1, so it ends as a space just like a sum below 0 or above
  // 0x1FFFFF. With shift -32, 'a' (97) becomes 'A' (65).
  const std::int64_t v = c < 0 ? -1 : c + shift;
  std::uint16_t n = 0;
  if (v >= 0 && v < 0x200000 && utf8_encode(static_cast<std::uint32_t>(v), out, &n, 4) == 0 && n > 0) return n;
  out[0] = ' ';
  return 1;
}

// Calls fn(bytes, count) for each output piece of a group text, shifted or not.
template <class Fn>
void forGroupText(const std::uint8_t* span, std::uint16_t from, std::uint16_t to, std::int64_t shift, Fn fn) {
  if (shift == 0) {
    fn(span + from, static_cast<std::uint16_t>(to - from));
    return;
  }
  std::uint16_t i = from;
  while (i < to) {
    // The limit is the group's end, so a character that runs over it fails to decode.
    std::int32_t c = utf8_decodeNext(span, &i, to);
    if (c < 0) ++i;  // a group cut inside a character: that byte becomes a space
    std::uint8_t out[4];
    fn(out, shiftedCharacter(c, shift, out));
  }
}

// Calls literal(bytes, count) and group(escape) for each piece of a template.
template <class Lit, class Grp>
void forTemplate(const std::uint8_t* tmpl, Lit literal, Grp group) {
  // Plain bytes gather in a run from spanStart and go out together when an escape or the end
  // comes: "ab\1c" gives literal "ab", group 1, literal "c". A backslash that starts no escape
  // stays in the run.
  std::uint32_t i = 0;
  std::uint32_t spanStart = 0;
  while (tmpl[i]) {
    const Escape e = parseEscape(tmpl + i);
    if (e.kind == Escape::kNone) {
      ++i;
      continue;
    }
    if (i > spanStart) literal(tmpl + spanStart, i - spanStart);
    if (e.kind == Escape::kGroup) group(e);
    i += e.length;
    spanStart = i;
  }
  if (i > spanStart) literal(tmpl + spanStart, i - spanStart);
}

// Templates may be shorter than the prefix and end the pool: compare up to their NUL.
bool isConditionAction(const std::uint8_t* tmpl) { return std::strncmp(reinterpret_cast<const char*>(tmpl), "COND", 4) == 0; }

int hexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads an action such as "COND|0004": byte 4 is the operator, bytes 5 to 8 the hex value. With
// mask 0x0003, "|" and 0004 give 0x0007; another operator means AND, so 0001 leaves 0x0001. The
// AND keeps bit 15 as it is. The digits are not checked here, since validTemplate refuses
// malformed ones.
void applyConditionAction(TextnormMatcher* m, const std::uint8_t* tmpl) {
  std::uint16_t v = 0;
  for (int i = 5; i < 9; ++i) v = static_cast<std::uint16_t>((v << 4) | hexDigit(tmpl[i]));
  if (tmpl[4] == '|')
    m->mask = static_cast<std::uint16_t>(m->mask | v);
  else
    m->mask = static_cast<std::uint16_t>(m->mask & (v | 0x8000));
}

void appendTrace(std::uint16_t** trace, std::uint16_t rule) {
  if (!trace) return;
  // The entry count comes from the block's size, so the block must hold the list and nothing more.
  // The new rule overwrites the old end mark and a new mark follows: a list of only the mark has n
  // = 1 and becomes rule, mark.
  std::uint64_t n = DBMemSize(*trace) / sizeof(std::uint16_t);
  *trace = static_cast<std::uint16_t*>(DBRealloc(*trace, (n + 1) * sizeof(std::uint16_t)));
  (*trace)[n - 1] = rule;
  (*trace)[n] = kTextnormTraceEnd;
}

// Depth-first search for a path from the entry node matched at [start,
// firstEnd) to an accept id. On success the path fills the matcher and *end
// is the match's end.
bool findPath(TextnormMatcher* m, std::uint16_t rule, std::uint16_t entry, std::uint16_t start, std::uint16_t firstEnd,
              const std::uint8_t* text, std::uint16_t length, std::uint16_t* end) {
  const textnorm_regexpC4* rules = m->rules;
  const std::uint16_t endId = ruleEndNode(rules, rule);
  // Each path entry keeps a node, the next successor to try and the position where that node's
  // match begins. Entry 0 is already matched by the caller, so pos starts behind it.
  textnorm_setEntry(m, 0, entry, rules->nodeFirstSuccessor[entry], start);
  m->depth = 1;
  std::uint16_t pos = firstEnd;
  // The successor last tested, kept decoded while consecutive tests use it.
  std::uint16_t cachedId = 0xFFFF;
  TextnormNode cached{};
  for (;;) {
    const std::uint16_t i = static_cast<std::uint16_t>(m->depth - 1);
    const std::uint16_t node = m->pathNodes[i];
    const std::uint16_t cursor = m->pathCursors[i];
    if (cursor < nodeEndSuccessor(rules, node)) {
      const std::uint16_t next = rules->successors[cursor];
      // The cursor moves before the test, so coming back to this node resumes with its next
      // alternative. Successors are tried in stored order and the first full path wins, even if a
      // later one would match more text.
      m->pathCursors[i] = static_cast<std::uint16_t>(cursor + 1);
      if (next >= endId) {
        // A path that cannot grow further counts as a dead end, and the search goes on with other
        // branches. The accept entry stores pos as the match's end, which textnorm_findGroupSpan
        // needs to close a group at the end of the path.
        if (!textnorm_setEntry(m, m->depth, endId, 0, pos)) continue;
        ++m->depth;
        *end = pos;
        return true;
      }
      // The initial 0xFFFF cannot clash with a node: endId is at most 65535, so that id was
      // already taken as accept above.
      if (next != cachedId) {
        cached = textnorm_initNode(rules, next);
        cachedId = next;
      }
      std::uint16_t after;
      if (testNode(rules, cached, text, length, pos, &after) &&
          textnorm_setEntry(m, m->depth, next, rules->nodeFirstSuccessor[next], pos)) {
        ++m->depth;
        pos = after;
      }
      continue;
    }
    if (i == 0) return false;
    // Backtracking: this node's match began where its predecessor's ended, so the predecessor's
    // next successor is tested from there.
    pos = m->pathPositions[i];
    --m->depth;
  }
}

// Replaces [s, e) of the text by the template's output; the text block in
// *text may move. False (nothing changed) when the result would be longer
// than the matcher can address.
bool replaceSpan(TextnormMatcher* m, char** text, std::uint16_t s, std::uint16_t e, const std::uint8_t* tmpl,
                 std::uint16_t* outLength) {
  // The matched bytes are copied first because the move and the writes below overwrite them while
  // groups still need them. An empty match needs no block; saved only gives memcpy a valid
  // pointer.
  const std::uint16_t spanLength = static_cast<std::uint16_t>(e - s);
  std::uint8_t saved[1];
  std::uint8_t* span = spanLength ? static_cast<std::uint8_t*>(DBMalloc(spanLength)) : saved;
  std::memcpy(span, *text + s, spanLength);

  // Path positions relative to the match start.
  auto groupSpan = [&](const Escape& g, std::uint16_t* from, std::uint16_t* to) {
    if (!textnorm_findGroupSpan(m, g.group, from, to)) return false;
    *from = static_cast<std::uint16_t>(*from - s);
    *to = static_cast<std::uint16_t>(*to - s);
    return true;
  };
  // The first pass over the template only adds up its output, so the size is known before the text
  // changes. The second pass must produce the same pieces, or the output would not meet the moved
  // tail.
  std::uint64_t out = 0;
  forTemplate(
      tmpl, [&](const std::uint8_t*, std::uint32_t n) { out += n; },
      [&](const Escape& g) {
        std::uint16_t from, to;
        if (groupSpan(g, &from, &to)) forGroupText(span, from, to, g.shift, [&](const std::uint8_t*, std::uint16_t n) { out += n; });
      });

  const std::uint64_t length = std::strlen(*text);
  const std::uint64_t newLength = length - spanLength + out;
  if (newLength > kTextnormMaxTextBytes) {
    if (spanLength) DBFree(span);
    return false;
  }
  // Grow the block only when the result does not fit it, and then to twice
  // the result: a rule that keeps lengthening the text costs amortised copies,
  // and the block never runs ahead of the text.
  if (newLength + 1 > DBMemSize(*text)) {
    const std::uint64_t grown = 2 * (newLength + 1);
    *text = static_cast<char*>(DBRealloc(*text, grown < kTextnormMaxTextBytes + 1 ? grown : kTextnormMaxTextBytes + 1));
  }
  // Moves the tail with its NUL, after any growth and before the output is written. In "ab12cd"
  // with [2, 4) replaced by 3 bytes, the 3 bytes from 4 on go to 5.
  std::memmove(*text + s + out, *text + e, length - e + 1);

  std::uint8_t* w = reinterpret_cast<std::uint8_t*>(*text) + s;
  auto put = [&](const std::uint8_t* bytes, std::uint32_t n) {
    std::memcpy(w, bytes, n);
    w += n;
  };
  forTemplate(tmpl, put, [&](const Escape& g) {
    std::uint16_t from, to;
    if (groupSpan(g, &from, &to)) forGroupText(span, from, to, g.shift, put);
  });
  if (spanLength) DBFree(span);
  *outLength = static_cast<std::uint16_t>(out);
  return true;
}

// One rule over the whole text; returns whether it acted (for the trace).
bool runRule(TextnormMatcher* m, std::uint16_t r, char** text) {
  const textnorm_regexpC4* rules = m->rules;
  const std::uint16_t condition = rules->ruleCondition[r];
  const std::uint8_t* tmpl = stringPool(rules) + rules->ruleTemplate[r];
  const bool action = isConditionAction(tmpl);
  // Byte 9 of an action template is its NUL or a "!", which holds the action back until it is
  // known that nothing matched.
  const bool deferred = action && tmpl[9] == '!';
  const bool rescan = (condition & kTextnormRescan) != 0;
  std::uint32_t count = 0;
  bool emptied = false;
  // Entry nodes are tried in turn, each over the text as the earlier ones left it, so their order
  // matters.
  for (std::uint16_t k = rules->ruleFirstEntry[r]; k < ruleEndEntry(rules, r) && !emptied; ++k) {
    const std::uint16_t entry = rules->entryNodes[k];
    const TextnormNode first = textnorm_initNode(rules, entry);
    std::uint32_t rewrites = 0;
    std::uint32_t p = 0;
    for (;;) {
      // Pointer and length are taken anew on each turn, because replaceSpan may move the block and
      // change its length.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(*text);
      const auto length = static_cast<std::uint16_t>(std::strlen(*text));
      if (p >= length) break;
      std::uint16_t s, firstEnd, e;
      if (!textnorm_matchNode(rules, first, bytes, length, static_cast<std::uint16_t>(p), &s, &firstEnd)) break;
      if (!findPath(m, r, entry, s, firstEnd, bytes, length, &e)) {
        // No path from here: go past the entry node's match, or one byte on after an empty match,
        // so that the scan advances.
        p = firstEnd > s ? firstEnd : s + 1u;
        continue;
      }
      // Bounds the work for one entry node: a rescanning rule that turns "a" into "aa" would keep
      // matching its own output.
      if (rewrites == kTextnormMaxRewrites) break;
      ++rewrites;
      if (action) {
        ++count;
        if (!deferred) applyConditionAction(m, tmpl);
        if (!rescan) break;
        p = s;
        continue;
      }
      std::uint16_t out;
      if (!replaceSpan(m, text, s, e, tmpl, &out)) break;
      ++count;
      if ((*text)[0] == 0) {
        emptied = true;
        break;
      }
      // With rescan the scan resumes at the start of the output, so the rule can match what it has
      // just written; otherwise it resumes behind it. A match at 2 with 3 bytes of output goes on
      // at 2 or at 5.
      p = rescan ? s : s + out;
    }
  }
  // A held-back action changes the mask only now, when no entry node led to a match.
  if (count == 0 && deferred) {
    applyConditionAction(m, tmpl);
    return true;
  }
  return count > 0;
}

}  // namespace

// Unpacks a node: the flag bits decide whether value is a string offset, a class index, a marker
// or a character offset, and the high byte of the flags is the group. The literal points into the
// pool, so the node must not outlive the rules. validNode tests the flags in the same order; keep
// the two in step.
TextnormNode textnorm_initNode(const textnorm_regexpC4* rules, std::uint16_t node) {
  TextnormNode n{};
  const std::uint16_t flags = rules->nodeFlags[node];
  const std::uint16_t value = rules->nodeValue[node];
  n.negate = (flags & kTextnormNegate) != 0;
  n.group = static_cast<std::uint8_t>(flags >> 8);
  if (flags & kTextnormLiteral) {
    n.kind = TextnormNodeKind::kLiteral;
    n.literal = stringPool(rules) + value;
    n.literalLength = static_cast<std::uint16_t>(std::strlen(reinterpret_cast<const char*>(n.literal)));
  } else if (flags & kTextnormClass) {
    n.kind = TextnormNodeKind::kClass;
    n.firstMember = rules->classFirstMember[value];
    n.endMember = classEndMember(rules, value);
  } else if (value == kTextnormBeginMarker) {
    n.kind = TextnormNodeKind::kBegin;
  } else if (value == kTextnormAnyMarker) {
    n.kind = TextnormNodeKind::kAny;
  } else if (value == kTextnormEndMarker) {
    n.kind = TextnormNodeKind::kEnd;
  } else {
    n.kind = TextnormNodeKind::kChar;
    n.character = poolCharacter(rules, value);
  }
  return n;
}

// Finds the first match at or after from, whereas testNode tests one position only. runRule uses
// it to find the places where a path may start.
bool textnorm_matchNode(const textnorm_regexpC4* rules, const TextnormNode& node, const std::uint8_t* text,
                        std::uint16_t length, std::uint16_t from, std::uint16_t* start, std::uint16_t* end) {
  switch (node.kind) {
    case TextnormNodeKind::kBegin:
      if (!node.negate) {
        if (from != 0) return false;
        *start = *end = 0;
        return true;
      }
      // Negated: an empty match wherever the text is not at its start.
      if (from == 0) {
        std::uint16_t next = 0;
        // The first position that is not the start lies behind the first character: 2 when that
        // takes two bytes.
        if (utf8_decodeNext(text, &next, length) < 0) return false;
        from = next;
      }
      *start = *end = from;
      return true;
    case TextnormNodeKind::kEnd:
      if (!node.negate) {
        *start = *end = length;
        return true;
      }
      if (from >= length) return false;
      *start = *end = from;
      return true;
    case TextnormNodeKind::kLiteral:
      // q is 32 bits wide so that neither it nor the sum wraps near the largest text. An empty
      // literal matches at from itself.
      for (std::uint32_t q = from; q + node.literalLength <= length; ++q) {
        if (node.literalLength == 0 || literalAt(node, text, length, static_cast<std::uint16_t>(q))) {
          *start = static_cast<std::uint16_t>(q);
          *end = static_cast<std::uint16_t>(q + node.literalLength);
          return true;
        }
        if (node.literalLength == 0) break;
      }
      return false;
    default:
      for (std::uint16_t q = from; q < length;) {
        std::uint16_t after = q;
        if (testCharacter(rules, node, text, length, &after)) {
          *start = q;
          *end = after;
          return true;
        }
        // A failed test still moves after past the character it decoded; a byte that does not
        // decode needs the step of one.
        q = after > q ? after : static_cast<std::uint16_t>(q + 1);
      }
      return false;
  }
}

// Writes one path entry, growing the three parallel tables together. It leaves depth alone:
// findPath raises that once the step has succeeded. index may be at most the current capacity,
// because the tables grow by one step only.
bool textnorm_setEntry(TextnormMatcher* m, std::uint16_t index, std::uint16_t node, std::uint16_t cursor,
                       std::uint16_t position) {
  if (index >= m->capacity) {
    if (m->capacity >= kTextnormMaxPath) return false;
    const std::uint64_t grown = std::uint64_t{m->capacity} + kTextnormPathStep;
    for (std::uint16_t** table : {&m->pathNodes, &m->pathCursors, &m->pathPositions})
      *table = static_cast<std::uint16_t*>(DBRealloc(*table, grown * sizeof(std::uint16_t)));
    m->capacity = static_cast<std::uint16_t>(grown);
  }
  m->pathNodes[index] = node;
  m->pathCursors[index] = cursor;
  m->pathPositions[index] = position;
  return true;
}

// A group is the first unbroken run of path entries whose nodes carry its number. It begins at the
// first entry's position and ends where the entry behind the run begins. With groups 1, 2, 2 at
// positions 0, 2, 3 and the accept entry at 5, group 2 is [2, 5).
bool textnorm_findGroupSpan(const TextnormMatcher* m, std::uint8_t group, std::uint16_t* start, std::uint16_t* end) {
  if (m->depth == 0) return false;
  // The accept entry holds an id that may lie past the node arrays, so its flags must not be read;
  // only its position is used.
  const std::uint16_t last = static_cast<std::uint16_t>(m->depth - 1);  // the final entry
  auto groupOf = [&](std::uint16_t i) { return static_cast<std::uint8_t>(m->rules->nodeFlags[m->pathNodes[i]] >> 8); };
  for (std::uint16_t i = 0; i < last; ++i) {
    if (groupOf(i) != group) continue;
    std::uint16_t j = i + 1;
    while (j < last && groupOf(j) == group) ++j;
    *start = m->pathPositions[i];
    *end = m->pathPositions[j];
    return true;
  }
  return false;
}

TextnormMatcher* textnorm_createMatcher(const textnorm_regexpC4* rules) {
  auto* m = DBNew<TextnormMatcher>();
  // Only the pointer is kept, so the rules must outlive the matcher's last run.
  m->rules = rules;
  m->capacity = kTextnormPathStep;
  m->pathNodes = DBAllocArray<std::uint16_t>(kTextnormPathStep);
  m->pathCursors = DBAllocArray<std::uint16_t>(kTextnormPathStep);
  m->pathPositions = DBAllocArray<std::uint16_t>(kTextnormPathStep);
  return m;
}

// Does not read the rules; kvrPronunDestroy relies on this, as it frees the rule set first.
void textnorm_destroyMatcher(TextnormMatcher* m) {
  if (!m) return;
  DBFree(m->pathNodes);
  DBFree(m->pathCursors);
  DBFree(m->pathPositions);
  DBFree(m);
}

void textnorm_destroyRules(textnorm_regexpC4* rules) { Obj_delete<textnorm_regexpC4>(nullptr, rules); }

// Takes ownership of text: the caller goes on with the returned block, which may be a different
// one, or gets NULL after an overlong input was freed. ruleIndex picks one rule, its condition
// still applied, or -1 for all rules.
char* textnorm_apply(char* text, TextnormMatcher* m, std::int16_t ruleIndex, std::uint16_t conditionMask,
                     std::uint16_t** trace, std::uint32_t* status) {
  if (!text) {
    if (status) *status = kTextnormNoText;
    return nullptr;
  }
  const std::size_t length = std::strlen(text);
  if (length > kTextnormMaxTextBytes) {
    DBFree(text);
    return nullptr;
  }
  // Bytes that do not decode become spaces, so every later decode succeeds.
  auto* bytes = reinterpret_cast<std::uint8_t*>(text);
  for (std::uint16_t i = 0; i < length;) {
    if (utf8_decodeNext(bytes, &i, static_cast<std::uint16_t>(length)) < 0) bytes[i++] = ' ';
  }
  if (trace) {
    *trace = DBAllocArray<std::uint16_t>(1);
    (*trace)[0] = kTextnormTraceEnd;
  }
  m->mask = static_cast<std::uint16_t>(conditionMask & 0x7FFF);
  const textnorm_regexpC4* rules = m->rules;
  for (std::uint16_t r = 0; r < rules->ruleCount; ++r) {
    if (ruleIndex != -1 && ruleIndex != r) continue;
    const std::uint16_t c = rules->ruleCondition[r] & 0x7FFF;
    // A rule runs when all its condition bits are set in the mask; 0 means no condition. Condition
    // 0x0003 under mask 0x0001 is skipped. The mask is read anew for each rule, as an earlier
    // action may have changed it.
    if (c != 0 && (rules->ruleCondition[r] & m->mask) != c) continue;
    if (runRule(m, r, &text)) appendTrace(trace, r);
  }
  return text;
}

// ---------------------------------------------------------------- validation

namespace {

// A terminated string starting at offset inside a pool.
bool terminatedIn(const char* pool, std::uint16_t size, std::uint16_t offset) {
  return offset < size && std::memchr(pool + offset, 0, size - offset) != nullptr;
}

// One whole UTF-8 character at offset inside the character pool.
bool characterIn(const textnorm_regexpC4* rules, std::uint16_t offset) {
  if (offset >= rules->charPoolSize) return false;
  return poolCharacter(rules, offset) >= 0;
}

// Tells whether a node passes without moving forward; negated begin and end nodes count too.
bool zeroWidth(const textnorm_regexpC4* rules, std::uint16_t n) {
  const TextnormNode node = textnorm_initNode(rules, n);
  return node.kind == TextnormNodeKind::kBegin || node.kind == TextnormNodeKind::kEnd ||
         (node.kind == TextnormNodeKind::kLiteral && node.literalLength == 0);
}

// A cycle among the rule's empty-matching nodes, found by an iterative
// depth-first walk (colour 1 on the walk's stack, 2 done).
bool hasEmptyCycle(const textnorm_regexpC4* rules, std::uint16_t first, std::uint16_t endId) {
  // Such a cycle would let findPath go round at one position, growing the path without reading
  // text. A cycle through a consuming node is allowed, as each round takes text and the text ends.
  const std::uint32_t count = endId - first;
  if (count == 0) return false;
  // A node is coloured when pushed and not pushed again, so count entries hold the deepest walk.
  auto* colour = DBAllocArray<std::uint8_t>(count);
  auto* stackNode = DBAllocArray<std::uint16_t>(count);
  auto* stackCursor = DBAllocArray<std::uint16_t>(count);
  bool cycle = false;
  for (std::uint16_t root = first; root < endId && !cycle; ++root) {
    if (colour[root - first] || !zeroWidth(rules, root)) continue;
    std::uint32_t top = 0;
    stackNode[0] = root;
    stackCursor[0] = rules->nodeFirstSuccessor[root];
    colour[root - first] = 1;
    while (!cycle) {
      const std::uint16_t n = stackNode[top];
      std::uint16_t& cur = stackCursor[top];
      if (cur < nodeEndSuccessor(rules, n)) {
        const std::uint16_t s = rules->successors[cur++];
        if (s >= endId || !zeroWidth(rules, s)) continue;
        // Reaching a node still on the stack closes a cycle, a node that is its own successor
        // included. A finished node led to none and is not walked again.
        if (colour[s - first] == 1) cycle = true;
        if (colour[s - first]) continue;
        colour[s - first] = 1;
        ++top;
        stackNode[top] = s;
        stackCursor[top] = rules->nodeFirstSuccessor[s];
        continue;
      }
      colour[n - first] = 2;
      if (top == 0) break;
      --top;
    }
  }
  DBFree(colour);
  DBFree(stackNode);
  DBFree(stackCursor);
  return cycle;
}

bool validTemplate(const textnorm_regexpC4* rules, std::uint16_t r, char* reason, std::size_t size) {
  const std::uint16_t offset = rules->ruleTemplate[r];
  if (!terminatedIn(rules->stringPool, rules->stringPoolSize, offset))
    return failWithReason(reason, size, "rule %u: template at %u is not a terminated string in the string pool", r, offset);
  const auto* t = stringPool(rules) + offset;
  if (!isConditionAction(t)) return true;
  const std::size_t n = std::strlen(reinterpret_cast<const char*>(t));
  // "COND|0004" has 9 bytes, or 10 with a final "!". The fixed form lets runRule read byte 9 and
  // applyConditionAction bytes 5 to 8 without a length test. Plain replacement text that starts
  // with "COND" is refused unless it fits this form.
  bool ok = (n == 9 || (n == 10 && t[9] == '!'));
  for (int i = 5; ok && i < 9; ++i) ok = hexDigit(t[i]) >= 0;
  if (!ok) return failWithReason(reason, size, "rule %u: malformed condition action \"%s\"", r, reinterpret_cast<const char*>(t));
  return true;
}

bool validNode(const textnorm_regexpC4* rules, std::uint16_t r, std::uint16_t n, char* reason, std::size_t size) {
  const std::uint16_t flags = rules->nodeFlags[n];
  const std::uint16_t value = rules->nodeValue[n];
  if (flags & kTextnormLiteral) {
    if (!terminatedIn(rules->stringPool, rules->stringPoolSize, value))
      return failWithReason(reason, size, "node %u: string at %u is not a terminated string in the string pool", n, value);
  } else if (flags & kTextnormClass) {
    if (value >= rules->classCount)
      return failWithReason(reason, size, "node %u: class %u of %u classes", n, value, rules->classCount);
  } else if (value != kTextnormBeginMarker && value != kTextnormAnyMarker && value != kTextnormEndMarker &&
             !characterIn(rules, value)) {
    return failWithReason(reason, size, "node %u: character at %u is not a character in the character pool", n, value);
  }
  const std::uint16_t firstSucc = rules->nodeFirstSuccessor[n];
  const std::uint16_t endSucc = nodeEndSuccessor(rules, n);
  if (firstSucc > endSucc || endSucc > rules->successorCount)
    return failWithReason(reason, size, "node %u: successors %u to %u outside the list of %u", n, firstSucc, endSucc,
                          rules->successorCount);
  for (std::uint16_t k = firstSucc; k < endSucc; ++k) {
    const std::uint16_t s = rules->successors[k];
    // Only the lower bound is checked, because ids at or above the rule's end mean accept.
    if (s < rules->ruleFirstNode[r])
      return failWithReason(reason, size, "node %u: successor %u belongs to another rule", n, s);
  }
  return true;
}

}  // namespace

// Works from the outside in: first that the arrays exist, then the ranges over them, then what the
// entries point to, so that a step reads only what earlier ones have checked. The first failure
// ends the check and gives the reason.
bool textnorm_validateRules(const textnorm_regexpC4* rules, char* reason, std::size_t size) {
  if (!rules) return failWithReason(reason, size, "no rule set");
  const struct {
    std::uint16_t count;
    const void* data;
    const char* what;
  } arrays[] = {
      {rules->ruleCount, rules->ruleExtra, "rule words"},
      {rules->ruleCount, rules->ruleFirstNode, "rule node ranges"},
      {rules->ruleCount, rules->ruleFirstEntry, "rule entry ranges"},
      {rules->ruleCount, rules->ruleTemplate, "rule templates"},
      {rules->ruleCount, rules->ruleCondition, "rule conditions"},
      {rules->entryCount, rules->entryNodes, "entry nodes"},
      {rules->nodeCount, rules->nodeFlags, "node flags"},
      {rules->nodeCount, rules->nodeValue, "node values"},
      {rules->nodeCount, rules->nodeFirstSuccessor, "node successor ranges"},
      {rules->successorCount, rules->successors, "successors"},
      {rules->classCount, rules->classFirstMember, "class member ranges"},
      {rules->memberCount, rules->members, "class members"},
      {rules->stringPoolSize, rules->stringPool, "string pool"},
      {rules->charPoolSize, rules->charPool, "character pool"},
  };
  for (const auto& a : arrays)
    if (a.count > 0 && !a.data) return failWithReason(reason, size, "%s missing", a.what);

  for (std::uint16_t k = 0; k < rules->classCount; ++k) {
    const std::uint16_t first = rules->classFirstMember[k];
    const std::uint16_t end = classEndMember(rules, k);
    if (first > end || end > rules->memberCount)
      return failWithReason(reason, size, "class %u: members %u to %u outside the list of %u", k, first, end,
                            rules->memberCount);
  }
  for (std::uint16_t m = 0; m < rules->memberCount; ++m)
    if (!characterIn(rules, rules->members[m]))
      return failWithReason(reason, size, "class member %u: character at %u is not a character in the character pool", m,
                            rules->members[m]);

  for (std::uint16_t r = 0; r < rules->ruleCount; ++r) {
    const std::uint16_t firstNode = rules->ruleFirstNode[r];
    const std::uint16_t endId = ruleEndNode(rules, r);
    if (firstNode > endId || endId > rules->nodeCount)
      return failWithReason(reason, size, "rule %u: nodes %u to %u outside the %u nodes", r, firstNode, endId,
                            rules->nodeCount);
    const std::uint16_t firstEntry = rules->ruleFirstEntry[r];
    const std::uint16_t endEntry = ruleEndEntry(rules, r);
    if (firstEntry > endEntry || endEntry > rules->entryCount)
      return failWithReason(reason, size, "rule %u: entries %u to %u outside the list of %u", r, firstEntry, endEntry,
                            rules->entryCount);
    // Without an entry node the rule could not start a match.
    if (firstEntry == endEntry) return failWithReason(reason, size, "rule %u has no entry node", r);
    for (std::uint16_t k = firstEntry; k < endEntry; ++k)
      if (rules->entryNodes[k] < firstNode || rules->entryNodes[k] >= endId)
        return failWithReason(reason, size, "rule %u: entry node %u is not one of its nodes", r, rules->entryNodes[k]);
    if (!validTemplate(rules, r, reason, size)) return false;
    for (std::uint16_t n = firstNode; n < endId; ++n)
      if (!validNode(rules, r, n, reason, size)) return false;
    // Must follow the node checks: the walk reads strings and successor lists that validNode has
    // just accepted.
    if (hasEmptyCycle(rules, firstNode, endId))
      return failWithReason(reason, size, "rule %u: a cycle of nodes that match nothing", r);
  }
  return true;
}

}  // namespace kvr
