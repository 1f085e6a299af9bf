/*
 * Computes sets of state-label sequences in three ways: from a phone graph and the model tables,
 * from an expanded graph, and from a compiled search. Each is a depth-limited recursive walk that
 * starts at entries and records a string when it meets an end, so loops terminate and equal paths
 * collapse in the set. The label helpers write words before units in one common format, which is
 * what makes the three sets comparable. A generator of random phone graphs shares the part
 * counting.
 */
#include "support/expansion_support.h"

#include <cstring>

#include "support/graph_support.h"

namespace kvrtest {
using namespace kvr;

namespace {

constexpr std::uint16_t kPhoneFlag = 0x0004, kNamedFlag = 0x0008;

// A node with both flags counts as a word, so the three kinds never overlap.
bool isPhoneNode(const usearch_node5& n) { return (n.flags & (kPhoneFlag | kNamedFlag)) == kPhoneFlag; }
bool isWordNode(const usearch_node5& n) { return (n.flags & kNamedFlag) != 0; }
bool isStateNode(const usearch_node5& n) { return (n.flags & (kPhoneFlag | kNamedFlag)) == 0; }

bool has(const std::uint32_t* list, std::uint32_t count, std::uint32_t v) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (list[i] == v) return true;
  return false;
}

std::string unitName(const nn_descript3* names, std::uint32_t id) {
  // Ids from nPhones up select a map: with 40 phones, id 42 is map 2, and the map's own name is
  // used, not its phone's.
  if (id < names->nPhones) return names->unitPool + names->phones[id].nameOffset;
  return names->unitPool + names->maps[id - names->nPhones].nameOffset;
}

std::uint32_t phoneIndex(const nn_descript3* names, std::uint32_t id) {
  return id < names->nPhones ? id : names->maps[id - names->nPhones].phone;
}

std::uint16_t partsOf(const nn_triphone& t) {
  // A full table states its number of parts; otherwise left, middle and right count one each if
  // present, and a middle of 0xFFFF is absent.
  if (t.nPositions) return t.nPositions;
  return static_cast<std::uint16_t>((t.nLeft != 0) + (t.midModel != 0xFFFF) + (t.nRight != 0));
}

std::string join(const std::vector<std::string>& labels) {
  std::string s;
  for (const std::string& l : labels) s += (s.empty() ? "" : " ") + l;
  return s;
}

// The links a phone node's last state carries.
std::string linksOf(const usearch_graph5* g, const nn_descript3* names, std::uint32_t p) {
  std::string s;
  const usearch_node5& n = g->nodes[p];
  for (std::uint32_t i = 0; i < n.succCount; ++i)
    if (n.succ[i] < g->nodeCount && isWordNode(g->nodes[n.succ[i]])) {
      // Only the first word successor is named; further ones leave the label unchanged.
      s += "|w:" + nameOf(g, n.succ[i]);
      break;
    }
  return s + "|p:" + unitName(names, n.id);
}

void addSequences(const usearch_graph5* g, const nn_descript3* names, const std::vector<std::uint32_t>& path,
                  std::set<std::string>& out) {
  const std::uint32_t n = names->nPhones;
  const std::size_t k = path.size();
  if (k == 1) {
    // A lone phone has no neighbours, so the rules for longer paths could drop both parts of a
    // two-part one. It is expanded to every pairing of entry and exit model instead.
    const std::uint32_t ph = phoneIndex(names, g->nodes[path[0]].id);
    const nn_triphone& t = names->phones[ph];
    if (partsOf(t) == 2) {
      std::vector<std::uint16_t> entries, exits;
      if (t.nPositions) {
        // The first half of the table belongs to position 0 and the second to position 1, in line
        // with the index formula used further down.
        entries.assign(t.table, t.table + t.tableLen / 2);
        exits.assign(t.table + t.tableLen / 2, t.table + t.tableLen);
      } else {
        if (t.nLeft)
          entries.assign(t.leftModels, t.leftModels + std::min<std::uint32_t>(t.nLeft, n));
        else
          entries.push_back(t.midModel);
        if (t.nRight)
          exits.assign(t.rightModels, t.rightModels + std::min<std::uint32_t>(t.nRight, n));
        else
          exits.push_back(t.midModel);
      }
      for (std::uint16_t a : entries)
        for (std::uint16_t b : exits)
          out.insert("m" + std::to_string(a) + " m" + std::to_string(b) + linksOf(g, names, path[0]));
      return;
    }
  }
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint32_t ph = phoneIndex(names, g->nodes[path[i]].id);
    const nn_triphone& t = names->phones[ph];
    const bool hasLeft = i > 0, hasRight = i + 1 < k;
    const std::uint32_t left = hasLeft ? phoneIndex(names, g->nodes[path[i - 1]].id) : names->defaultPhone;
    const std::uint32_t right = hasRight ? phoneIndex(names, g->nodes[path[i + 1]].id) : names->defaultPhone;
    std::vector<std::uint16_t> models;
    if (t.nPositions) {
      for (std::uint32_t pos = 0; pos < t.nPositions; ++pos) {
        // Parts facing a missing neighbour are dropped: a three-position phone at the start of a
        // longer path keeps positions 1 and 2.
        if ((pos == 0 && !hasLeft) || (pos + 1 == t.nPositions && !hasRight)) continue;
        // The right context varies fastest: with 3 phones, left 1, right 2 and position 1 the
        // index is 2 + 3 + 9 = 14.
        models.push_back(t.table[right + left * n + pos * n * n]);
      }
    } else {
      if (t.nLeft && hasLeft) models.push_back(t.leftModels[left]);
      if (t.midModel != 0xFFFF) models.push_back(t.midModel);
      if (t.nRight && hasRight) models.push_back(t.rightModels[right]);
    }
    // Links go on the last part that remains, so a phone whose right part was dropped carries them
    // on an earlier one.
    for (std::size_t m = 0; m < models.size(); ++m)
      labels.push_back("m" + std::to_string(models[m]) + (m + 1 == models.size() ? linksOf(g, names, path[i]) : ""));
  }
  out.insert(join(labels));
}

void walkPhones(const usearch_graph5* g, const nn_descript3* names, std::vector<std::uint32_t>& path,
                std::uint32_t maxPhones, std::set<std::string>& out) {
  const usearch_node5& n = g->nodes[path.back()];
  for (std::uint32_t i = 0; i < n.succCount; ++i) {
    const std::uint32_t s = n.succ[i];
    // The end mark is tested apart from the length limit, so a path of exactly maxPhones phones is
    // still recorded.
    if (s == g->nodeCount) addSequences(g, names, path, out);
    if (s < g->nodeCount && isPhoneNode(g->nodes[s]) && path.size() < maxPhones) {
      // The path is shared by the whole recursion; the pop after the call restores it for the next
      // successor.
      path.push_back(s);
      walkPhones(g, names, path, maxPhones, out);
      path.pop_back();
    }
  }
}

std::string stateLabel(const usearch_graph5* g, const nn_descript3* names, std::uint32_t s) {
  const usearch_node5& n = g->nodes[s];
  std::string word, phone;
  for (std::uint32_t i = 0; i < n.succCount; ++i) {
    const std::uint32_t t = n.succ[i];
    // Values from nodeCount up are boundary marks and must not index the node array.
    if (t >= g->nodeCount) continue;
    if (isWordNode(g->nodes[t])) word += "|w:" + nameOf(g, t);
    if (isPhoneNode(g->nodes[t])) phone += "|p:" + unitName(names, g->nodes[t].id);
  }
  // Words and phones are gathered separately, so words come first whatever the order of the
  // successors.
  return "m" + std::to_string(n.id) + word + phone;
}

void walkStates(const usearch_graph5* g, const nn_descript3* names, std::uint32_t s, std::uint32_t left,
                const std::string& prefix, std::set<std::string>& out) {
  const std::string here = prefix.empty() ? stateLabel(g, names, s) : prefix + " " + stateLabel(g, names, s);
  const usearch_node5& n = g->nodes[s];
  for (std::uint32_t i = 0; i < n.succCount; ++i) {
    const std::uint32_t t = n.succ[i];
    if (t == g->nodeCount) out.insert(here);
    if (t < g->nodeCount && isStateNode(g->nodes[t]) && left > 1) walkStates(g, names, t, left - 1, here, out);
  }
}

// A compiled search state's successors, the implicit one included.
std::vector<std::uint32_t> successors(const usearch_searchfC14* s, std::uint32_t i) {
  // 0xFFFF stands for a single successor that is not listed: the state just below this one.
  if (s->stateSuccCount[i] == 0xFFFF) return {i - 1};
  const std::uint32_t preds = s->statePredCount[i] == 0xFFFF ? 0 : s->statePredCount[i];
  // The low 29 bits give the start of the state's links, predecessors first: start 40 with 2
  // predecessors and 3 successors reads links 42 to 44.
  const std::uint32_t* list = s->links + (s->stateLinks[i] & 0x1FFFFFFFu) + preds;
  return std::vector<std::uint32_t>(list, list + s->stateSuccCount[i]);
}

std::string searchLabel(const usearch_searchfC14* s, std::uint32_t i) {
  std::string word, phone;
  for (std::uint32_t t : successors(s, i)) {
    if (t < s->stateCount) continue;
    // Targets past the states index the names, words first: with 10 states and 2 words, target 11
    // is word 1 and target 12 a markup name.
    const std::uint32_t k = t - s->stateCount;
    (k < s->wordCount ? word : phone) +=
        (k < s->wordCount ? "|w:" : "|p:") + std::string(s->namePool + s->nameOffsets[k]);
  }
  return "m" + std::to_string(s->amodels[s->stateAmodel[i]].model) + word + phone;
}

void walkSearch(const usearch_searchfC14* s, std::uint32_t i, std::uint32_t left, const std::string& prefix,
                std::set<std::string>& out) {
  const std::string here = prefix.empty() ? searchLabel(s, i) : prefix + " " + searchLabel(s, i);
  // Ends come from the search's exit list here, not from a mark among the successors as in the
  // graphs.
  if (has(s->exitStates, s->exitCount, i)) out.insert(here);
  if (left <= 1) return;
  for (std::uint32_t t : successors(s, i))
    if (t < s->stateCount) walkSearch(s, t, left - 1, here, out);
}

}  // namespace

std::set<std::string> expectedStateSequences(const usearch_graph5* g, const nn_descript3* names,
                                             std::uint32_t maxPhones) {
  std::set<std::string> out;
  // A predecessor of 0xFFFFFFFF marks an entry, and walks start only at such phone nodes.
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if (isPhoneNode(g->nodes[i]) && has(g->nodes[i].pred, g->nodes[i].predCount, 0xFFFFFFFFu)) {
      std::vector<std::uint32_t> path{i};
      walkPhones(g, names, path, maxPhones, out);
    }
  return out;
}

std::set<std::string> stateSequences(const usearch_graph5* g, const nn_descript3* names, std::uint32_t maxStates) {
  std::set<std::string> out;
  for (std::uint32_t i = 0; i < g->nodeCount; ++i)
    if (isStateNode(g->nodes[i]) && has(g->nodes[i].pred, g->nodes[i].predCount, 0xFFFFFFFFu))
      walkStates(g, names, i, maxStates, "", out);
  return out;
}

std::set<std::string> searchSequences(const usearch_searchfC14* s, std::uint32_t maxStates) {
  std::set<std::string> out;
  for (std::uint32_t e = 0; e < s->entryCount; ++e) walkSearch(s, s->entryStates[e], maxStates, "", out);
  return out;
}

usearch_graph5* randomPhoneGraph(std::mt19937& rng, const nn_descript3* names, std::uint32_t size,
                                 const std::vector<std::uint32_t>& ids) {
  // The ids must not be empty, or the upper bound would wrap around.
  std::uniform_int_distribution<std::size_t> pick(0, ids.size() - 1);
  std::uniform_int_distribution<std::uint16_t> lo(30, 100), hi(200, 400);
  std::bernoulli_distribution arc(0.3), entry(0.25), final(0.25), word(0.5);
  std::vector<NodeInit> nodes;
  std::vector<std::uint32_t> entries, finals;
  std::vector<Arc> arcs;
  for (std::uint32_t i = 0; i < size; ++i) {
    NodeInit p = phoneNode(size == 1 ? ids[0] : ids[pick(rng)]);
    p.minDur = lo(rng);
    p.maxDur = hi(rng);
    const bool twoPart = partsOf(names->phones[phoneIndex(names, p.id)]) == 2;
    bool isEntry = i == 0 || entry(rng), isFinal = i == size - 1 || final(rng);
    // Giving up one role keeps node 0 an entry and the last node final; a node in between stays
    // final.
    if (twoPart && isEntry && isFinal) {
      if (i == 0)
        isFinal = false;
      else
        isEntry = false;
    }
    nodes.push_back(p);
    if (isEntry) entries.push_back(i);
    if (isFinal) finals.push_back(i);
    // The arc to the next node is unconditional, so every phone lies on a path from node 0 to the
    // last.
    for (std::uint32_t j = i + 1; j < size; ++j)
      if (j == i + 1 || arc(rng)) arcs.push_back({i, j});
  }
  for (std::uint32_t f : finals)
    if (word(rng)) {
      // The arc is recorded before the push, so size() is the index the word is about to take:
      // with 4 phones and finals 1 and 3 both chosen, "w1" becomes node 4 and "w3" node 5.
      arcs.push_back({f, static_cast<std::uint32_t>(nodes.size())});
      nodes.push_back(wordNode("w" + std::to_string(f)));
    }
  // Word nodes are link targets: they lie after the phones and lead nowhere.
  return buildGraphFromArcs(nodes, entries, finals, arcs);
}

}  // namespace kvrtest
