// Text normalisation: a compiled rule set (`textnorm/regexpC4`) rewrites a
// UTF-8 text in place before the text is pronounced. Each rule is a graph of
// character-matching nodes with a replacement template or a condition action
// that changes the mask deciding which later rules run.
//
// Matching is a depth-first path search over a rule's nodes from each match of
// its first element; the first path that reaches "accept" wins (no preference
// for longer matches). Positions and lengths are 16-bit byte offsets, so texts
// of kTextnormMaxTextBytes + 1 bytes or more are refused.
//
// Every operation below except textnorm_validateRules expects a rule set that
// textnorm_validateRules accepted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"

namespace kvr {

// nodeValue markers of nodes that are neither a class nor a literal string.
inline constexpr std::uint16_t kTextnormBeginMarker = 65535;
inline constexpr std::uint16_t kTextnormAnyMarker = 65534;
inline constexpr std::uint16_t kTextnormEndMarker = 65533;

// nodeFlags low byte; the high byte is the node's group number.
inline constexpr std::uint16_t kTextnormNegate = 1;
inline constexpr std::uint16_t kTextnormClass = 2;
inline constexpr std::uint16_t kTextnormLiteral = 4;

// ruleCondition: bits 0-14 the condition bits, bit 15 "scan the replacement again".
inline constexpr std::uint16_t kTextnormRescan = 0x8000;

// Closes every trace array.
inline constexpr std::uint16_t kTextnormTraceEnd = 65535;
// Status word of textnorm_apply for a NULL text.
inline constexpr std::uint32_t kTextnormNoText = 0x10000000u;
// Longest text the matcher works on (positions are 16-bit, 65535 is never a position).
inline constexpr std::uint32_t kTextnormMaxTextBytes = 65534;
// Replacements or condition actions per entry scan of one rule: ends a scan
// whose replacement keeps matching again (rescan rules, empty matches).
inline constexpr std::uint32_t kTextnormMaxRewrites = 65535;
// Path tables grow in steps of 128 entries up to this many.
inline constexpr std::uint16_t kTextnormPathStep = 128;
inline constexpr std::uint16_t kTextnormMaxPath = 65408;

// Work state of one rule set, reused by every call over it.
struct TextnormMatcher {
  const textnorm_regexpC4* rules;  // borrowed: its owner frees it with textnorm_destroyRules
  std::uint16_t depth;             // entries of the current match path
  std::uint16_t capacity;          // entries allocated in each path table
  std::uint16_t mask;              // condition mask of the running call
  std::uint16_t* pathNodes;        // node matched at each depth (the rule's end id for the final entry)
  std::uint16_t* pathCursors;      // index in successors from which a backtrack continues
  std::uint16_t* pathPositions;    // text position where the node's match began
};

// A node as the matcher tests it, decoded once per visit.
enum class TextnormNodeKind : std::uint8_t { kBegin, kEnd, kAny, kLiteral, kClass, kChar };
struct TextnormNode {
  TextnormNodeKind kind;
  bool negate;
  std::uint8_t group;
  std::int32_t character;        // kChar: its code point
  const std::uint8_t* literal;   // kLiteral: NUL-terminated bytes in the string pool
  std::uint16_t literalLength;
  std::uint16_t firstMember;     // kClass: members[firstMember, endMember)
  std::uint16_t endMember;
};

// Checks a rule set from outside (a file, an application table) before
// anything uses it: arrays present for their counts; per-rule node and entry
// ranges ascending and inside their lists; at least one entry per rule, each a
// node of its own rule; successor ranges ascending, each successor a node of
// its own rule or an accept id (at or above the rule's end id); class indices,
// pool offsets and class members inside their pools, strings terminated there,
// characters whole UTF-8 sequences; templates terminated, condition actions of
// the form "COND", an operator, four digits 0-9/A-F and an optional "!"; no
// cycle of nodes that match empty (markers, empty strings), which would let a
// path grow without reading text. Returns true when the rules may be used;
// otherwise false with a short reason in `reason` (cut to reasonSize; may be NULL).
bool textnorm_validateRules(const textnorm_regexpC4* rules, char* reason, std::size_t reasonSize);

// A new matcher over rules with three 128-entry path tables.
TextnormMatcher* textnorm_createMatcher(const textnorm_regexpC4* rules);
// Frees the tables and the matcher; NULL is ignored.
void textnorm_destroyMatcher(TextnormMatcher* matcher);
// Frees the arrays of a rule set and the record; NULL is ignored.
void textnorm_destroyRules(textnorm_regexpC4* rules);

// Runs the rules over text, a tagged-heap block holding a NUL-terminated
// string, rewriting it in place; the block may move, so the caller hands it
// over and uses the returned one. ruleIndex -1 runs every rule, else only that
// one. conditionMask selects the conditioned rules (bit 15 is ignored). trace,
// when not NULL, receives a new array of the indices of the rules that acted,
// closed by kTextnormTraceEnd (free with DBFree). status, when not NULL, is set
// to kTextnormNoText for a NULL text and left alone otherwise.
// Returns the normalised text; NULL for a NULL text, and for a text longer than
// kTextnormMaxTextBytes (the block is then freed, *trace left alone).
char* textnorm_apply(char* text, TextnormMatcher* matcher, std::int16_t ruleIndex, std::uint16_t conditionMask,
                     std::uint16_t** trace, std::uint32_t* status);

// Helpers of textnorm_apply, open to tests.

// The node `node` of the rule set, ready for matching.
TextnormNode textnorm_initNode(const textnorm_regexpC4* rules, std::uint16_t node);
// First-element search from byte position `from` of text[0, length): the first
// match of the node, its start in *start and the position after it in *end.
bool textnorm_matchNode(const textnorm_regexpC4* rules, const TextnormNode& node, const std::uint8_t* text,
                        std::uint16_t length, std::uint16_t from, std::uint16_t* start, std::uint16_t* end);
// Writes path entry `index`, growing the tables by kTextnormPathStep entries
// when index reaches the capacity; false when the path would pass kTextnormMaxPath.
bool textnorm_setEntry(TextnormMatcher* matcher, std::uint16_t index, std::uint16_t node, std::uint16_t cursor,
                       std::uint16_t position);
// Span [*start, *end) of the first run of path entries whose nodes carry
// `group`, up to the entry that follows the run; false when the group is not
// on the path. Needs the path of a completed match.
bool textnorm_findGroupSpan(const TextnormMatcher* matcher, std::uint8_t group, std::uint16_t* start,
                            std::uint16_t* end);
// Templates escape with the backslash.
inline bool textnorm_isEscape(std::int32_t c) { return c == 92; }

}  // namespace kvr
