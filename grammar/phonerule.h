// Phone rewrite rules of an acoustic model, applied to a phone graph.
//
// A rule (usearch/phonrule) names a sequence of phone classes to find on a
// path of the graph and the phones to put in its place: a phone that changes
// next to certain neighbours, or one that is dropped or inserted. Matching
// binds pattern positions to consecutive nodes, refuses a match already
// applied to the same path (applied-rule bits in node marks) and aligns the
// output with the pattern to find the part that really changes (the middle).
// Rewriting makes the matched path private, replaces the middle by a chain of
// new phone nodes, places the word ends that hung on the middle again, and
// for a rewrite rule releases the old middle (an optional rule keeps it as an
// alternative). The pass drives each enabled rule over the graph until it
// fires nowhere any more.
//
// Conventions while the pass runs: start and end entries are both
// kPhoneRuleBoundary; word markers (kNodeNamed, no lists of their own) are
// named first in the successor list of the phone that ends the word; released
// nodes wait on the pass's free list (id kPhoneRuleBoundary, no lists, flags
// 0) and are reused before the node array grows.
//
// Preconditions of the pass: a phone graph as word-to-phone expansion leaves
// it (phone nodes, word markers without lists, kGraphStart in predecessor
// lists, nodeCount as the end). Guarantees: on success a phone graph in the
// same form, markers last, compacted and optimised; growth and matching work
// are bounded (status kStatusSizeOverflow beyond the bound).
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"
#include "grammar/scratch.h"

namespace kvr {

inline constexpr std::uint32_t kPhoneRuleBoundary = 0xFFFFFFFFu;  // start or end while rules run
inline constexpr std::uint32_t kPhoneRuleUnused = 65535;          // phone map: no enabled rule uses the phone
inline constexpr std::uint16_t kPhoneRuleBackRef = 0x8000;        // class or output value: pattern position
inline constexpr std::int32_t kStatusNoPhoneLeft = 33;            // a compaction found no phone node

// Rule modes (per rule in the context).
inline constexpr std::uint16_t kPhoneRuleIgnored = 0;
inline constexpr std::uint16_t kPhoneRuleRewrite = 1;
inline constexpr std::uint16_t kPhoneRuleOptional = 3;  // bit 1: keep the old middle beside the new one

// What the rewriting reads of a phone-rule selection bound to one names
// object; every pointer is borrowed.
struct PhoneRuleContext {
  const usearch_phonrules* rules;
  const nn_descript3* names;       // durations of new phones; NULL gives 0 and 0
  const std::uint16_t* modes;      // rules->ruleCount entries; NULL: every rule ignored
  const std::uint32_t* phoneMap;   // rules->phoneCount entries: the names object's phone index,
                                   // kPhoneRuleBoundary for "#", kPhoneRuleUnused; NULL: nothing matches
};

// Working state of one pass: the free list and the match scratch.
struct PhoneRuleWork {
  Scratch<std::uint32_t> freeList;  // released node indices; reused from the end
  std::uint32_t* bound;             // node bound at each pattern position
  std::uint32_t* iter;              // candidate cursor per position
  std::uint32_t capacity;           // entries of bound and iter
  std::uint64_t steps;              // match and rewrite steps taken
  std::uint64_t stepLimit;          // beyond it matching stops and the pass fails
};

// Scratch for patterns up to maxPattern positions, step limit as given.
void phoneRuleWork_init(PhoneRuleWork* work, std::uint32_t maxPattern, std::uint64_t stepLimit);
void phoneRuleWork_free(PhoneRuleWork* work);

// Tries rule `rule` with its first position at node (a phone node, or
// kPhoneRuleBoundary for the graph start); on the first match that counts
// (distinct nodes, not applied to that path already, a real change that the
// rule describes soundly) rewrites the graph and returns 1.
// Otherwise 0 with the graph as it was (the scratch aside). wordEndFlag must
// be 0 (word markers on word-final phones); model is the acoustic model whose
// phone nodes the rule matches.
int phoneRule_matchAndRewrite(usearch_graph5* g, std::uint32_t node, std::uint16_t rule,
                              const PhoneRuleContext* context, PhoneRuleWork* work, std::uint16_t wordEndFlag,
                              std::uint16_t model);

// Removes the listed released nodes (no node refers to them), renumbers
// every list entry below kPhoneRuleBoundary, shrinks the node array to the
// new count and empties the list.
void graph_deleteNodes(usearch_graph5* g, Scratch<std::uint32_t>* freeList);
// Runs when force is set or the graph has more than doubled since the last
// compaction (*threshold): deletes the released nodes, fails with status 33
// when no phone node is left, else optimises the graph, turns end entries
// into kPhoneRuleBoundary, brings word markers to the front of successor
// lists and records the node count in *threshold.
void graph_compactAndCheck(usearch_graph5* g, Scratch<std::uint32_t>* freeList, std::uint32_t* threshold,
                           int force, ErrorStatus* status);
// Sorts array[first..last] (inclusive) ascending.
void sortIndexRange(std::uint32_t* array, std::uint32_t first, std::uint32_t last);

// Applies every rule whose mode is not 0 to the phone nodes of `model`, rule
// by rule in rule order, in place. Status: cleared first; 33 (empty text)
// when no phone node is left at a compaction (the graph then stays in the
// pass's convention); kStatusSizeOverflow when rewriting outgrows its bound;
// kStatusParameter for a NULL graph or context or a wordEndFlag other than 0.
void applyPhoneRules(usearch_graph5* g, const PhoneRuleContext* context, std::uint16_t wordEndFlag,
                     std::uint16_t model, ErrorStatus* status);
// The default bounds: live nodes while rules run (32 times the graph's node
// count, at least 65536), and steps of matching and rewriting (a floor plus
// a multiple of the graph's size times the enabled rules).
std::uint64_t phoneRule_nodeLimit(const usearch_graph5* g);
std::uint64_t phoneRule_stepLimit(const usearch_graph5* g, const PhoneRuleContext* context);
// applyPhoneRules with explicit bounds: more live nodes than nodeLimit, or
// more steps than stepLimit, stop the pass with kStatusSizeOverflow
// (the graph then stays valid, in the pass's convention).
void applyPhoneRulesWithin(usearch_graph5* g, const PhoneRuleContext* context, std::uint16_t wordEndFlag,
                           std::uint16_t model, std::uint64_t nodeLimit, std::uint64_t stepLimit,
                           ErrorStatus* status);

}  // namespace kvr
