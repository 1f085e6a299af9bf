/*
 * Turns grammar text into one word graph, reading it with a single position in two phases: first
 * the definitions, "name = expression;", then the attribute statements, "keyword: selector
 * value;". Each definition gets copies of the earlier rules it references, so the last one ends up
 * holding the whole grammar and the others are freed. While copying, a word's name collects the
 * names of the rules it came through, separated by commas. Attribute selectors are matched against
 * these paths, so the paths are cut off after the last attribute; then equal names are merged and
 * the edges sorted.
 */
#include "grammar/compile.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/heap.h"
#include "grammar/errtext.h"
#include "grammar/expression.h"
#include "grammar/graph.h"
#include "grammar/scratch.h"

namespace kvr {
namespace {

bool isSpace(std::uint32_t c) { return c == 9 || c == 10 || c == 13 || c == 32; }

void scratchPushBytes(Scratch<char>& s, const char* p, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) scratchPush(s, p[i]);
}

// p need not be terminated. The result is a new terminated string that the receiver frees with
// DBFree; n of 0 gives an empty string, not null.
char* dupRange(const char* p, std::uint64_t n) {
  char* s = static_cast<char*>(DBMalloc(n + 1));
  if (n) std::memcpy(s, p, n);
  s[n] = '\0';
  return s;
}

// Length of the character at p, 0 with code 2 set when it does not decode;
// *cp is 0 at the terminating NUL.
std::uint32_t next(const char* p, std::uint32_t* cp, ErrorStatus* status) {
  return grammar_decodeUtf8(p, cp, status);
}

// Hands on what ErrorStatus_set returns, which the callers use as their own 0 for failure. The
// text goes through "%s", so a percent sign in it is not taken as a format.
int fail(ErrorStatus* status, std::int32_t code, const char* text) {
  return ErrorStatus_set(status, code, "%s", text);
}

// ---------------------------------------------------------------- definitions

struct Definition {
  char* name;
  usearch_graph5* graph;
};

// Frees each name but spares the graph at index keep, so that the finished graph outlives the
// table. Passing kGraphFailed as keep matches no index and frees everything.
void freeDefinitions(Scratch<Definition>& defs, std::uint32_t keep) {
  for (std::uint32_t i = 0; i < defs.count; ++i) {
    DBFree(defs.items[i].name);
    if (i != keep) graph_destroy(defs.items[i].graph);
  }
  DBFreeAndNull(defs.items);
  defs.count = defs.capacity = 0;
}

// 1 when a "=" stands before the statement's first ";" (or the end).
bool startsDefinition(const char* p) {
  for (; *p && *p != ';'; ++p)
    if (*p == '=') return true;
  return false;
}

enum class Scan { kDone, kEnd, kFailed };

// Reads one definition from *p: its name (new string, backslashes resolved)
// and its body. Moves *p past the ";".
Scan scanDefinition(const char** p, char** name, const char** body, std::uint32_t* bodyLength, const char** start,
                    ErrorStatus* status) {
  const char* q = *p;
  std::uint32_t cp = 0, n = 0;
  auto noEnd = [&] {
    fail(status, kStatusSyntax, "No ending \";\"");
    return Scan::kFailed;
  };
  for (;;) {  // before the name
    if (!(n = next(q, &cp, status))) return Scan::kFailed;
    if (cp == 0) return noEnd();
    if (!isSpace(cp)) break;
    q += n;
  }
  *start = q;
  if (*q == '$') ++q;
  Scratch<char> nameText;
  for (;;) {  // in the name
    if (!(n = next(q, &cp, status))) break;
    if (cp == 0) {
      noEnd();
      break;
    }
    if (cp == '=') {
      ++q;
      // The terminated buffer itself becomes *name, so from here on a failure in the body has to
      // free *name and not nameText.
      scratchPush(nameText, '\0');
      *name = nameText.items;
      goto body;
    }
    if (isSpace(cp)) {
      while ((n = next(q, &cp, status)) && isSpace(cp)) q += n;
      if (!n) break;
      // Blanks may stand only around the name: for "call = x" the loop goes round again and meets
      // the "=", while "my call = x" is refused at the "c".
      if (cp == '=') continue;
      if (cp == 0) {
        noEnd();
      } else {
        ErrorStatus_set(status, kStatusSyntax, "Did not expect \"%.*s\" at \"%s\"", static_cast<int>(n), q, q);
      }
      break;
    }
    // The backslash is dropped and the character after it taken as it is, so "\=" puts a "=" into
    // the name instead of ending it.
    if (cp == '\\') {
      q += n;
      if (!(n = next(q, &cp, status))) break;
      if (cp == 0) {
        noEnd();
        break;
      }
    }
    scratchPushBytes(nameText, q, n);
    q += n;
  }
  DBFree(nameText.items);
  return Scan::kFailed;

body:
  *body = q;
  // The body is a slice of the caller's text with its backslashes still in place; they are looked
  // at here just so that "\;" does not end the definition.
  for (;;) {
    if (!(n = next(q, &cp, status))) break;
    if (cp == 0) {
      noEnd();
      break;
    }
    if (cp == ';') {
      *bodyLength = static_cast<std::uint32_t>(q - *body);
      *p = q + 1;
      return Scan::kDone;
    }
    if (cp == '\\') {
      q += n;
      if (!(n = next(q, &cp, status))) break;
      if (cp == 0) {
        noEnd();
        break;
      }
    }
    q += n;
  }
  DBFreeAndNull(*name);
  return Scan::kFailed;
}

// The earlier definition a reference names (the text after its "$"), with
// the suffix in *suffix (NULL without one); NULL when none matches.
const Definition* findReference(const Scratch<Definition>& defs, std::uint32_t before, const char* ref,
                                const char** suffix) {
  for (std::uint32_t d = 0; d < before; ++d) {
    const char* name = defs.items[d].name;
    const std::size_t len = std::strlen(name);
    // The name must be followed by the end or by "%", so "callme" is no reference to "call".
    if (std::strncmp(ref, name, len) != 0 || (ref[len] != '\0' && ref[len] != '%')) continue;
    *suffix = nullptr;
    // "digit%1" gives the suffix "1"; "digit%%" and "digit%" both give an empty suffix, which
    // differs from NULL, the case of no "%" at all. The suffix points into the reference's own
    // text.
    if (ref[len] == '%') *suffix = ref + len + 1 + (ref[len + 1] == '%' ? 1 : 0);
    return &defs.items[d];
  }
  return nullptr;
}

// Replaces every reference of defs[index]'s graph by a copy of its rule.
// What all kept definitions together may still grow by.
struct Budget {
  // Counted over the whole grammar, because references multiply: if each rule names the one before
  // it twice, the size doubles per rule, and twenty such rules after the first make about a
  // million copies of it.
  std::uint64_t nodes = kMaxGrammarNodes;
  std::uint64_t pool = kMaxGrammarPool;
};

bool overBudget(Budget* budget, std::uint64_t nodes, std::uint64_t pool, ErrorStatus* status) {
  // Both limits are tested before either is reduced, so a refusal charges nothing and the unsigned
  // counters cannot wrap below zero.
  if (nodes <= budget->nodes && pool <= budget->pool) {
    budget->nodes -= nodes;
    budget->pool -= pool;
    return false;
  }
  ErrorStatus_set(status, kStatusSizeOverflow, ": grammar of more than %u words", kMaxGrammarNodes);
  return true;
}

// Replaces every reference of defs[index]'s graph by a copy of its rule.
bool expandReferences(Scratch<Definition>& defs, std::uint32_t index, Budget* budget, ErrorStatus* status) {
  usearch_graph5* g = defs.items[index].graph;
  // Only definitions before index are searched, so a rule cannot contain itself. Their graphs were
  // expanded in their own turn, so an inserted copy brings no references and i can step on by k.
  for (std::uint32_t i = 0; i < g->nodeCount;) {
    const usearch_node5& n = g->nodes[i];
    const char* name = (n.flags & kNodeNamed) && n.id < g->poolSize ? g->pool + n.id : "";
    if (name[0] != '$') {
      ++i;
      continue;
    }
    const char* suffix = nullptr;
    const Definition* def = findReference(defs, index, name + 1, &suffix);
    if (!def) return ErrorStatus_set(status, kStatusUndefinedVariable, "%s", name), false;
    const usearch_graph5* rule = def->graph;
    // Charged per copied node: the rule name, the suffix and three bytes for the comma, the "%"
    // and the second "%" that stands for an empty suffix. For rule "digit" and suffix "1" that is
    // 5 + 3 + 1 = 9 bytes, of which "%1,digit" uses 8.
    const std::uint64_t poolGrowth =
        rule->poolSize + std::uint64_t{rule->nodeCount} * (std::strlen(def->name) + 3 + (suffix ? std::strlen(suffix) : 0));
    if (overBudget(budget, rule->nodeCount, poolGrowth, status)) return false;
    // Copied before the insertion: name and suffix point into g's pool, which inserting the copy
    // may replace.
    usearch_graph5* copy = graph_copyWithInstanceName(rule, def->name, suffix);
    const std::uint32_t k = graph_insertSubgraph(g, i, copy);
    if (k == kGraphFailed) return fail(status, kStatusInternal2, ""), false;
    i += k;
  }
  return true;
}

// ---------------------------------------------------------------- attributes

Scan stateFailure(int state, const char* start, ErrorStatus* status) {
  ErrorStatus_set(status, kStatusSyntax, "utf8_getNextAttribute state %d %s", state, start);
  return Scan::kFailed;
}

// Reads one attribute statement from *p into attr; kEnd when only whitespace
// is left.
Scan scanAttribute(const char** p, GrammarAttribute* attr, ErrorStatus* status) {
  // *p moves on with kDone only. After a failure attr may be half filled; the caller's
  // grammarAttribute_clear releases what it holds.
  const char* q = *p;
  std::uint32_t cp = 0, n = 0;
  for (;;) {  // state 0: before the keyword
    if (!(n = next(q, &cp, status))) return Scan::kFailed;
    if (cp == 0) return Scan::kEnd;
    if (!isSpace(cp)) break;
    q += n;
  }
  const char* start = q;
  for (;;) {  // state 1: the keyword
    if (!(n = next(q, &cp, status))) return Scan::kFailed;
    if (cp == 0) return stateFailure(1, start, status);
    if (isSpace(cp) || cp == ':') break;
    if (cp == '\\') {
      q += n;
      if (!(n = next(q, &cp, status))) return Scan::kFailed;
      if (cp == 0) return stateFailure(1, start, status);
    }
    q += n;
  }
  attr->kind = grammar_attributeKind(start, static_cast<std::uint32_t>(q - start));
  if (attr->kind == kAttrNone) {
    ErrorStatus_set(status, kStatusSyntax, "Invalid attribute name at \"%s\"", start);
    return Scan::kFailed;
  }
  for (;;) {
    if (!(n = next(q, &cp, status))) return Scan::kFailed;
    if (cp == 0) return stateFailure(1, start, status);
    if (cp == ':') break;
    if (!isSpace(cp)) {
      ErrorStatus_set(status, kStatusSyntax, "Did not expect \"%.*s\" at \"%s\"", static_cast<int>(n), q, q);
      return Scan::kFailed;
    }
    q += n;
  }
  ++q;
  // States 2 and 4 skip whitespace and backslash pairs; 2 ends at the selector.
  auto skipBlank = [&](int state) -> bool {
    for (;;) {
      if (!(n = next(q, &cp, status))) return false;
      if (cp == 0) return stateFailure(state, start, status), false;
      if (cp == '\\') {
        q += n;
        if (!(n = next(q, &cp, status))) return false;
        if (cp == 0) return stateFailure(state, start, status), false;
      } else if (!isSpace(cp)) {
        return true;
      }
      q += n;
    }
  };
  // widorder has no selector, so its text is all value. In "prior: $call/yes 5;" the selector
  // parts are "$call" and "yes" and the value is "5".
  if (attr->kind != kAttrWidorder) {
    if (!skipBlank(2)) return Scan::kFailed;
    Scratch<char*> parts;
    const char* part = q;
    bool ok = false;
    for (;;) {  // state 3: the selector
      if (!(n = next(q, &cp, status))) break;
      if (cp == 0) {
        stateFailure(3, start, status);
        break;
      }
      const bool ends = isSpace(cp);
      // A blank ends the selector and "/" ends one part, except for phonology, where "/" belongs
      // to the name; such a statement therefore has exactly one part, which appendPhonology relies
      // on.
      if (ends || (cp == '/' && attr->kind != kAttrPhonology)) {
        if (parts.count == 0xFFFF) {
          ErrorStatus_set(status, kStatusSizeOverflow, ": attribute selector of more than 65535 parts");
          break;
        }
        scratchPush(parts, dupRange(part, static_cast<std::uint64_t>(q - part)));
        q += n;
        part = q;
        if (ends) {
          ok = true;
          break;
        }
        continue;
      }
      if (cp == '\\') {
        q += n;
        if (!(n = next(q, &cp, status))) break;
        if (cp == 0) {
          stateFailure(3, start, status);
          break;
        }
      }
      q += n;
    }
    // Stored even when the selector is broken off, so that the parts copied so far reach attr and
    // are freed with it.
    attr->selectorCount = static_cast<std::uint16_t>(parts.count);
    attr->selector = parts.items;
    if (!ok) return Scan::kFailed;
  }
  if (!skipBlank(4)) return Scan::kFailed;
  // Blanks before the ";" stay in the value: "5;" is a number, while "5 ;" is refused by
  // readNumber. A "\;" does not end the value.
  const char* value = q;
  for (;;) {  // state 5: the value
    if (!(n = next(q, &cp, status))) return Scan::kFailed;
    if (cp == 0) return stateFailure(5, start, status);
    if (cp == ';') break;
    if (cp == '\\') {
      q += n;
      if (!(n = next(q, &cp, status))) return Scan::kFailed;
      if (cp == 0) return stateFailure(5, start, status);
    }
    q += n;
  }
  if (!grammar_parseAttributeValue(attr, value, static_cast<std::uint32_t>(q - value))) {
    ErrorStatus_set(status, kStatusSyntax, "Invalid attribute value at \"%s\"", value);
    return Scan::kFailed;
  }
  *p = q + 1;
  return Scan::kDone;
}

// Leaving out letters keeps exponents, hexadecimal, "inf" and "nan" away from strtod, so the
// conversions that follow see no NaN.
bool isNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The number text[0..length) (characters 0-9, "-", "."), read as a decimal
// number; false when another character stands there or it is empty.
bool readNumber(const char* text, std::uint32_t length, double* value) {
  if (length == 0) return false;
  for (std::uint32_t i = 0; i < length; ++i)
    if (!isNumberChar(text[i])) return false;
  char* copy = dupRange(text, length);
  *value = std::strtod(copy, nullptr);
  DBFree(copy);
  return true;
}

// Toward zero through a signed 32-bit integer, kept in the low 16 bits.
std::int16_t low16OfInt32(double v) {
  // Clamping comes before the cast because converting a double outside the range of the integer
  // type is undefined. -2.9 gives -2, 70000 keeps its low bits as 4464, and 3000000000 is held at
  // INT32_MAX, whose low 16 bits read as -1.
  const double t = std::trunc(v);
  const std::int32_t i = t >= 2147483647.0 ? INT32_MAX : t <= -2147483648.0 ? INT32_MIN : static_cast<std::int32_t>(t);
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(i) & 0xFFFFu));
}

// The widorder words of text[0..length): separated by blanks, a blank or
// backslash at the start of a word skipped.
bool readWidorder(GrammarAttribute* attr, const char* text, std::uint32_t length) {
  // Builds one run of terminated words and the offset of each: "yes no" gives the text "yes", NUL,
  // "no", NUL (7 bytes) and the offsets 0 and 4.
  Scratch<std::uint16_t> offsets;
  Scratch<char> chars;
  std::uint32_t i = 0;
  bool ok = true;
  while (i < length && ok) {
    while (i < length && (text[i] == ' ' || text[i] == '\\')) ++i;
    if (i == length) break;
    if (offsets.count == 0xFFFF || chars.count > 0xFFFF) {
      ok = false;
      break;
    }
    scratchPush(offsets, static_cast<std::uint16_t>(chars.count));
    while (i < length && text[i] != ' ') scratchPush(chars, text[i++]);
    scratchPush(chars, '\0');
    // Offsets and the byte count are stored in 16 bits, so text longer than 65535 bytes,
    // terminators included, is refused.
    ok = chars.count <= 0xFFFF;
  }
  if (!ok) {
    DBFree(offsets.items);
    DBFree(chars.items);
    return false;
  }
  attr->widorderCount = static_cast<std::uint16_t>(offsets.count);
  attr->widorderChars = static_cast<std::uint16_t>(chars.count);
  attr->widorderOffsets = offsets.items;
  attr->widorderText = chars.items;
  return true;
}

// ---------------------------------------------------------------- pool helpers

bool isStringStart(const usearch_graph5* g, std::uint32_t offset) {
  // The closing NUL must lie inside the pool as well; after this test strlen and strcmp on the
  // offset stay within it.
  return offset < g->poolSize && (offset == 0 || g->pool[offset - 1] == '\0') &&
         std::memchr(g->pool + offset, 0, g->poolSize - offset);
}

// Ties go to the lower node index, which puts the earliest node of equal names at the front of its
// run; deduplicatePool depends on that.
bool ranksBefore(const usearch_graph5* g, std::uint32_t a, std::uint32_t b) {
  const int c = std::strcmp(g->pool + g->nodes[a].id, g->pool + g->nodes[b].id);
  return c < 0 || (c == 0 && a < b);
}

// Points every named node whose name equals an earlier node's at that node's
// string and drops the repeats from the pool.
void deduplicatePool(usearch_graph5* g) {
  Scratch<std::uint32_t> named;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if ((g->nodes[i].flags & kNodeNamed) && isStringStart(g, g->nodes[i].id)) scratchPush(named, i);
  if (named.count == 0) return;
  std::sort(named.items, named.items + named.count,
            [g](std::uint32_t a, std::uint32_t b) { return ranksBefore(g, a, b); });
  auto* leader = DBAllocArray<std::uint32_t>(g->nodeCount);
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) leader[i] = kGraphFailed;
  for (std::uint32_t k = 0; k < named.count; ++k) {
    const std::uint32_t node = named.items[k];
    const bool same = k > 0 && std::strcmp(g->pool + g->nodes[node].id,
                                           g->pool + g->nodes[named.items[k - 1]].id) == 0;
    // The first of a run leads itself and the rest inherit it through their neighbour: for nodes
    // named "yes", "no", "yes", leader becomes 0, 1, 0, and the new pool holds "yes" once.
    leader[node] = same ? leader[named.items[k - 1]] : node;
  }
  Scratch<char> pool;
  std::uint32_t nameOffset = kGraphNoName;
  if (isStringStart(g, g->nameOffset)) {
    nameOffset = 0;
    const char* s = g->pool + g->nameOffset;
    scratchPushBytes(pool, s, static_cast<std::uint32_t>(std::strlen(s) + 1));
  }
  auto* newId = DBAllocArray<std::uint32_t>(g->nodeCount);
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    if (leader[i] == kGraphFailed) continue;
    if (leader[i] == i) {
      newId[i] = pool.count;
      const char* s = g->pool + g->nodes[i].id;
      scratchPushBytes(pool, s, static_cast<std::uint32_t>(std::strlen(s) + 1));
    } else {
      // The leader has a lower index than its followers, so its new offset is already known.
      newId[i] = newId[leader[i]];
    }
  }
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if (leader[i] != kGraphFailed) g->nodes[i].id = newId[i];
  DBFree(g->pool);
  g->pool = pool.count ? static_cast<char*>(DBRealloc(pool.items, pool.count)) : nullptr;
  if (!pool.count) DBFree(pool.items);
  g->poolSize = pool.count;
  g->nameOffset = nameOffset;
  DBFree(newId);
  DBFree(leader);
  DBFree(named.items);
}

// What compileGrammar holds while it works. No destructor is declared here: the function releases
// the members itself on its way out.
struct Cleanup {
  Scratch<Definition> defs;
  WidorderList* widorder = nullptr;
  GrammarAttribute attr{};
  // Per node and attribute kind, the rank of the match that last wrote the value.
  AttributeBook book{};
};

void appendPhonology(PhonologyList** list, GrammarAttribute* attr) {
  if (!*list) *list = DBNew<PhonologyList>();
  PhonologyList* l = *list;
  l->names = static_cast<char**>(DBRealloc(l->names, (std::uint64_t{l->count} + 1) * sizeof(char*)));
  l->types = static_cast<std::uint16_t*>(DBRealloc(l->types, (std::uint64_t{l->count} + 1) * sizeof(std::uint16_t)));
  // The string changes hands: clearing selector[0] keeps grammarAttribute_clear from freeing it a
  // second time.
  l->names[l->count] = attr->selector[0];
  attr->selector[0] = nullptr;
  l->types[l->count] = attr->phonologyType;
  ++l->count;
}

WidorderList* takeWidorder(GrammarAttribute* attr) {
  auto* w = DBNew<WidorderList>();
  w->count = attr->widorderCount;
  w->charCount = attr->widorderChars;
  w->offsets = attr->widorderOffsets;
  w->chars = attr->widorderText;
  attr->widorderOffsets = nullptr;
  attr->widorderText = nullptr;
  return w;
}

}  // namespace

// ---------------------------------------------------------------- compiler

usearch_graph5* compileGrammar(const char* text, int keepInstancePaths, WidorderList** widorder,
                               PhonologyList** phonology, ErrorStatus* status) {
  // Set at once so that an early return leaves null results. On a later failure *widorder is still
  // null, but phonology entries already appended stay in the caller's list for the caller to free.
  if (widorder) *widorder = nullptr;
  if (phonology) *phonology = nullptr;
  ErrorStatus_clear(status);
  if (!text) return fail(status, kStatusParameter, ""), nullptr;
  // The comma is reserved: graph_copyWithInstanceName uses it to join rule names to a word, and
  // the path matching and the cuts to the first field take it as the separator.
  if (std::strchr(text, ',')) return fail(status, kStatusSyntax, "Commas are not allowed in grammar definitions"), nullptr;

  Cleanup c;
  usearch_graph5* top = nullptr;
  Budget budget;
  const char* p = text;
  bool ok = true;
  // The first statement without "=" ends the definitions for good; from there on p is read as
  // attributes.
  while (ok && *p && startsDefinition(p)) {
    char* name = nullptr;
    const char* body = nullptr;
    const char* start = nullptr;
    std::uint32_t bodyLength = 0;
    if (scanDefinition(&p, &name, &body, &bodyLength, &start, status) != Scan::kDone) {
      ok = false;
      break;
    }
    for (std::uint32_t d = 0; d < c.defs.count && ok; ++d) {
      if (std::strcmp(c.defs.items[d].name, name) == 0) {
        ErrorStatus_set(status, kStatusSyntax, "Redefinition of variable \"%s\" at %s", name, start);
        ok = false;
      }
    }
    usearch_graph5* g = ok ? grammar_parseExpression(body, bodyLength, name, 1, status) : nullptr;
    if (g) g = grammar_removeNullNodes(g, status);
    if (!g) {
      DBFree(name);
      ok = false;
      break;
    }
    if (overBudget(&budget, g->nodeCount, g->poolSize, status)) {
      graph_destroy(g);
      DBFree(name);
      ok = false;
      break;
    }
    // The table takes over name and graph before the references are expanded, so a failure there
    // is cleaned up by freeDefinitions with the rest.
    scratchPush(c.defs, Definition{name, g});
    ok = expandReferences(c.defs, c.defs.count - 1, &budget, status);
  }
  if (ok && c.defs.count == 0) ok = fail(status, kStatusSyntax, "Failed to compile grammar") != 0;

  if (ok) {
    top = c.defs.items[c.defs.count - 1].graph;
    const char* topName = c.defs.items[c.defs.count - 1].name;
    c.book.nodeCount = top->nodeCount;
    c.book.slots = DBAllocArray<std::uint32_t>(std::uint64_t{top->nodeCount} * kAttrKindCount);
    // The highest value stands for "not set yet": a lower rank wins, so the first match of a kind
    // gets through.
    for (std::uint64_t i = 0; i < std::uint64_t{top->nodeCount} * kAttrKindCount; ++i) c.book.slots[i] = 0xFFFFFFFFu;
    for (;;) {
      grammarAttribute_clear(&c.attr);
      const Scan s = scanAttribute(&p, &c.attr, status);
      if (s == Scan::kEnd) break;
      if (s == Scan::kFailed || !grammar_applyAttribute(top, &c.attr, topName, &c.book, status)) {
        ok = false;
        break;
      }
      if (c.attr.kind == kAttrWidorder && widorder) {
        if (c.widorder) {
          ok = fail(status, kStatusSyntax, "widorder can only be specified once in a grammar") != 0;
          break;
        }
        c.widorder = takeWidorder(&c.attr);
      } else if (c.attr.kind == kAttrPhonology && phonology) {
        appendPhonology(phonology, &c.attr);
      }
    }
    grammarAttribute_clear(&c.attr);
    DBFreeAndNull(c.book.slots);
  }
  // The selectors above need the paths, so they are cut only now. It has to happen before
  // deduplicatePool, because "yes,a" and "yes,b" can share a string only once both are "yes".
  if (ok && !keepInstancePaths) ok = graph_keepFirstNameField(top, status) == 1;
  if (ok && top->nodeCount == 0) ok = fail(status, kStatusSyntax, "Failed to compile grammar") != 0;
  if (!ok) {
    freeDefinitions(c.defs, kGraphFailed);
    widorder_free(c.widorder);
    return nullptr;
  }
  freeDefinitions(c.defs, c.defs.count - 1);
  deduplicatePool(top);
  graph_sortEdges(top);
  if (widorder) *widorder = c.widorder;
  else widorder_free(c.widorder);
  return top;
}

std::uint16_t grammar_attributeKind(const char* text, std::uint32_t length) {
  static constexpr struct {
    const char* word;
    std::uint16_t kind;
  } kKeywords[] = {
      {"acousticmodel", kAttrAcousticModel}, {"widorder", kAttrWidorder}, {"garbage", kAttrGarbage},
      {"paramB", kAttrGarbage},              {"prior", kAttrPrior},       {"paramA", kAttrPrior},
      {"durW", kAttrDurW},                   {"paramC", kAttrDurW},       {"phonology", kAttrPhonology},
  };
  if (!text) return kAttrNone;
  // text is a slice, so the lengths must agree first; memcmp then reads no more than the word
  // holds, and a mere beginning such as "pri" is not accepted.
  for (const auto& k : kKeywords)
    if (std::strlen(k.word) == length && std::memcmp(k.word, text, length) == 0) return k.kind;
  return kAttrNone;
}

int grammar_parseAttributeValue(GrammarAttribute* attr, const char* text, std::uint32_t length) {
  double v = 0;
  switch (attr->kind) {
    case kAttrAcousticModel: {
      if (length == 0) return 0;
      std::uint32_t model = 0;
      for (std::uint32_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        // Cutting to 16 bits at each digit gives the same result as cutting at the end and keeps
        // model from overflowing: "65537" becomes 1.
        model = (model * 10 + static_cast<std::uint32_t>(text[i] - '0')) & 0xFFFFu;
      }
      attr->model = static_cast<std::uint16_t>(model);
      return 1;
    }
    case kAttrWidorder:
      return readWidorder(attr, text, length) ? 1 : 0;
    case kAttrGarbage:
      if (!readNumber(text, length, &v)) return 0;
      attr->garbage = low16OfInt32(v);
      return 1;
    case kAttrPrior:
      if (!readNumber(text, length, &v)) return 0;
      attr->prior = low16OfInt32(v);
      return 1;
    case kAttrDurW: {
      if (!readNumber(text, length, &v)) return 0;
      const double t = std::trunc(v);
      const std::uint32_t u = t <= 0 ? 0 : t >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(t);
      attr->durW = static_cast<std::uint16_t>(u & 0xFFFFu);
      return 1;
    }
    case kAttrPhonology: {
      static constexpr struct {
        const char* word;
        std::uint16_t type;
      } kTypes[] = {{"ignore", kPhonologyIgnore}, {"rewrite", kPhonologyRewrite}, {"optional", kPhonologyOptional}};
      for (const auto& t : kTypes) {
        // An abbreviation is enough: "opt" is optional. The words start with different letters, so
        // one letter decides; an empty value fits the first entry, ignore.
        if (length <= std::strlen(t.word) && std::memcmp(text, t.word, length) == 0) {
          attr->phonologyType = t.type;
          return 1;
        }
      }
      return 0;
    }
    default:
      return 0;
  }
}

// A name's fields run from the word outwards, "two,digit,pin", while a selector is written from
// the outside in, "$pin/$digit/two". Fields are walked from the last to the first, and those the
// selector leaves out are passed over, so "$pin/two" fits too. The index of the field that
// completes the selector is its rank: "$digit" ends at 1, "two" at 0. A lower rank wins, whatever
// the order of the statements.
int grammar_applyAttribute(usearch_graph5* g, const GrammarAttribute* attr, const char* topName, AttributeBook* book,
                           ErrorStatus* status) {
  if (attr->kind == kAttrWidorder || attr->kind == kAttrPhonology) return 1;
  if (attr->kind >= kAttrKindCount || book->nodeCount < g->nodeCount)
    return fail(status, kStatusParameter, "");
  std::uint32_t first = 0;
  // The top rule's name is checked against topName, not looked up in the paths; on its own it
  // selects each readable word node with rank 0.
  if (attr->selectorCount > 0 && attr->selector[0][0] == '$' && utf8_equal(attr->selector[0] + 1, topName)) first = 1;
  std::uint32_t changed = 0;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& node = g->nodes[i];
    if (!(node.flags & kNodeNamed) || node.id >= g->poolSize || !std::memchr(g->pool + node.id, 0, g->poolSize - node.id))
      continue;
    char** path = nullptr;
    std::uint32_t pathCount = 0;
    // Fields are cut at "%", so "two" selects "two%1" as well. A name that does not decode is
    // passed over without an error.
    if (!utf8_split(g->pool + node.id, ',', &path, &pathCount, 1, nullptr)) continue;
    std::uint32_t specificity = kGraphFailed;
    if (first == 1 && attr->selectorCount == 1) {
      specificity = 0;
    } else {
      std::uint32_t k = first;
      for (std::uint32_t p = pathCount; p-- > 0 && k < attr->selectorCount;) {
        const char* comp = attr->selector[k];
        const bool hit = p > 0 ? comp[0] == '$' && utf8_equal(comp + 1, path[p])
                               : comp[0] != '$' && utf8_equal(comp, path[0]);
        if (hit && ++k == attr->selectorCount) specificity = p;
      }
    }
    stringArray_free(path, pathCount);
    if (specificity == kGraphFailed) continue;
    std::uint32_t& slot = book->slots[std::uint64_t{i} * kAttrKindCount + attr->kind];
    // Equal rank does not overwrite, so of two statements of the same rank the earlier one holds.
    if (slot <= specificity) continue;
    slot = specificity;
    ++changed;
    switch (attr->kind) {
      case kAttrAcousticModel: node.model = attr->model; break;
      case kAttrGarbage: node.values[kNodeGarbage] = static_cast<std::uint16_t>(attr->garbage); break;
      case kAttrPrior: node.values[kNodePrior] = static_cast<std::uint16_t>(attr->prior); break;
      default: node.values[kNodeDurW] = attr->durW; break;
    }
  }
  if (changed) return 1;
  Scratch<char> joined;
  for (std::uint32_t k = 0; k < attr->selectorCount; ++k) {
    if (k) scratchPush(joined, '/');
    scratchPushBytes(joined, attr->selector[k], static_cast<std::uint32_t>(std::strlen(attr->selector[k])));
  }
  scratchPush(joined, '\0');
  ErrorStatus_set(status, kStatusSyntax, "Instance spec '%s' doesn't match anything", joined.items);
  DBFree(joined.items);
  return 0;
}

void grammarAttribute_clear(GrammarAttribute* attr) {
  stringList_free(attr->selectorCount, &attr->selector);
  DBFree(attr->widorderOffsets);
  DBFree(attr->widorderText);
  *attr = GrammarAttribute{};
}

// ---------------------------------------------------------------- graph names

usearch_graph5* graph_copyWithInstanceName(const usearch_graph5* src, const char* rule, const char* suffix) {
  if (!src) return nullptr;
  auto* g = DBNew<usearch_graph5>();
  g->nodeCount = src->nodeCount;
  g->nameOffset = kGraphNoName;
  g->nodes = DBDupArray(src->nodes, src->nodeCount);
  Scratch<char> pool;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    // The copied array still points at the lists of src; each node gets its own, since otherwise a
    // change to one graph would reach into the other.
    n.succ = DBDupArray(n.succ, n.succCount);
    n.pred = DBDupArray(n.pred, n.predCount);
    if (!(n.flags & kNodeNamed)) continue;
    const char* name = n.id < src->poolSize && std::memchr(src->pool + n.id, 0, src->poolSize - n.id)
                           ? src->pool + n.id
                           : "";
    n.id = pool.count;
    std::size_t len = std::strlen(name);
    // A new suffix replaces an old one: "two%3" copied for rule "digit" with the suffix "1"
    // becomes "two%1,digit", with an empty suffix "two%%,digit", and without a suffix
    // "two%3,digit".
    if (suffix) {
      const char* percent = std::strchr(name, '%');
      if (percent) len = static_cast<std::size_t>(percent - name);
    }
    scratchPushBytes(pool, name, static_cast<std::uint32_t>(len));
    if (suffix) {
      scratchPush(pool, '%');
      if (*suffix) scratchPushBytes(pool, suffix, static_cast<std::uint32_t>(std::strlen(suffix)));
      else scratchPush(pool, '%');
    }
    if (rule) {
      scratchPush(pool, ',');
      scratchPushBytes(pool, rule, static_cast<std::uint32_t>(std::strlen(rule)));
    }
    scratchPush(pool, '\0');
  }
  g->poolSize = pool.count;
  g->pool = pool.count ? static_cast<char*>(DBRealloc(pool.items, pool.count)) : nullptr;
  if (!pool.count) DBFree(pool.items);
  return g;
}

int graph_keepFirstNameField(usearch_graph5* g, ErrorStatus* status) {
  if (!g) return fail(status, kStatusParameter, "");
  // The pool is read up to the end of the last string anything designates.
  std::uint32_t limit = 0;
  // Checks an offset and widens the range to rewrite. The offsets in use pass through here before
  // the graph is touched, so a refusal leaves it as it was.
  auto designate = [&](std::uint32_t offset) {
    if (!isStringStart(g, offset)) return false;
    const auto end = static_cast<std::uint32_t>(std::strlen(g->pool + offset)) + offset + 1;
    limit = std::max(limit, end);
    return true;
  };
  if (g->nameOffset != kGraphNoName && !designate(g->nameOffset)) return fail(status, kStatusParameter, "");
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if ((g->nodes[i].flags & kNodeNamed) && !designate(g->nodes[i].id)) return fail(status, kStatusParameter, "");
  if (limit == 0) return 1;
  // Maps old string starts to new ones. Entries between them are not filled, which suffices
  // because designate lets no other offsets through.
  auto* moved = DBAllocArray<std::uint32_t>(limit);
  Scratch<char> pool;
  for (std::uint32_t s = 0; s < limit;) {
    const char* text = g->pool + s;
    if (utf8_length(text) == 0xFFFFFFFFu) {
      ErrorStatus_set(status, kStatusUtf8, "%s", text);
      DBFree(moved);
      DBFree(pool.items);
      return 0;
    }
    moved[s] = pool.count;
    const std::size_t len = std::strlen(text);
    const char* comma = std::strchr(text, ',');
    scratchPushBytes(pool, text, static_cast<std::uint32_t>(comma ? comma - text : len));
    scratchPush(pool, '\0');
    s += static_cast<std::uint32_t>(len) + 1;
  }
  if (g->nameOffset != kGraphNoName) g->nameOffset = moved[g->nameOffset];
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if (g->nodes[i].flags & kNodeNamed) g->nodes[i].id = moved[g->nodes[i].id];
  DBFree(moved);
  DBFree(g->pool);
  g->pool = static_cast<char*>(DBRealloc(pool.items, pool.count));
  g->poolSize = pool.count;
  return 1;
}

int graph_compactNames(usearch_graph5* g, ErrorStatus* status) {
  if (!g || !isStringStart(g, g->nameOffset)) return fail(status, kStatusParameter, "");
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if ((g->nodes[i].flags & kNodeNamed) && !isStringStart(g, g->nodes[i].id)) return fail(status, kStatusParameter, "");
  // Cut every name to its first field in a scratch pool, then let the
  // deduplication share equal fields.
  Scratch<char> pool;
  const char* name = g->pool + g->nameOffset;
  scratchPushBytes(pool, name, static_cast<std::uint32_t>(std::strlen(name) + 1));
  for (std::uint32_t i = 0; i < g->nodeCount; ++i) {
    usearch_node5& n = g->nodes[i];
    if (!(n.flags & kNodeNamed)) continue;
    const char* text = g->pool + n.id;
    const char* comma = std::strchr(text, ',');
    n.id = pool.count;
    scratchPushBytes(pool, text, static_cast<std::uint32_t>(comma ? comma - text : std::strlen(text)));
    scratchPush(pool, '\0');
  }
  DBFree(g->pool);
  g->pool = pool.items;
  g->poolSize = pool.count;
  g->nameOffset = 0;
  deduplicatePool(g);
  return 1;
}

// ---------------------------------------------------------------- strings

int utf8_equal(const char* a, const char* b) {
  if (!a || !b) return 0;
  for (;;) {
    std::uint32_t ca = 0, cb = 0;
    const std::uint32_t na = grammar_decodeUtf8(a, &ca, nullptr);
    const std::uint32_t nb = grammar_decodeUtf8(b, &cb, nullptr);
    // Text that does not decode is equal to nothing, not even to itself.
    if (!na || !nb || ca != cb || na != nb) return 0;
    if (ca == 0) return 1;
    a += na;
    b += nb;
  }
}

// Measured in bytes, not characters; callers use 0xFFFFFFFF as the test for text that does not
// decode.
std::uint32_t utf8_length(const char* text) {
  if (!text) return 0xFFFFFFFFu;
  const char* p = text;
  for (;;) {
    std::uint32_t cp = 0;
    const std::uint32_t n = grammar_decodeUtf8(p, &cp, nullptr);
    if (!n) return 0xFFFFFFFFu;
    if (cp == 0) return static_cast<std::uint32_t>(p - text);
    p += n;
  }
}

int utf8_split(const char* text, char separator, char*** list, std::uint32_t* count, int cutAtPercent,
               ErrorStatus* status) {
  *list = nullptr;
  *count = 0;
  if (!text) return 1;
  if (utf8_length(text) == 0xFFFFFFFFu) {
    const char* p = text;
    std::uint32_t cp = 0, n;
    while ((n = grammar_decodeUtf8(p, &cp, nullptr)) && cp) p += n;
    return ErrorStatus_set(status, kStatusUtf8, "%s", p);
  }
  // Empty text counts as no fields, not as one empty field, and leaves *list null.
  if (!*text) return 1;
  Scratch<char*> parts;
  const char* part = text;
  for (const char* p = text;; ++p) {
    if (*p != separator && *p != '\0') continue;
    // "a," yields one field, "a,,b" three with an empty one in the middle, and "," a single empty
    // field.
    if (*p == '\0' && p == part && parts.count > 0) break;  // a separator at the very end
    const char* end = p;
    // The search starts at the second byte, so a field that begins with "%" keeps it: "two%1"
    // gives "two", "%x" stays "%x".
    if (cutAtPercent) {
      const char* percent = static_cast<const char*>(std::memchr(part + (p > part ? 1 : 0), '%',
                                                                  static_cast<std::size_t>(p - part) - (p > part ? 1 : 0)));
      if (percent) end = percent;
    }
    scratchPush(parts, dupRange(part, static_cast<std::uint64_t>(end - part)));
    if (*p == '\0') break;
    part = p + 1;
  }
  // A null pointer closes the list but is not counted.
  scratchPush(parts, static_cast<char*>(nullptr));
  *list = parts.items;
  *count = parts.count - 1;
  return 1;
}

void stringArray_free(char** array, std::uint32_t count) {
  if (!array) return;
  // Entries may be null: appendPhonology empties the selector it takes over.
  for (std::uint32_t i = 0; i < count; ++i) DBFree(array[i]);
  DBFree(array);
}

void stringList_free(std::uint16_t count, char*** array) {
  if (!array) return;
  stringArray_free(*array, count);
  *array = nullptr;
}

void widorder_free(WidorderList* list) {
  if (!list) return;
  DBFree(list->offsets);
  DBFree(list->chars);
  DBFree(list);
}

void phonologyList_destroy(PhonologyList* list) {
  if (!list) return;
  stringArray_free(list->names, list->count);
  DBFree(list->types);
  DBFree(list);
}

}  // namespace kvr
