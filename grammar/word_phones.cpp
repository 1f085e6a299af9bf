#include "grammar/word_phones.h"

#include <cstring>

#include "acoustic/names.h"
#include "core/heap.h"
#include "grammar/errtext.h"
#include "grammar/expression.h"
#include "grammar/graph.h"
#include "grammar/minimise.h"
#include "grammar/order.h"

namespace kvr {

namespace {

// A decimal prefix as the override fields are written: optional sign, digits;
// no digits read as 0. Saturates far outside every accepted range.
std::int64_t decimalPrefix(const char* text) {
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  std::int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    if (value < (std::int64_t{1} << 40)) value = value * 10 + (*text - '0');
  return negative ? -value : value;
}

// The override after a matched name: rest is the text after the name's ",".
// Durations that a 16-bit field cannot hold are refused rather than wrapped.
bool readOverride(const char* rest, bool tied, std::uint16_t* minDur, std::uint16_t* maxDur) {
  const std::int64_t lo = decimalPrefix(rest);
  if (lo < (tied ? 1 : 0) || lo > 0x7FFF) return false;
  const char* comma = std::strchr(rest, ',');
  if (!comma) return false;
  const std::int64_t hi = decimalPrefix(comma + 1);
  if (hi < 1 || hi > 0xFFFF) return false;
  *minDur = static_cast<std::uint16_t>(lo);
  *maxDur = static_cast<std::uint16_t>(hi);
  return true;
}

enum class Match { kNone, kFound, kRefused };

// The first record of table (count records) whose name the token matches.
template <class Record>
Match matchRecords(const nn_descript3* names, const Record* table, std::uint32_t count, const char* token,
                   bool tied, std::uint32_t* index, std::uint16_t* minDur, std::uint16_t* maxDur) {
  if (!table) return Match::kNone;
  for (std::uint32_t i = 0; i < count; ++i) {
    const char* name = Descript3_unitName(names, table[i].nameOffset);
    const char* rest = nullptr;
    if (!name || grammar_matchName(token, name, &rest) != 0) continue;
    *index = i;
    if (!rest) {
      *minDur = table[i].minDur;
      *maxDur = table[i].maxDur;
      return Match::kFound;
    }
    return readOverride(rest, tied, minDur, maxDur) ? Match::kFound : Match::kRefused;
  }
  return Match::kNone;
}

struct PhoneMatch {
  std::uint32_t phone;
  std::uint16_t minDur, maxDur;
};

// Matches the tokens of nodes 0 .. n-2 in order and converts the matched ones
// into phone nodes, their names leaving the pool. false with code 5 and the
// first token that does not match (the nodes before it are converted).
bool convertPhoneTokens(usearch_graph5* g, const nn_descript3* names, ErrorStatus* status) {
  const std::uint32_t tokens = g->nodeCount - 1;
  auto* matches = DBAllocArray<PhoneMatch>(tokens);
  std::uint32_t matched = 0;
  for (; matched < tokens; ++matched) {
    PhoneMatch& m = matches[matched];
    const char* token = g->pool + g->nodes[matched].id;
    if (!pronun_matchPhoneToken(names, token, &m.phone, &m.minDur, &m.maxDur)) {
      ErrorStatus_set(status, kStatusUndefinedToken, "%s", token);
      break;
    }
  }
  auto* offsets = DBAllocArray<std::uint32_t>(matched);
  for (std::uint32_t k = 0; k < matched; ++k) offsets[k] = g->nodes[k].id;
  graph_removePoolNames(g, offsets, matched);
  DBFree(offsets);
  for (std::uint32_t k = 0; k < matched; ++k) {
    usearch_node5& n = g->nodes[k];
    n.id = matches[k].phone;
    n.flags = static_cast<std::uint16_t>((n.flags & ~kNodeNamed) | kNodePhone);
    n.values[kNodeMinDur] = matches[k].minDur;
    n.values[kNodeMaxDur] = matches[k].maxDur;
    n.values[kNodeScore] = 0;
    n.values[kNodeGarbage] = 0;
  }
  DBFree(matches);
  return matched == tokens;
}

// Sets every node's model and splits each phone that leads both to the word
// and elsewhere: a copy with the same predecessors takes the edge to the
// word, so that a word-final phone has the word as its only successor.
void splitWordFinalPhones(usearch_graph5* g, std::uint16_t model) {
  // Appending nodes would move end entries in nodeCount form.
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    for (std::uint32_t k = 0; k < g->nodes[i].succCount; ++k)
      if (g->nodes[i].succ[k] == g->nodeCount) g->nodes[i].succ[k] = kGraphEndSentinel;
  for (std::uint32_t k = 0; k < g->nodeCount; ++k) {
    g->nodes[k].model = model;
    if (g->nodes[k].succCount < 2) continue;
    std::uint32_t at = g->nodes[k].succCount;
    for (std::uint32_t i = 0; i < g->nodes[k].succCount && at == g->nodes[k].succCount; ++i) {
      const std::uint32_t s = g->nodes[k].succ[i];
      if (graph_isNode(g, s) && (g->nodes[s].flags & kNodeNamed)) at = i;
    }
    if (at == g->nodes[k].succCount) continue;
    const std::uint32_t word = g->nodes[k].succ[at];
    const std::uint32_t copy = graph_duplicateNode(g, k);
    usearch_node5& x = g->nodes[k];
    usearch_node5& c = g->nodes[copy];
    c.succ = edgeList_append(nullptr, 0, word);
    c.succCount = 1;
    c.pred = DBDupArray(x.pred, x.predCount);
    c.predCount = x.predCount;
    x.succ = edgeList_removeAt(x.succ, x.succCount, at);
    --x.succCount;
    for (std::uint32_t i = 0; i < c.predCount; ++i) {
      const std::uint32_t q = c.pred[i];
      if (!graph_isNode(g, q)) continue;
      g->nodes[q].succ = edgeList_append(g->nodes[q].succ, g->nodes[q].succCount, copy);
      ++g->nodes[q].succCount;
    }
    usearch_node5& w = g->nodes[word];
    for (std::uint32_t i = 0; i < w.predCount; ++i)
      if (w.pred[i] == k) w.pred[i] = copy;
  }
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    for (std::uint32_t k = 0; k < g->nodes[i].succCount; ++k)
      if (g->nodes[i].succ[k] == kGraphEndSentinel) g->nodes[i].succ[k] = g->nodeCount;
}

// Moves the first named node (the word) to the last place, renumbering every
// entry that names a node.
void moveWordLast(usearch_graph5* g) {
  const std::uint32_t n = g->nodeCount;
  std::uint32_t word = n;
  for (std::uint32_t i = 0; i < n && word == n; ++i)
    if (g->nodes[i].flags & kNodeNamed) word = i;
  if (word + 1 >= n) return;
  const usearch_node5 moved = g->nodes[word];
  std::memmove(g->nodes + word, g->nodes + word + 1, (n - word - 1) * sizeof(usearch_node5));
  g->nodes[n - 1] = moved;
  auto renumber = [&](std::uint32_t* list, std::uint32_t count) {
    for (std::uint32_t k = 0; k < count; ++k) {
      if (list[k] >= n) continue;
      if (list[k] == word) list[k] = n - 1;
      else if (list[k] > word) --list[k];
    }
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    renumber(g->nodes[i].succ, g->nodes[i].succCount);
    renumber(g->nodes[i].pred, g->nodes[i].predCount);
  }
}

// Names the last node, the word's stand-in token, by the graph's name (the
// word) and takes the stand-in's string out of the pool.
void nameWordToken(usearch_graph5* g) {
  usearch_node5& token = g->nodes[g->nodeCount - 1];
  if (!(token.flags & kNodeNamed) || g->nameOffset == kGraphNoName || token.id == g->nameOffset) return;
  std::uint32_t standIn = token.id;
  token.id = g->nameOffset;
  // A phone token spelt like the stand-in may share its string.
  for (std::uint32_t i = 0; i + 1 < g->nodeCount; ++i)
    if ((g->nodes[i].flags & kNodeNamed) && g->nodes[i].id == standIn) return;
  graph_removePoolNames(g, &standIn, 1);
}

}  // namespace

int pronun_matchPhoneToken(const nn_descript3* names, const char* token, std::uint32_t* phone,
                           std::uint16_t* minDur, std::uint16_t* maxDur) {
  if (!names || !token) return 0;
  std::uint32_t index = 0;
  Match m = matchRecords(names, names->phones, names->nPhones, token, false, &index, minDur, maxDur);
  if (m == Match::kFound) {
    *phone = index;
    return 1;
  }
  if (m == Match::kRefused || names->nMaps == 0) return 0;
  m = matchRecords(names, names->maps, names->nMaps, token, true, &index, minDur, maxDur);
  const std::uint32_t id = std::uint32_t{names->nPhones} + index;
  if (m != Match::kFound || id > 0xFFFF) return 0;
  *phone = id;
  return 1;
}

usearch_graph5* buildWord(const char* pronunciation, const char* word, const nn_descript3* names,
                          std::uint16_t model, ErrorStatus* status) {
  if (!status) return nullptr;
  ErrorStatus_clear(status);
  if (!pronunciation || !word || !names) {
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return nullptr;
  }
  // The word follows the pronunciation as one more token: the parse then
  // links every word-final phone to it. A stand-in token takes the word's
  // place, so that a word holding brackets, bars or blanks cannot change the
  // parse; the marker is named by the word (the graph's name) afterwards.
  static constexpr char kStandIn[] = "w";
  const std::uint64_t wordLength = std::strlen(word);
  const std::uint64_t bad = grammar_firstBadChar(word, wordLength);
  if (bad < wordLength) {
    ErrorStatus_set(status, kStatusUtf8, "%s", word + bad);
    return nullptr;
  }
  const std::uint64_t pronLength = std::strlen(pronunciation);
  const std::uint64_t size = pronLength + sizeof kStandIn + 3;
  if (size > 0xFFFFFFFFu) {
    ErrorStatus_set(status, kStatusParameter, "%s", "");
    return nullptr;
  }
  auto* text = static_cast<char*>(DBMalloc(size));
  text[0] = '(';
  std::memcpy(text + 1, pronunciation, pronLength);
  std::memcpy(text + 1 + pronLength, ") ", 2);
  std::memcpy(text + 3 + pronLength, kStandIn, sizeof kStandIn);
  usearch_graph5* g = grammar_parseExpression(text, static_cast<std::uint32_t>(size - 1), word, 0, status);
  DBFree(text);
  if (!g) return nullptr;
  if (g->nodeCount == 0) return g;
  g = grammar_removeNullNodes(g, status);
  if (!g) return nullptr;
  nameWordToken(g);
  if (g->nodeCount > 1 && !convertPhoneTokens(g, names, status)) return g;
  splitWordFinalPhones(g, model);
  moveWordLast(g);
  graph_minimise(g, 3, status);
  usearch_node5& marker = g->nodes[g->nodeCount - 1];
  DBFreeAndNull(marker.succ);
  DBFreeAndNull(marker.pred);
  marker.succCount = marker.predCount = 0;
  graph_orderNodes(g, 1);
  return g;
}

}  // namespace kvr
