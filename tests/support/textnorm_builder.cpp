/*
 * Compiles small patterns into node graphs and flattens the graphs into one rule record. Parser
 * walks the pattern by recursive descent, creating a node per element and joining fragments
 * through their first and last nodes; compilePattern then adds the accepting moves. buildRules
 * renumbers the nodes of all rules into shared arrays, where texts, classes and successor lists
 * are reached by offset. The order of successors and entries is the order in which they are tried,
 * so every step that adds one preserves it.
 */
#include "support/textnorm_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "pronun/textnorm.h"

namespace kvrtest {
namespace {

// Bytes of the UTF-8 character that starts at s[i].
std::size_t charLength(const std::string& s, std::size_t i) {
  // The lead byte gives the length: 0xC3 means 2 and 0xE2 means 3. A byte that cannot lead a
  // character counts as 1, and a character cut off by the end of the string is shortened to what
  // is left.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  return i + n <= s.size() ? n : s.size() - i;
}

// Position-automaton construction: each element becomes one node; a fragment
// knows whether it can match nothing and its first and last nodes.
struct Fragment {
  // A default fragment matches the empty text, which makes it the neutral start for sequence().
  bool nullable = true;
  std::vector<int> first, last;
};

void addEdges(RuleGraph& g, const std::vector<int>& from, const std::vector<int>& to) {
  for (int f : from)
    for (int t : to) {
      // A successor already listed keeps its earlier, preferred place.
      auto& next = g.nodes[f].next;
      if (std::find(next.begin(), next.end(), t) == next.end()) next.push_back(t);
    }
}

// Union that keeps order: the entries of a stay in front and only new ones from b follow.
void append(std::vector<int>& a, const std::vector<int>& b) {
  for (int x : b)
    if (std::find(a.begin(), a.end(), x) == a.end()) a.push_back(x);
}

// The levels call each other from alternation through sequence and repeat down to atom, all
// advancing the same position i. Each returns false on a syntax error, and the callers pass that
// straight up.
struct Parser {
  const std::string& p;
  RuleGraph& g;
  std::string error;
  std::size_t i = 0;
  // Zero outside brackets, so a non-zero value also tells atom() that a group is already open.
  std::uint8_t group = 0;  // group of the elements being parsed
  std::uint8_t groups = 0;

  bool fail(const std::string& why) {
    // The first error is kept. Returning false lets callers report and leave in one statement.
    if (error.empty()) error = why + " at " + std::to_string(i);
    return false;
  }
  bool more() const { return i < p.size(); }

  Fragment leaf(RuleNode node) {
    node.group = group;
    // Fragments refer to nodes by index because this push may move the vector's contents.
    g.nodes.push_back(node);
    const int id = static_cast<int>(g.nodes.size()) - 1;
    return Fragment{false, {id}, {id}};
  }

  std::string takeChar() {
    const std::size_t n = charLength(p, i);
    std::string c = p.substr(i, n);
    i += n;
    return c;
  }

  // Needs at least one character left at i; sequence() checks that before it calls down here.
  bool atom(Fragment& out) {
    const char c = p[i];
    RuleNode n;
    if (c == '(') {
      if (group) return fail("nested group");
      ++i;
      // Numbered at the opening bracket: (a)(b) gives a group 1 and b group 2.
      group = ++groups;
      if (!alternation(out)) return false;
      group = 0;
      if (!more() || p[i] != ')') return fail("missing )");
      ++i;
      return true;
    }
    if (c == '[') {
      ++i;
      n.kind = RuleNode::kClass;
      // Only directly after the bracket does ^ negate; further on it is an ordinary member.
      if (more() && p[i] == '^') n.negate = true, ++i;
      while (more() && p[i] != ']') {
        // The backslash is skipped and the next character taken as it is, so \] adds a bracket
        // instead of closing the class.
        if (p[i] == '\\') ++i;
        if (!more()) break;
        n.text += takeChar();
      }
      if (!more()) return fail("missing ]");
      ++i;
      out = leaf(n);
      return true;
    }
    if (c == '"') {
      ++i;
      // There are no escapes inside quotes: the text runs to the next quote, backslashes included.
      n.kind = RuleNode::kLiteral;
      while (more() && p[i] != '"') n.text += p[i++];
      if (!more()) return fail("missing \"");
      ++i;
      out = leaf(n);
      return true;
    }
    if (c == '~') {
      // Falls through to the single elements below. A class, group or literal cannot follow, since
      // their opening characters are refused there.
      ++i;
      n.negate = true;
      if (!more()) return fail("nothing to negate");
    }
    const char d = p[i];
    if (d == '.') {
      ++i, n.kind = RuleNode::kAny;
    } else if (d == '^') {
      ++i, n.kind = RuleNode::kBegin;
    } else if (d == '$') {
      ++i, n.kind = RuleNode::kEnd;
    } else {
      // Also catches a repetition sign with nothing before it, as in *a.
      if (std::strchr("()[]\"|?*+~", d)) return fail("unexpected character");
      if (d == '\\') ++i;
      if (!more()) return fail("escape at the end");
      n.kind = RuleNode::kChar;
      n.text = takeChar();
    }
    out = leaf(n);
    return true;
  }

  bool repeat(Fragment& out) {
    if (!atom(out)) return false;
    while (more() && std::strchr("?*+", p[i])) {
      const char op = p[i++];
      // For * and + the end leads back to the start. This happens before sequence() adds what
      // follows, so repeating is tried before moving on.
      if (op != '?') addEdges(g, out.last, out.first);
      if (op != '+') out.nullable = true;
    }
    return true;
  }

  bool sequence(Fragment& out) {
    out = Fragment{};
    while (more() && p[i] != '|' && p[i] != ')') {
      Fragment next;
      if (!repeat(next)) return false;
      // For ab?c with nodes 0, 1, 2: a leads to b, and since b may be skipped the last nodes
      // become 1 and 0. Both then lead to c, so node 0 has successors 1, 2 in that order.
      addEdges(g, out.last, next.first);
      Fragment joined;
      joined.nullable = out.nullable && next.nullable;
      joined.first = out.first;
      if (out.nullable) append(joined.first, next.first);
      joined.last = next.last;
      if (next.nullable) append(joined.last, out.last);
      out = joined;
    }
    return true;
  }

  bool alternation(Fragment& out) {
    if (!sequence(out)) return false;
    while (more() && p[i] == '|') {
      ++i;
      Fragment next;
      if (!sequence(next)) return false;
      // One empty alternative makes the whole nullable, as in a|.
      out.nullable = out.nullable || next.nullable;
      append(out.first, next.first);
      append(out.last, next.last);
    }
    return true;
  }
};

std::uint16_t poolAdd(std::string& pool, const std::string& bytes, bool terminate) {
  // Offsets are 16 bits wide, so a pool has to stay below 65536 bytes.
  const auto offset = static_cast<std::uint16_t>(pool.size());
  pool += bytes;
  if (terminate) pool.push_back('\0');
  return offset;
}

}  // namespace

RuleGraph compilePattern(const std::string& pattern, std::string* error) {
  RuleGraph g;
  Parser parser{pattern, g, {}};
  Fragment whole;
  bool ok = parser.alternation(whole);
  // alternation() stops at a closing bracket that no group is waiting for, so leftover text means
  // exactly that.
  if (ok && parser.more()) ok = parser.fail("unbalanced )");
  // Refuses a pattern that could match the empty text, such as a*.
  if (ok && whole.nullable) ok = parser.fail("pattern matches nothing");
  if (!ok) {
    if (error) *error = parser.error;
    return RuleGraph{};
  }
  g.entries = whole.first;
  // Added last, so accepting is tried after every other successor and the longer match comes
  // first.
  for (int x : whole.last) g.nodes[x].next.push_back(kAccept);
  return g;
}

kvr::textnorm_regexpC4* buildRules(const std::vector<RuleGraph>& rules) {
  using namespace kvr;
  std::vector<std::uint16_t> ruleFirstNode, ruleFirstEntry, ruleTemplate, ruleCondition, ruleExtra;
  std::vector<std::uint16_t> entryNodes, nodeFlags, nodeValue, nodeFirstSuccessor, successors, classFirstMember, members;
  std::string strings, chars;
  for (const RuleGraph& r : rules) {
    const auto base = static_cast<std::uint16_t>(nodeFlags.size());
    // Accepting is stored as the index just past the rule's own nodes. Rules of 3 and 2 nodes
    // start at 0 and 3 and accept at 3 and 5.
    const auto endId = static_cast<std::uint16_t>(base + r.nodes.size());
    ruleFirstNode.push_back(base);
    ruleFirstEntry.push_back(static_cast<std::uint16_t>(entryNodes.size()));
    ruleTemplate.push_back(poolAdd(strings, r.tmpl, true));
    ruleCondition.push_back(r.condition);
    ruleExtra.push_back(r.extra);
    for (int e : r.entries) entryNodes.push_back(static_cast<std::uint16_t>(base + e));
    for (const RuleNode& n : r.nodes) {
      // The group sits in the high byte, the flag bits in the low one.
      std::uint16_t flags = static_cast<std::uint16_t>((n.group << 8) | (n.negate ? kTextnormNegate : 0));
      std::uint16_t value = 0;
      switch (n.kind) {
        case RuleNode::kChar: value = poolAdd(chars, n.text, false); break;
        case RuleNode::kLiteral:
          flags |= kTextnormLiteral;
          value = poolAdd(strings, n.text, true);
          break;
        case RuleNode::kClass:
          flags |= kTextnormClass;
          // The value is the class's index, and only the start of its members is stored: [ab]
          // followed by [cde] gives starts 0 and 2, each class ending where the next begins.
          value = static_cast<std::uint16_t>(classFirstMember.size());
          classFirstMember.push_back(static_cast<std::uint16_t>(members.size()));
          for (std::size_t i = 0; i < n.text.size();) {
            const std::size_t len = charLength(n.text, i);
            members.push_back(poolAdd(chars, n.text.substr(i, len), false));
            i += len;
          }
          break;
        case RuleNode::kAny: value = kTextnormAnyMarker; break;
        case RuleNode::kBegin: value = kTextnormBeginMarker; break;
        case RuleNode::kEnd: value = kTextnormEndMarker; break;
      }
      nodeFlags.push_back(flags);
      nodeValue.push_back(value);
      // Successor lists are stored the same way, by their start in one shared array.
      nodeFirstSuccessor.push_back(static_cast<std::uint16_t>(successors.size()));
      for (int s : n.next) successors.push_back(s == kAccept ? endId : static_cast<std::uint16_t>(base + s));
    }
  }
  auto* rec = DBNew<textnorm_regexpC4>();
  // The counts have to be in place before Obj_alloc, as the arrays filled below must have room for
  // them.
  rec->ruleCount = static_cast<std::uint16_t>(rules.size());
  rec->classCount = static_cast<std::uint16_t>(classFirstMember.size());
  rec->stringPoolSize = static_cast<std::uint16_t>(strings.size());
  rec->charPoolSize = static_cast<std::uint16_t>(chars.size());
  rec->entryCount = static_cast<std::uint16_t>(entryNodes.size());
  rec->nodeCount = static_cast<std::uint16_t>(nodeFlags.size());
  rec->successorCount = static_cast<std::uint16_t>(successors.size());
  rec->memberCount = static_cast<std::uint16_t>(members.size());
  Obj_alloc(nullptr, &typeEntryOf<textnorm_regexpC4>(), rec, 0);
  // Copies src.size() elements, so the element types of both sides must have the same size. Empty
  // sources are skipped.
  auto fill = [](auto* dst, const auto& src) {
    if (!src.empty()) std::memcpy(dst, src.data(), src.size() * sizeof src[0]);
  };
  fill(rec->ruleExtra, ruleExtra);
  fill(rec->ruleFirstNode, ruleFirstNode);
  fill(rec->ruleFirstEntry, ruleFirstEntry);
  fill(rec->ruleTemplate, ruleTemplate);
  fill(rec->ruleCondition, ruleCondition);
  fill(rec->entryNodes, entryNodes);
  fill(rec->nodeFlags, nodeFlags);
  fill(rec->nodeValue, nodeValue);
  fill(rec->nodeFirstSuccessor, nodeFirstSuccessor);
  fill(rec->successors, successors);
  fill(rec->classFirstMember, classFirstMember);
  fill(rec->members, members);
  fill(rec->stringPool, strings);
  fill(rec->charPool, chars);
  return rec;
}

kvr::textnorm_regexpC4* makeRules(const std::vector<Rule>& rules) {
  std::vector<RuleGraph> graphs;
  for (const Rule& r : rules) {
    std::string error;
    RuleGraph g = compilePattern(r.pattern, &error);
    // Every failure sets a message, so an empty one means the pattern compiled.
    if (!error.empty()) {
      ADD_FAILURE() << "pattern \"" << r.pattern << "\": " << error;
      return nullptr;
    }
    g.tmpl = r.tmpl;
    g.condition = r.condition;
    graphs.push_back(std::move(g));
  }
  return buildRules(graphs);
}

char* heapText(const std::string& text) {
  // The extra byte is for the terminating zero, which is copied along.
  auto* t = static_cast<char*>(kvr::DBMalloc(text.size() + 1));
  std::memcpy(t, text.c_str(), text.size() + 1);
  return t;
}

std::vector<std::uint8_t> ruleRecordBody(const kvr::textnorm_regexpC4* rules) {
  using namespace kvr;
  const TypeEntry* type = &typeEntryOf<textnorm_regexpC4>();
  std::uint64_t size = 0;
  EXPECT_EQ(Obj_size(nullptr, type, rules, &size), 0);
  std::vector<std::uint8_t> bytes(size);
  ByteWriter w{bytes.data(), bytes.size(), 0};
  EXPECT_EQ(Obj_write(nullptr, type, rules, w), 0);
  // The size computed beforehand and the bytes really written must agree.
  EXPECT_EQ(w.pos, bytes.size());
  return bytes;
}

}  // namespace kvrtest
