#include "grammar/expression.h"

#include <algorithm>
#include <cstring>

#include "core/heap.h"
#include "grammar/errtext.h"
#include "grammar/graph.h"
#include "grammar/scratch.h"

namespace kvr {

namespace {

// Longest text a status keeps; longer details are cut there anyway.
constexpr std::uint64_t kDetailMax = 1023;

bool isWhitespace(std::uint32_t c) { return c == 9 || c == 10 || c == 13 || c == 32; }

// The closing bracket of an opening one, or 0 when c opens no group.
char closerOf(std::uint32_t c, bool extended) {
  switch (c) {
    case '(': return ')';
    case '[': return ']';
    case '{': return extended ? '}' : 0;
    case '<': return extended ? '>' : 0;
    default: return 0;
  }
}

// The character at p, of which at most `avail` bytes may be read: its length
// 1 to 6 and its code point, or 0 when the bytes are no valid character. The
// continuation bytes are read one by one, so a NUL ends a cut-off sequence
// before anything past it is read.
std::uint32_t decodeChar(const char* p, std::uint64_t avail, std::uint32_t* cp) {
  if (avail == 0) return 0;
  const auto lead = static_cast<std::uint8_t>(p[0]);
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  }
  std::uint32_t length = 0;
  for (std::uint8_t bit = 0x40; lead & bit; bit >>= 1) ++length;
  // length: the continuation bytes the lead announces (1 for 110xxxxx ... 5 for 1111110x).
  if (length < 1 || length > 5 || avail < length + 1u) return 0;
  std::uint32_t value = lead & (0x3Fu >> length);
  for (std::uint32_t i = 1; i <= length; ++i) {
    const auto b = static_cast<std::uint8_t>(p[i]);
    if ((b & 0xC0) != 0x80) return 0;
    value = value << 6 | (b & 0x3F);
  }
  *cp = value;
  return length + 1;
}

int detailLength(const char* from, const char* strEnd) {
  const std::uint64_t n = static_cast<std::uint64_t>(strEnd - from);
  return static_cast<int>(n < kDetailMax ? n : kDetailMax);
}

// What the walks of one parse level share. Messages that quote the rest of
// the text run to strEnd, the end of the level's whole expression, also when
// the walk reads one alternative of it.
struct Source {
  const char* strEnd;
  bool extended;
  ErrorStatus* status;
};

// The character at p before end, or 0 after setting code 2.
std::uint32_t readChar(const Source& src, const char* p, const char* end, std::uint32_t* cp) {
  const std::uint32_t n = decodeChar(p, static_cast<std::uint64_t>(end - p), cp);
  if (n == 0) ErrorStatus_set(src.status, kStatusUtf8, "%.*s", detailLength(p, src.strEnd), p);
  return n;
}

// Where the previous character leaves the walk: a token begins after nothing
// (the start, or a group that has just closed) or after whitespace.
enum class Prev { None, Space, Other };

struct OpenGroup {
  char close;
  const char* content;  // the character after the opening bracket
};

// Bytes from text up to and including `close`, nested groups skipped; 0 with
// the status set. Nesting is tracked on a heap stack, so depth costs no
// machine stack.
std::uint32_t findClosing(const Source& src, const char* text, const char* end, char close) {
  Scratch<OpenGroup> open;
  scratchPush(open, OpenGroup{close, text});
  Prev prev = Prev::None;
  bool escaped = false;
  const char* p = text;
  while (p < end) {
    std::uint32_t c;
    const std::uint32_t n = readChar(src, p, end, &c);
    if (n == 0) {
      scratchFree(open);
      return 0;
    }
    p += n;
    if (escaped) {  // literal: no test, except that a backslash escapes again
      escaped = c == '\\';
      prev = Prev::Other;
      continue;
    }
    if (c == static_cast<std::uint8_t>(open.items[open.count - 1].close)) {
      // A closing bracket closes wherever it stands, also inside a word.
      if (--open.count == 0) {
        scratchFree(open);
        return static_cast<std::uint32_t>(p - text);
      }
      prev = Prev::None;
      continue;
    }
    if (c == '\\') {
      escaped = true;
      prev = Prev::Other;
      continue;
    }
    const char nested = prev != Prev::Other ? closerOf(c, src.extended) : 0;
    if (nested) {
      scratchPush(open, OpenGroup{nested, p});
      prev = Prev::None;
      continue;
    }
    prev = isWhitespace(c) ? Prev::Space : Prev::Other;
  }
  const OpenGroup& innermost = open.items[open.count - 1];
  ErrorStatus_set(src.status, kStatusSyntax, "No matching \"%c\" in: %.*s", innermost.close,
                  detailLength(innermost.content, src.strEnd), innermost.content);
  scratchFree(open);
  return 0;
}

struct Span {
  const char* begin;
  const char* end;
};

// Splits text[begin, end) at every "|" outside groups (groups are skipped
// whole where a bracket begins a token). The blanks after a bar are skipped,
// and the next alternative's first character is never a separator: a second
// bar there is a character of it, and a bracket directly after the bar opens
// nothing in this walk. false with the status set.
bool splitAlternatives(const Source& src, const char* begin, const char* end, Scratch<Span>& alternatives) {
  const char* p = begin;
  const char* altStart = begin;
  Prev prev = Prev::None;
  bool escaped = false;
  bool barIsCharacter = false;
  while (p < end) {
    std::uint32_t c;
    const std::uint32_t n = readChar(src, p, end, &c);
    if (n == 0) return false;
    if (escaped) {
      escaped = c == '\\';
      prev = Prev::Other;
      barIsCharacter = false;
      p += n;
      continue;
    }
    if (c == '|' && !barIsCharacter) {
      scratchPush(alternatives, Span{altStart, p});
      ++p;
      prev = Prev::Other;
      while (p < end && *p == ' ') {
        ++p;
        prev = Prev::Space;
      }
      altStart = p;
      barIsCharacter = true;
      continue;
    }
    barIsCharacter = false;
    if (c == '\\') {
      escaped = true;
      prev = Prev::Other;
      p += n;
      continue;
    }
    const char close = prev != Prev::Other ? closerOf(c, src.extended) : 0;
    if (close) {
      const std::uint32_t k = findClosing(src, p + n, end, close);
      if (k == 0) return false;
      p += n + k;
      prev = Prev::None;
      continue;
    }
    prev = isWhitespace(c) ? Prev::Space : Prev::Other;
    p += n;
  }
  scratchPush(alternatives, Span{altStart, end});
  return true;
}

// The tokens of one alternative: a group token runs through its closing
// bracket and on to the next whitespace, a word to the next whitespace; an
// unescaped ";" ends either and stays its last character. false with the
// status set.
bool splitTokens(const Source& src, Span alt, Scratch<Span>& tokens) {
  const char* p = alt.begin;
  for (;;) {
    std::uint32_t c = 0;
    std::uint32_t n = 0;
    while (p < alt.end) {
      n = readChar(src, p, alt.end, &c);
      if (n == 0) return false;
      if (!isWhitespace(c)) break;
      p += n;
    }
    if (p >= alt.end) return true;
    const char* start = p;
    if (const char close = closerOf(c, src.extended)) {
      const std::uint32_t k = findClosing(src, p + n, alt.end, close);
      if (k == 0) return false;
      p += n + k;
    }
    bool escaped = false;
    while (p < alt.end) {
      n = readChar(src, p, alt.end, &c);
      if (n == 0) return false;
      if (escaped) {
        escaped = c == '\\';
      } else if (c == '\\') {
        escaped = true;
      } else if (isWhitespace(c)) {
        break;
      } else if (c == ';') {
        p += n;
        break;
      }
      p += n;
    }
    scratchPush(tokens, Span{start, p});
  }
}

bool isGroupSpan(Span s) {
  if (s.begin == s.end) return false;
  if (*s.begin && std::strchr("([{<", *s.begin)) return true;
  for (const char* p = s.begin; p < s.end; ++p)
    if (*p == ' ' || *p == '|') return true;
  return false;
}

// The graph of one level under construction: nodes and pool grow by doubling
// and are cut to their exact size when the graph is made. End entries are
// kGraphEndSentinel until then, so appending nodes never moves them.
struct Builder {
  Scratch<usearch_node5> nodes;
  Scratch<char> pool;
};

std::uint32_t addNode(Builder& b, std::uint16_t flags, Span name) {
  usearch_node5 node{};
  node.flags = flags;
  node.id = b.pool.count;
  for (const char* p = name.begin; p < name.end; ++p) scratchPush(b.pool, *p);
  scratchPush(b.pool, '\0');
  scratchPush(b.nodes, node);
  return b.nodes.count - 1;
}

void appendEntry(std::uint32_t*& list, std::uint32_t& count, std::uint32_t value) {
  list = edgeList_append(list, count, value);
  ++count;
}

// An edge; from may be the start, to the end.
void link(Builder& b, std::uint32_t from, std::uint32_t to) {
  if (from != kGraphStart) appendEntry(b.nodes.items[from].succ, b.nodes.items[from].succCount, to);
  if (to != kGraphEndSentinel) appendEntry(b.nodes.items[to].pred, b.nodes.items[to].predCount, from);
}

void freeBuilder(Builder& b) {
  for (std::uint32_t i = 0; i < b.nodes.count; ++i) {
    DBFree(b.nodes.items[i].succ);
    DBFree(b.nodes.items[i].pred);
  }
  scratchFree(b.nodes);
  scratchFree(b.pool);
}

// An alternative that is one group token: its first and last characters go
// (the brackets), "{" and "<" loop the node to itself, "[" and "{" add the
// bypass; a node left without a name is a null node.
void addLoneGroup(Builder& b, Span token) {
  std::uint32_t c;
  const char first = *token.begin;
  const char* inner = token.begin + decodeChar(token.begin, token.end - token.begin, &c);
  const char* last = token.begin;
  for (const char* p = token.begin; p < token.end; p += decodeChar(p, token.end - p, &c)) last = p;
  const Span name{inner, last > inner ? last : inner};
  const std::uint32_t node = addNode(b, name.begin == name.end ? kNodeNull : kNodeNamed, name);
  link(b, kGraphStart, node);
  link(b, node, kGraphEndSentinel);
  if (first == '{' || first == '<') link(b, node, node);
  if (first == '[' || first == '{') {
    const std::uint32_t bypass = addNode(b, kNodeBypass, Span{inner, inner});
    link(b, kGraphStart, bypass);
    link(b, bypass, kGraphEndSentinel);
  }
}

void addAlternative(Builder& b, const Scratch<Span>& tokens) {
  if (tokens.count == 1 && isGroupSpan(tokens.items[0])) {
    addLoneGroup(b, tokens.items[0]);
    return;
  }
  std::uint32_t prev = kGraphStart;
  for (std::uint32_t i = 0; i < tokens.count; ++i) {
    const std::uint32_t node = addNode(b, kNodeNamed, tokens.items[i]);
    link(b, prev, node);
    prev = node;
  }
  if (prev != kGraphStart) link(b, prev, kGraphEndSentinel);
}

// The builder's nodes and pool as a graph, ends in nodeCount form.
usearch_graph5* finishBuilder(Builder& b) {
  auto* g = DBNew<usearch_graph5>();
  g->nameOffset = kGraphNoName;
  g->nodeCount = b.nodes.count;
  g->poolSize = b.pool.count;
  if (b.nodes.count) {
    g->nodes = static_cast<usearch_node5*>(DBRealloc(b.nodes.items, std::uint64_t{b.nodes.count} * sizeof(usearch_node5)));
    for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
      usearch_node5& n = g->nodes[i];
      for (std::uint32_t j = 0; j < n.succCount; ++j)
        if (n.succ[j] == kGraphEndSentinel) n.succ[j] = g->nodeCount;
    }
  } else {
    DBFree(b.nodes.items);
  }
  if (b.pool.count) g->pool = static_cast<char*>(DBRealloc(b.pool.items, b.pool.count));
  else DBFree(b.pool.items);
  b = Builder{};
  return g;
}

// Steps up to the expansion: alternatives, tokens, lone groups, joined into
// one graph in text order. NULL with the status set.
usearch_graph5* buildLevel(const Source& src, const char* text, const char* end) {
  Scratch<Span> alternatives, tokens;
  Builder b;
  bool ok = splitAlternatives(src, text, end, alternatives);
  for (std::uint32_t a = 0; ok && a < alternatives.count; ++a) {
    tokens.count = 0;
    ok = splitTokens(src, alternatives.items[a], tokens);
    if (ok) addAlternative(b, tokens);
  }
  scratchFree(alternatives);
  scratchFree(tokens);
  if (!ok) {
    freeBuilder(b);
    return nullptr;
  }
  return finishBuilder(b);
}

void resizeList(std::uint32_t*& list, std::uint32_t count) {
  if (count == 0) DBFreeAndNull(list);
  else list = static_cast<std::uint32_t*>(DBRealloc(list, std::uint64_t{count} * sizeof(std::uint32_t)));
}

// Removes every entry equal to value, the last entry taking each one's slot,
// so that no entry is left naming a node about to be deleted.
void removeValue(std::uint32_t*& list, std::uint32_t& count, std::uint32_t value) {
  const std::uint32_t before = count;
  for (std::uint32_t i = 0; i < count;) {
    if (list[i] == value) list[i] = list[--count];
    else ++i;
  }
  if (count != before) resizeList(list, count);
}

// Membership marks over a graph's nodes for appendAbsent: slot e for node e,
// slot `count` for every boundary entry; a slot holds the stamp of the last
// list that held it.
struct Seen {
  std::uint32_t* stamps;
  std::uint32_t count;
  std::uint32_t stamp;
};

// Appends to the list each candidate it lacks, in candidate order, except
// `skip`: what adding the edges one by one with graph_addEdge gives, with one
// pass over the list instead of one per candidate.
void appendAbsent(std::uint32_t*& list, std::uint32_t& n, const std::uint32_t* candidates, std::uint32_t nc,
                  std::uint32_t skip, Seen& seen) {
  if (nc == 0) return;
  if (++seen.stamp == 0) {  // wrapped: old marks could match again
    std::memset(seen.stamps, 0, (std::uint64_t{seen.count} + 1) * sizeof(std::uint32_t));
    seen.stamp = 1;
  }
  auto slot = [&](std::uint32_t e) { return e < seen.count ? e : seen.count; };
  for (std::uint32_t k = 0; k < n; ++k) seen.stamps[slot(list[k])] = seen.stamp;
  list = static_cast<std::uint32_t*>(DBRealloc(list, (std::uint64_t{n} + nc) * sizeof(std::uint32_t)));
  for (std::uint32_t k = 0; k < nc; ++k)
    if (candidates[k] != skip && seen.stamps[slot(candidates[k])] != seen.stamp) {
      seen.stamps[slot(candidates[k])] = seen.stamp;
      list[n++] = candidates[k];
    }
  resizeList(list, n);
}

// Drops repeated entries of a sorted list.
void dropRepeats(std::uint32_t*& list, std::uint32_t& count) {
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < count; ++i)
    if (kept == 0 || list[i] != list[kept - 1]) list[kept++] = list[i];
  if (kept != count) resizeList(list, count = kept);
}

usearch_graph5* parseLevel(const char* text, std::uint32_t length, const char* name, bool extended,
                           ErrorStatus* status, std::uint32_t depth) {
  ErrorStatus_clear(status);
  const Source src{text + length, extended, status};
  usearch_graph5* g = buildLevel(src, text, text + length);
  if (!g) return nullptr;

  // Each node named by a group token becomes the graph of its text; the nodes
  // inserted for it are complete, so the walk goes on after them.
  for (std::uint32_t i = 0; i < g->nodeCount;) {
    const usearch_node5& n = g->nodes[i];
    const char* token = g->pool + n.id;
    if (!(n.flags & kNodeNamed) || !grammar_isGroupToken(token)) {
      ++i;
      continue;
    }
    const auto tokenLength = static_cast<std::uint32_t>(std::strlen(token));
    if (depth + 1 >= kMaxExpressionDepth) {
      ErrorStatus_set(status, kStatusSyntax, "Nesting deeper than %u levels in: %.*s",
                      static_cast<unsigned>(kMaxExpressionDepth), detailLength(token, token + tokenLength), token);
      graph_destroy(g);
      return nullptr;
    }
    usearch_graph5* sub = parseLevel(token, tokenLength, nullptr, extended, status, depth + 1);
    if (!sub) {
      graph_destroy(g);
      return nullptr;
    }
    const std::uint32_t k = graph_insertSubgraph(g, i, sub);
    if (k == kGraphFailed) {
      ErrorStatus_set(status, kStatusInternal2, "%s", "");
      graph_destroy(g);
      return nullptr;
    }
    i += k;
  }

  // Inserting a looped group into a looped node links the group's final nodes
  // to its entry nodes twice; one edge of each is kept. Nested loops make long
  // lists, so they are put in order here in n log n, which leaves
  // graph_sortEdges one pass over each.
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    std::sort(n.succ, n.succ + n.succCount);
    std::sort(n.pred, n.pred + n.predCount, [](std::uint32_t a, std::uint32_t b) {
      return a != b && (a == kGraphStart || (b != kGraphStart && a < b));
    });
    dropRepeats(n.succ, n.succCount);
    dropRepeats(n.pred, n.predCount);
  }
  graph_sortEdges(g);
  if (name) {
    const std::uint64_t nameSize = std::strlen(name) + 1;
    g->pool = static_cast<char*>(DBRealloc(g->pool, g->poolSize + nameSize));
    std::memcpy(g->pool + g->poolSize, name, nameSize);
    g->nameOffset = g->poolSize;
    g->poolSize += static_cast<std::uint32_t>(nameSize);
  }
  if (g->nodeCount == 0) graph_appendNullNode(g);
  return g;
}


}  // namespace

std::uint32_t grammar_decodeUtf8(const char* text, std::uint32_t* codePoint, ErrorStatus* status) {
  std::uint32_t cp = 0;
  // A NUL-terminated text: the byte-by-byte read stops at the terminator.
  const std::uint32_t n = text && codePoint ? decodeChar(text, 6, &cp) : 0;
  if (n == 0) {
    ErrorStatus_set(status, kStatusUtf8, "%s", text ? text : "");
    return 0;
  }
  *codePoint = cp;
  return n;
}

std::uint32_t grammar_encodeUtf8(std::int32_t codePoint, char* out) {
  const auto c = static_cast<std::uint32_t>(codePoint);
  if (codePoint < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (codePoint < 0x800) {
    out[0] = static_cast<char>(0xC0 | c >> 6);
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (codePoint < 0x10000) {
    out[0] = static_cast<char>(0xE0 | c >> 12);
    out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  if (codePoint <= 0x1FFFFF) {
    out[0] = static_cast<char>(0xF0 | c >> 18);
    out[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
  }
  return 0;
}

int grammar_isGroupToken(const char* text) {
  return isGroupSpan(Span{text, text + std::strlen(text)}) ? 1 : 0;
}

std::uint32_t grammar_findClosing(const char* text, std::uint32_t length, char close, int extended,
                                  ErrorStatus* status) {
  if (!text) {
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return 0;
  }
  const char* end = text + strnlen(text, length);
  return findClosing(Source{end, extended != 0, status}, text, end, close);
}

usearch_graph5* grammar_parseExpression(const char* text, std::uint32_t length, const char* name, int extended,
                                        ErrorStatus* status) {
  if (!text || !status) {
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return nullptr;
  }
  // A NUL ends the text: every name the graph keeps is a C string.
  return parseLevel(text, static_cast<std::uint32_t>(strnlen(text, length)), name, extended != 0, status, 0);
}

usearch_graph5* grammar_removeNullNodes(usearch_graph5* g, ErrorStatus* status) {
  if (!g) {
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return nullptr;
  }
  // Null nodes are bypassed in index order, but the bypassed ones stay in
  // place, and end entries take the sentinel, until all are done: deleting
  // them one at a time would renumber the whole graph each time. Renumbering
  // keeps the order of entries, so the lists come out as if each had been
  // deleted at once.
  const std::uint32_t count = g->nodeCount;
  for (std::uint32_t i = 0; i < count; ++i) {
    usearch_node5& n = g->nodes[i];
    for (std::uint32_t k = 0; k < n.succCount; ++k)
      if (n.succ[k] >= count) n.succ[k] = kGraphEndSentinel;
  }
  auto* gone = DBAllocArray<std::uint8_t>(count);
  Seen seen{DBAllocArray<std::uint32_t>(std::uint64_t{count} + 1), count, 0};
  Scratch<std::uint32_t> names;  // pool offsets of the bypassed nodes' names
  for (std::uint32_t i = 0; i < count; ++i) {
    usearch_node5& n = g->nodes[i];
    if (!(n.flags & kNodeNull)) continue;
    bool fromStart = false, toEnd = false;
    for (std::uint32_t k = 0; k < n.predCount; ++k) fromStart |= n.pred[k] == kGraphStart;
    for (std::uint32_t k = 0; k < n.succCount; ++k) toEnd |= n.succ[k] == kGraphEndSentinel;
    if (fromStart && toEnd) {
      ErrorStatus_set(status, kStatusSyntax, "Empty statement");
      DBFree(gone);
      DBFree(seen.stamps);
      scratchFree(names);
      graph_destroy(g);
      return nullptr;
    }

    // Out of its neighbours' lists, then every predecessor straight to every
    // successor (a loop on the node itself adds nothing).
    for (std::uint32_t k = 0; k < n.succCount; ++k)
      if (n.succ[k] < count && n.succ[k] != i) removeValue(g->nodes[n.succ[k]].pred, g->nodes[n.succ[k]].predCount, i);
    for (std::uint32_t k = 0; k < n.predCount; ++k)
      if (n.pred[k] < count && n.pred[k] != i) removeValue(g->nodes[n.pred[k]].succ, g->nodes[n.pred[k]].succCount, i);
    for (std::uint32_t k = 0; k < n.predCount; ++k) {
      const std::uint32_t p = n.pred[k];
      if (p < count && p != i) appendAbsent(g->nodes[p].succ, g->nodes[p].succCount, n.succ, n.succCount, i, seen);
    }
    for (std::uint32_t k = 0; k < n.succCount; ++k) {
      const std::uint32_t x = n.succ[k];
      if (x < count && x != i) appendAbsent(g->nodes[x].pred, g->nodes[x].predCount, n.pred, n.predCount, i, seen);
    }
    // Only a named null node's id is a pool offset: the subgraph insertion
    // moves the ids of named nodes alone, so an unnamed one's may point at
    // another node's name.
    if (n.flags & kNodeNamed) scratchPush(names, n.id);
    DBFreeAndNull(n.succ);
    DBFreeAndNull(n.pred);
    n.succCount = n.predCount = 0;
    gone[i] = 1;
  }

  // Close the gaps: kept nodes move down, entries follow them, the end entry
  // becomes the new node count.
  std::uint32_t kept = 0;
  auto* newIndex = DBAllocArray<std::uint32_t>(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    newIndex[i] = kept;
    if (!gone[i]) g->nodes[kept++] = g->nodes[i];
  }
  auto renumber = [&](std::uint32_t e) {
    if (e == kGraphEndSentinel) return kept;
    return e < count ? newIndex[e] : e;
  };
  for (std::uint32_t i = 0; i < kept; ++i) {
    usearch_node5& n = g->nodes[i];
    for (std::uint32_t k = 0; k < n.succCount; ++k) n.succ[k] = renumber(n.succ[k]);
    for (std::uint32_t k = 0; k < n.predCount; ++k) n.pred[k] = renumber(n.pred[k]);
  }
  g->nodeCount = kept;
  if (kept) g->nodes = static_cast<usearch_node5*>(DBRealloc(g->nodes, std::uint64_t{kept} * sizeof(usearch_node5)));
  else DBFreeAndNull(g->nodes);
  DBFree(newIndex);
  DBFree(gone);
  DBFree(seen.stamps);
  graph_removePoolNames(g, names.items, names.count);
  scratchFree(names);
  return g;
}

void graph_removePoolNames(usearch_graph5* g, std::uint32_t* offsets, std::uint32_t count) {
  std::sort(offsets, offsets + count);
  // cut[k]: bytes removed at or before offsets[k], names that are not
  // terminated pool strings (and repeats) removing nothing.
  auto* cut = DBAllocArray<std::uint64_t>(count);
  std::uint64_t removed = 0;
  std::uint32_t write = 0, read = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t at = offsets[k];
    const char* nul = at >= read && at < g->poolSize
                          ? static_cast<const char*>(std::memchr(g->pool + at, 0, g->poolSize - at))
                          : nullptr;
    if (nul) {
      std::memmove(g->pool + write, g->pool + read, at - read);
      write += at - read;
      read = static_cast<std::uint32_t>(nul - g->pool) + 1;
      removed += read - at;
    }
    cut[k] = removed;
  }
  std::memmove(g->pool + write, g->pool + read, g->poolSize - read);
  auto shifted = [&](std::uint32_t id) {
    const std::uint32_t* past = std::upper_bound(offsets, offsets + count, id);
    return past == offsets ? id : static_cast<std::uint32_t>(id - cut[past - offsets - 1]);
  };
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if (g->nodes[i].flags & kNodeNamed) g->nodes[i].id = shifted(g->nodes[i].id);
  if (g->nameOffset != kGraphNoName) g->nameOffset = shifted(g->nameOffset);
  g->poolSize -= static_cast<std::uint32_t>(removed);
  if (g->poolSize) g->pool = static_cast<char*>(DBRealloc(g->pool, g->poolSize));
  else DBFreeAndNull(g->pool);
  DBFree(cut);
}

std::uint64_t grammar_firstBadChar(const char* text, std::uint64_t length) {
  std::uint64_t at = 0;
  while (at < length && text[at] != '\0') {
    std::uint32_t c;
    const std::uint32_t n = decodeChar(text + at, length - at, &c);
    if (n == 0) return at;
    at += n;
  }
  return at;
}

int grammar_matchName(const char* token, const char* name, const char** rest) {
  if (rest) *rest = nullptr;
  // The token's end: its terminator or its first ",".
  const char* end = token;
  for (std::uint32_t c = 1; c != 0;) {
    const std::uint32_t n = decodeChar(end, 6, &c);
    if (n == 0) return 1;
    if (c == ',') {
      if (rest) *rest = end + 1;
      break;
    }
    if (c != 0) end += n;
  }
  const char* q = name;
  for (const char* p = token; p < end;) {
    std::uint32_t c, d;
    const std::uint32_t n = decodeChar(p, 6, &c);
    p += n;
    if (c == '\\') continue;
    const std::uint32_t m = decodeChar(q, 6, &d);
    if (m == 0 || d != c) return 1;
    q += m;
  }
  std::uint32_t d;
  return decodeChar(q, 6, &d) == 1 && d == 0 ? 0 : 1;
}

}  // namespace kvr
