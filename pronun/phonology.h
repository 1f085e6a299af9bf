// Phonology rules (`usearch/phonrules`): context-dependent rewrites of phone
// sequences, and the selection above them that one search build uses.
//
// A rule matches a sequence of phone classes and names the phones that replace
// it. Each rule has a mode: 0 ignored, 1 rewrite (the matched phones are
// replaced), 3 optional (the rewritten phones are added beside them); a rule
// runs when its mode is not 0, and bit 1 says "add" rather than "replace".
// Rules fall into named columns ("rule names") whose default mode each rule
// group (a dialect or another named selection) sets in a 2-bit table.
//
// A PhonologyContext holds the modes chosen for one set of builds and, once
// bound with attachNames, the names-object phone that each rule phone stands
// for. The rule set lives here, below the grammar code, because the
// pronunciation object that owns it is below the grammar code; the rewriting
// pass over phone graphs reads the context.
//
// Rule sets come from files or applications: phonrules_validate checks one
// before anything else here touches it. Every operation that takes a status
// clears it first and reports failure only through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"

namespace kvr {

// Rule modes.
inline constexpr std::uint16_t kPhonologyIgnore = 0;
inline constexpr std::uint16_t kPhonologyRewrite = 1;
inline constexpr std::uint16_t kPhonologyOptional = 3;
// Mode bit: add the rewritten phones beside the matched ones instead of replacing them.
inline constexpr std::uint16_t kPhonologyAddBit = 2;

// usearch/phonrule flags.
inline constexpr std::uint16_t kRuleModeMask = 3;     // the rule's own mode
inline constexpr std::uint16_t kRuleFixed = 4;        // the own mode holds; selections leave it alone
inline constexpr std::uint16_t kRuleDependent = 8;    // runs only while the rule name it follows runs
inline constexpr unsigned kRuleNameShift = 4;         // bits 4-15: rule-name index

// Rule phone and class values: bit 15 set is a back-reference to the phone
// matched at pattern position (value & kRuleBackRefMask).
inline constexpr std::uint16_t kRuleBackRef = 0x8000;
inline constexpr std::uint16_t kRuleBackRefMask = 0x7FFF;

// phoneMap entries besides real phone ids.
inline constexpr std::uint32_t kPhoneBoundary = 0xFFFFFFFFu;  // the rule phone "#"
inline constexpr std::uint32_t kPhoneUnused = 65535;          // used by no rule running at binding

struct PhonologyContext {
  const usearch_phonrules* rules;  // borrowed: the pronunciation object owns it
  const nn_descript3* names;       // borrowed; NULL until attachNames succeeds
  std::uint16_t* modes;            // ruleCount current modes; NULL without rules
  std::uint32_t* phoneMap;         // phoneCount entries once bound, else NULL
  std::uint32_t* matchScratch;     // longest pattern's positions; NULL when every rule is empty
  std::uint16_t matchScratchLength;
};

// Checks a rule set from outside (a file, an application table): arrays
// present for their counts; every pool offset (rule, phone and group names)
// inside the pool and terminated there; each rule's pattern naming phone
// classes and its output naming rule phones or pattern positions below its
// pattern length; class values naming rule phones (back-references are
// checked by matching); rule-name indices below ruleNameCount; the default
// table covering groupCount x ruleNameCount 2-bit entries; bestGroupCount not
// above groupCount. Returns true when the set may be used; otherwise false
// with a short reason in `reason` (cut to reasonSize; may be NULL).
bool phonrules_validate(const usearch_phonrules* rules, char* reason, std::size_t reasonSize);

// Frees every rule's pattern and output, the rules, every class's values, the
// classes, the offset tables, the default table, the pool and the record.
// NULL is ignored.
void phonrules_destroy(usearch_phonrules* rules);

// Helpers over a validated set.
// A rule's name, a rule phone's name, a group's name (indices in range).
const char* phonrules_ruleName(const usearch_phonrules* rules, std::uint16_t rule);
const char* phonrules_phoneName(const usearch_phonrules* rules, std::uint16_t phone);
const char* phonrules_groupName(const usearch_phonrules* rules, std::uint16_t group);
// The group called `name`, or -1.
std::int32_t phonrules_findGroup(const usearch_phonrules* rules, const char* name);
// The default mode of (group, rule name) from the 2-bit table.
std::uint16_t phonrules_defaultMode(const usearch_phonrules* rules, std::uint16_t group, std::uint16_t nameIndex);

// A new context over `rules` with the modes of group `groupName`, or, for a
// NULL name, of group 0 merged with the next bestGroupCount - 1 groups. The
// name may instead be one of the keywords "rewrite", "optional" or
// "ignored" (group 0 with the keyword applied; group names are tried first).
// Then rules named in rewriteNames become rewrite rules, in optionalNames
// optional, in ignoredNames ignored (later lists win; fixed rules keep their
// own mode, dependent rules take their own mode for rewrite and optional).
// NULL rules gives NULL without status; an unknown name gives NULL with code
// kStatusUnknownRuleGroup (grammar/errtext.h). A failed creation leaves nothing allocated.
PhonologyContext* phonology_createContext(const usearch_phonrules* rules, const char* groupName,
                                          std::uint16_t nRewrite, const char* const* rewriteNames,
                                          std::uint16_t nOptional, const char* const* optionalNames,
                                          std::uint16_t nIgnored, const char* const* ignoredNames,
                                          ErrorStatus* status);

// Changes the modes of a context: keyword "best" selects group 0 merged with
// the other best groups (the lists are not applied); a group name resets every
// non-fixed rule to that group's defaults; "rewrite", "optional" and "ignored"
// set every non-fixed rule (dependent rules: their own mode for the first two);
// NULL only applies the lists. An unknown keyword changes nothing and sets
// kStatusUnknownRuleGroup. A NULL context sets kStatusParameter.
void phonology_selectRules(PhonologyContext* context, const char* keyword, std::uint16_t nRewrite,
                           const char* const* rewriteNames, std::uint16_t nOptional,
                           const char* const* optionalNames, std::uint16_t nIgnored,
                           const char* const* ignoredNames, ErrorStatus* status);

// Merges group `groupName` into the current modes: where the group's default
// for a rule name differs from the current mode, that name's rules become
// optional; dependent rules follow the rule name they point to.
void phonology_mergeGroup(PhonologyContext* context, const char* groupName, ErrorStatus* status);

// Binds the context to a names object: every rule phone that a running rule
// uses gets the names object's phone (first a phone, then a map record as
// nPhones + its index, then "#" as kPhoneBoundary); the others stay
// kPhoneUnused. NULL names unbinds. A phone the names object lacks sets
// kStatusUndefinedToken (5) with the phone's name and leaves the context
// unbound; a NULL context sets kStatusParameter (1) with an empty text.
void attachNames(PhonologyContext* context, const nn_descript3* names, ErrorStatus* status);

// phonology_createContext with no group name, then attachNames. Returns the
// context also when the binding failed (the status says so), NULL when
// creation failed.
PhonologyContext* phonology_createContextForNames(const usearch_phonrules* rules, const nn_descript3* names,
                                                  std::uint16_t nRewrite, const char* const* rewriteNames,
                                                  std::uint16_t nOptional, const char* const* optionalNames,
                                                  std::uint16_t nIgnored, const char* const* ignoredNames,
                                                  ErrorStatus* status);

// Start of every call on an existing context: clears the status and refuses a
// NULL context with kStatusParameter (empty text). False when refused.
bool phonology_checkContext(const PhonologyContext* context, ErrorStatus* status);

// Frees modes, phoneMap, matchScratch and the context (not the rules or the
// names object). NULL is ignored.
void phonology_destroyContext(PhonologyContext* context);

}  // namespace kvr
