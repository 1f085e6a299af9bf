/*
 * Checks a phonology rule set, keeps one current mode per rule in a context, and binds the rules'
 * phones to a names object. Modes come from a group's 2-bit defaults, a keyword or name lists;
 * merging in a further group turns disagreements into optional rules. The helpers index the rule
 * set's arrays without range checks, so phonrules_validate has to accept a set first. attachNames
 * reads the modes to decide which phones need a match, so it belongs after the selection, and
 * again after a selection that starts more rules. A context borrows the rule set and the names
 * object and owns its arrays.
 */
#include "pronun/phonology.h"

#include <cstring>

#include "acoustic/names.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/reason.h"
#include "grammar/errtext.h"

namespace kvr {
namespace {

// The NUL-terminated name at `offset` of the pool, or NULL when the offset is
// outside the pool or the name runs past its end.
const char* poolName(const usearch_phonrules* rules, std::uint32_t offset) {
  if (!rules->pool || offset >= rules->poolSize) return nullptr;
  const char* start = rules->pool + offset;
  // The search stops at the pool's end: with poolSize 10 and offset 7, one of the last three bytes
  // must be the terminator. Callers such as phonrules_findGroup hand the result straight to
  // strcmp, so they depend on validation having ruled out NULL.
  return std::memchr(start, '\0', rules->poolSize - offset) ? start : nullptr;
}

// The flag word packs three things. 0x0025, for example, is rule name 2 (0x25 >> 4), the fixed bit
// (4) and own mode 1.
std::uint16_t ruleNameIndex(const usearch_phonrule& rule) {
  return static_cast<std::uint16_t>(rule.flags >> kRuleNameShift);
}
std::uint16_t ownMode(const usearch_phonrule& rule) { return rule.flags & kRuleModeMask; }
bool isFixed(const usearch_phonrule& rule) { return (rule.flags & kRuleFixed) != 0; }
bool isDependent(const usearch_phonrule& rule) { return (rule.flags & kRuleDependent) != 0; }

bool isRulePhone(std::uint16_t value) { return (value & kRuleBackRef) == 0; }

// A NULL list or a NULL entry matches nothing, so callers may pass a count of 0 with no array.
bool inList(const char* name, std::uint16_t n, const char* const* list) {
  for (std::uint16_t i = 0; list && i < n; ++i)
    if (list[i] && std::strcmp(list[i], name) == 0) return true;
  return false;
}

enum class Keyword { kNone, kRewrite, kOptional, kIgnored };

Keyword keywordOf(const char* name) {
  if (std::strcmp(name, "rewrite") == 0) return Keyword::kRewrite;
  if (std::strcmp(name, "optional") == 0) return Keyword::kOptional;
  if (std::strcmp(name, "ignored") == 0) return Keyword::kIgnored;
  return Keyword::kNone;
}

// The mode a selection keyword gives a rule that is not fixed.
std::uint16_t keywordMode(const usearch_phonrule& rule, Keyword keyword) {
  switch (keyword) {
    case Keyword::kRewrite: return isDependent(rule) ? ownMode(rule) : kPhonologyRewrite;
    case Keyword::kOptional: return isDependent(rule) ? ownMode(rule) : kPhonologyOptional;
    // Keyword::kNone would land here too and switch the rule off, so callers test for it before
    // they ask for a mode.
    default: return kPhonologyIgnore;
  }
}

// The three name lists over every rule that is not fixed; later lists win.
void applyNameLists(PhonologyContext* c, std::uint16_t nRewrite, const char* const* rewriteNames,
                    std::uint16_t nOptional, const char* const* optionalNames, std::uint16_t nIgnored,
                    const char* const* ignoredNames) {
  const usearch_phonrules* rules = c->rules;
  for (std::uint16_t r = 0; r < rules->ruleCount; ++r) {
    const usearch_phonrule& rule = rules->rules[r];
    if (isFixed(rule)) continue;
    // This is the rule's own name from nameOffset, not the rule-name index in its flags: several
    // rules can share one index, and so one default, and still be listed separately.
    const char* name = phonrules_ruleName(rules, r);
    // These are three separate tests, not an else chain, so that a name in several lists ends with
    // the last one: in both rewriteNames and ignoredNames it gets 1 first and then 0.
    if (inList(name, nRewrite, rewriteNames)) c->modes[r] = keywordMode(rule, Keyword::kRewrite);
    if (inList(name, nOptional, optionalNames)) c->modes[r] = keywordMode(rule, Keyword::kOptional);
    if (inList(name, nIgnored, ignoredNames)) c->modes[r] = kPhonologyIgnore;
  }
}

// Every rule back to where group g starts it: fixed and dependent rules in
// their own mode, the others in the group's default.
void resetToGroup(PhonologyContext* c, std::uint16_t g) {
  const usearch_phonrules* rules = c->rules;
  for (std::uint16_t r = 0; r < rules->ruleCount; ++r) {
    const usearch_phonrule& rule = rules->rules[r];
    // Fixed rules are written as well, because an earlier phonology_mergeGroup may have left them
    // optional; this brings their own mode back.
    c->modes[r] = isFixed(rule) || isDependent(rule) ? ownMode(rule)
                                                     : phonrules_defaultMode(rules, g, ruleNameIndex(rule));
  }
}

void applyKeyword(PhonologyContext* c, Keyword keyword) {
  const usearch_phonrules* rules = c->rules;
  for (std::uint16_t r = 0; r < rules->ruleCount; ++r)
    if (!isFixed(rules->rules[r])) c->modes[r] = keywordMode(rules->rules[r], keyword);
}

// Group 0 merged with groups 1 .. bestGroupCount - 1 (by name, as callers
// name them). Stops at the first error.
void mergeBestGroups(PhonologyContext* c, ErrorStatus* status) {
  // Starting at 1 makes a bestGroupCount of 0 or 1 mean group 0 alone. The loop needs a status
  // whose code is 0 on entry, otherwise nothing is merged.
  for (std::uint16_t g = 1; g < c->rules->bestGroupCount && status->code == 0; ++g)
    phonology_mergeGroup(c, phonrules_groupName(c->rules, g), status);
}

}  // namespace

// ---------------------------------------------------------------- the rule set

bool phonrules_validate(const usearch_phonrules* rules, char* reason, std::size_t reasonSize) {
  if (!rules) return failWithReason(reason, reasonSize, "no rule set");
  // Counts are tested against their arrays first, since the loops below read the arrays without
  // looking at the pointers again. A count of 0 may go with a NULL array.
  if ((rules->ruleCount && !rules->rules) || (rules->elementCount && !rules->elements) ||
      (rules->phoneCount && !rules->phoneNameOffsets) || (rules->groupCount && !rules->groupNameOffsets) ||
      (rules->defaultsSize && !rules->defaults) || (rules->poolSize && !rules->pool))
    return failWithReason(reason, reasonSize, "array missing for its count");
  for (std::uint16_t p = 0; p < rules->phoneCount; ++p)
    if (!poolName(rules, rules->phoneNameOffsets[p]))
      return failWithReason(reason, reasonSize, "phone %u: name outside the pool", unsigned{p});
  for (std::uint16_t g = 0; g < rules->groupCount; ++g)
    if (!poolName(rules, rules->groupNameOffsets[g]))
      return failWithReason(reason, reasonSize, "group %u: name outside the pool", unsigned{g});
  // Two bits per (group, rule name), four entries a byte.
  const std::uint64_t entries = std::uint64_t{rules->groupCount} * rules->ruleNameCount;
  // Rounds up to whole bytes: 3 groups of 5 rule names are 15 entries and need (15 + 3) / 4 = 4
  // bytes. The product is formed in 64 bits so that large counts cannot wrap to a small size.
  if ((entries + 3) / 4 > rules->defaultsSize)
    return failWithReason(reason, reasonSize, "default table of %u bytes holds fewer than %llu entries",
                          unsigned{rules->defaultsSize}, static_cast<unsigned long long>(entries));
  if (rules->bestGroupCount > rules->groupCount)
    return failWithReason(reason, reasonSize, "%u best groups of %u", unsigned{rules->bestGroupCount},
                          unsigned{rules->groupCount});
  for (std::uint16_t e = 0; e < rules->elementCount; ++e) {
    const usearch_phonelement& element = rules->elements[e];
    if (element.count && !element.values)
      return failWithReason(reason, reasonSize, "class %u: values missing", unsigned{e});
    for (std::uint16_t i = 0; i < element.count; ++i)
      if (isRulePhone(element.values[i]) && element.values[i] >= rules->phoneCount)
        return failWithReason(reason, reasonSize, "class %u: phone %u of %u", unsigned{e},
                              unsigned{element.values[i]}, unsigned{rules->phoneCount});
  }
  for (std::uint16_t r = 0; r < rules->ruleCount; ++r) {
    const usearch_phonrule& rule = rules->rules[r];
    if (!poolName(rules, rule.nameOffset))
      return failWithReason(reason, reasonSize, "rule %u: name outside the pool", unsigned{r});
    if (ruleNameIndex(rule) >= rules->ruleNameCount)
      return failWithReason(reason, reasonSize, "rule %u: rule name %u of %u", unsigned{r},
                            unsigned{ruleNameIndex(rule)}, unsigned{rules->ruleNameCount});
    if ((rule.patternLength && !rule.pattern) || (rule.outputLength && !rule.output))
      return failWithReason(reason, reasonSize, "rule %u: pattern or output missing", unsigned{r});
    for (std::uint16_t i = 0; i < rule.patternLength; ++i)
      if (rule.pattern[i] >= rules->elementCount)
        return failWithReason(reason, reasonSize, "rule %u: class %u of %u", unsigned{r}, unsigned{rule.pattern[i]},
                              unsigned{rules->elementCount});
    for (std::uint16_t i = 0; i < rule.outputLength; ++i) {
      const std::uint16_t v = rule.output[i];
      // A plain value is a phone index, a value with bit 15 a pattern position. For a pattern of 3
      // classes 0x8002 passes (position 2) and 0x8003 is refused; with an empty pattern each
      // back-reference is refused.
      if (isRulePhone(v) ? v >= rules->phoneCount : (v & kRuleBackRefMask) >= rule.patternLength)
        return failWithReason(reason, reasonSize, "rule %u: output value 0x%04x out of range", unsigned{r},
                              unsigned{v});
    }
  }
  return true;
}

// Contexts keep a plain pointer to the rule set, so none of them may be used for selection or
// binding after this call.
void phonrules_destroy(usearch_phonrules* rules) { Obj_delete(nullptr, rules); }

const char* phonrules_ruleName(const usearch_phonrules* rules, std::uint16_t rule) {
  return poolName(rules, rules->rules[rule].nameOffset);
}
const char* phonrules_phoneName(const usearch_phonrules* rules, std::uint16_t phone) {
  return poolName(rules, rules->phoneNameOffsets[phone]);
}
const char* phonrules_groupName(const usearch_phonrules* rules, std::uint16_t group) {
  return poolName(rules, rules->groupNameOffsets[group]);
}

// The first match wins when two groups share a name. A NULL name skips the loop and gives -1, as
// an unknown name does.
std::int32_t phonrules_findGroup(const usearch_phonrules* rules, const char* name) {
  for (std::uint16_t g = 0; name && g < rules->groupCount; ++g)
    if (std::strcmp(phonrules_groupName(rules, g), name) == 0) return g;
  return -1;
}

// Entries run group by group, lowest bits first. With 5 rule names, group 1 and name 2 give entry
// 2 + 1 * 5 = 7, which is byte 1 shifted right by 6, its top two bits.
std::uint16_t phonrules_defaultMode(const usearch_phonrules* rules, std::uint16_t group, std::uint16_t nameIndex) {
  const std::uint64_t e = nameIndex + std::uint64_t{group} * rules->ruleNameCount;
  return (rules->defaults[e / 4] >> (2 * (e % 4))) & 3;
}

// ---------------------------------------------------------------- contexts

PhonologyContext* phonology_createContext(const usearch_phonrules* rules, const char* groupName,
                                          std::uint16_t nRewrite, const char* const* rewriteNames,
                                          std::uint16_t nOptional, const char* const* optionalNames,
                                          std::uint16_t nIgnored, const char* const* ignoredNames,
                                          ErrorStatus* status) {
  ErrorStatus local;
  if (!status) status = &local;
  ErrorStatus_clear(status);
  if (!rules) return nullptr;
  // Every selection starts from a group's defaults: a set without groups has none.
  if (rules->groupCount == 0) {
    ErrorStatus_set(status, kStatusUnknownRuleGroup, "%s", groupName ? groupName : "");
    return nullptr;
  }
  if (!groupName) {
    // Group 0 is passed by its name, which is not NULL in a validated set, so the inner call takes
    // the named path below and does not come back here.
    PhonologyContext* c = phonology_createContext(rules, phonrules_groupName(rules, 0), nRewrite, rewriteNames,
                                                  nOptional, optionalNames, nIgnored, ignoredNames, status);
    if (c) mergeBestGroups(c, status);
    // The inner call has cleared the status, so a code here comes from the creation or from a
    // merge. A half-merged context is destroyed, not returned; c may be NULL at this point.
    if (status->code != 0) {
      phonology_destroyContext(c);
      return nullptr;
    }
    return c;
  }
  std::int32_t g = phonrules_findGroup(rules, groupName);
  Keyword keyword = Keyword::kNone;
  if (g < 0) {
    keyword = keywordOf(groupName);
    if (keyword == Keyword::kNone) {
      ErrorStatus_set(status, kStatusUnknownRuleGroup, "%s", groupName);
      return nullptr;
    }
    // Keywords change modes but do not supply a starting point, so group 0 serves as the base.
    g = 0;
  }
  // Only rules, modes and the scratch fields are filled in below; names and phoneMap have to start
  // out NULL, which marks the context as unbound.
  auto* c = DBNew<PhonologyContext>();
  c->rules = rules;
  if (rules->ruleCount) c->modes = DBAllocArray<std::uint16_t>(rules->ruleCount);
  for (std::uint16_t r = 0; r < rules->ruleCount; ++r) {
    const usearch_phonrule& rule = rules->rules[r];
    if (isFixed(rule) || isDependent(rule)) {
      c->modes[r] = ownMode(rule);
      // Skips the keyword step: a fixed rule stays in its own mode even for "ignored", while a
      // dependent rule goes on and can be switched off by it.
      if (isFixed(rule)) continue;
    } else {
      c->modes[r] = phonrules_defaultMode(rules, static_cast<std::uint16_t>(g), ruleNameIndex(rule));
    }
    if (keyword != Keyword::kNone) c->modes[r] = keywordMode(rule, keyword);
  }
  applyNameLists(c, nRewrite, rewriteNames, nOptional, optionalNames, nIgnored, ignoredNames);
  // The scratch is sized over all rules, ignored ones included, so later changes of mode never
  // need a larger one.
  std::uint16_t longest = 0;
  for (std::uint16_t r = 0; r < rules->ruleCount; ++r)
    if (rules->rules[r].patternLength > longest) longest = rules->rules[r].patternLength;
  if (longest) c->matchScratch = DBAllocArray<std::uint32_t>(longest);
  c->matchScratchLength = longest;
  return c;
}

// Changes modes only. A phoneMap bound earlier stays as it was, so a phone used only by rules that
// were ignored then remains kPhoneUnused until attachNames runs again.
void phonology_selectRules(PhonologyContext* context, const char* keyword, std::uint16_t nRewrite,
                           const char* const* rewriteNames, std::uint16_t nOptional,
                           const char* const* optionalNames, std::uint16_t nIgnored,
                           const char* const* ignoredNames, ErrorStatus* status) {
  ErrorStatus local;
  if (!status) status = &local;
  if (!phonology_checkContext(context, status)) return;
  const usearch_phonrules* rules = context->rules;
  if (keyword && std::strcmp(keyword, "best") == 0) {
    if (rules->groupCount == 0) {
      ErrorStatus_set(status, kStatusUnknownRuleGroup, "%s", keyword);
      return;
    }
    phonology_selectRules(context, phonrules_groupName(rules, 0), 0, nullptr, 0, nullptr, 0, nullptr, status);
    if (status->code == 0) mergeBestGroups(context, status);
    return;
  }
  if (keyword) {
    const std::int32_t g = phonrules_findGroup(rules, keyword);
    const Keyword k = g < 0 ? keywordOf(keyword) : Keyword::kNone;
    if (g >= 0) {
      resetToGroup(context, static_cast<std::uint16_t>(g));
    } else if (k != Keyword::kNone) {
      applyKeyword(context, k);
    } else {
      ErrorStatus_set(status, kStatusUnknownRuleGroup, "%s", keyword);
      // Returns before the name lists are applied, so an unknown keyword leaves the modes as they
      // were.
      return;
    }
  }
  applyNameLists(context, nRewrite, rewriteNames, nOptional, optionalNames, nIgnored, ignoredNames);
}

void phonology_mergeGroup(PhonologyContext* context, const char* groupName, ErrorStatus* status) {
  if (!phonology_checkContext(context, status)) return;
  const usearch_phonrules* rules = context->rules;
  const std::int32_t found = phonrules_findGroup(rules, groupName);
  if (found < 0) {
    ErrorStatus_set(status, kStatusUnknownRuleGroup, "%s", groupName ? groupName : "");
    return;
  }
  const auto g = static_cast<std::uint16_t>(found);
  // Without rules modes is NULL. With at least one rule, validation guarantees ruleNameCount above
  // 0, as each rule's name index lies below it.
  if (rules->ruleCount == 0) return;
  // The current mode of every rule name (its last independent rule's), turned
  // optional where this group disagrees.
  auto* stored = DBAllocArray<std::uint16_t>(rules->ruleNameCount);
  for (std::uint16_t r = 0; r < rules->ruleCount; ++r)
    if (!isDependent(rules->rules[r])) stored[ruleNameIndex(rules->rules[r])] = context->modes[r];
  // Example: current mode 1 and group default 0 give 3; 1 and 1 stay 1. Once a name is optional it
  // stays so through further merges, because 3 either equals the next default or is replaced by 3.
  for (std::uint16_t k = 0; k < rules->ruleNameCount; ++k)
    if (stored[k] != phonrules_defaultMode(rules, g, k)) stored[k] = kPhonologyOptional;
  for (std::uint16_t r = 0; r < rules->ruleCount; ++r) {
    const usearch_phonrule& rule = rules->rules[r];
    const std::uint16_t mode = stored[ruleNameIndex(rule)];
    if (isDependent(rule))
      context->modes[r] = (mode & 1) ? ownMode(rule) : kPhonologyIgnore;
    else if (isFixed(rule))
      context->modes[r] = mode == ownMode(rule) ? mode : kPhonologyOptional;
    else
      context->modes[r] = mode == phonrules_defaultMode(rules, g, ruleNameIndex(rule)) ? mode : kPhonologyOptional;
  }
  DBFree(stored);
}

void attachNames(PhonologyContext* context, const nn_descript3* names, ErrorStatus* status) {
  if (!phonology_checkContext(context, status)) return;
  const usearch_phonrules* rules = context->rules;
  context->names = names;
  // The old binding goes first, so the early return and the error path both leave phoneMap NULL
  // instead of a map made for another names object.
  DBFreeAndNull(context->phoneMap);
  if (!names || rules->phoneCount == 0) return;
  std::uint32_t* map = DBAllocArray<std::uint32_t>(rules->phoneCount);
  // Only phones of running rules are looked up; the rest stay unused.
  auto* used = DBAllocArray<std::uint8_t>(rules->phoneCount);
  for (std::uint16_t r = 0; r < rules->ruleCount; ++r) {
    if (context->modes[r] == kPhonologyIgnore) continue;
    const usearch_phonrule& rule = rules->rules[r];
    for (std::uint16_t i = 0; i < rule.patternLength; ++i) {
      const usearch_phonelement& element = rules->elements[rule.pattern[i]];
      for (std::uint16_t v = 0; v < element.count; ++v)
        if (isRulePhone(element.values[v])) used[element.values[v]] = 1;
    }
    for (std::uint16_t i = 0; i < rule.outputLength; ++i)
      if (isRulePhone(rule.output[i])) used[rule.output[i]] = 1;
  }
  for (std::uint16_t p = 0; p < rules->phoneCount; ++p) {
    map[p] = kPhoneUnused;
    if (!used[p]) continue;
    const char* name = phonrules_phoneName(rules, p);
    bool found = false;
    for (std::uint32_t i = 0; i < names->nPhones && !found; ++i) {
      const char* unit = Descript3_unitName(names, names->phones[i].nameOffset);
      if ((found = unit && std::strcmp(unit, name) == 0)) map[p] = i;
    }
    for (std::uint32_t j = 0; j < names->nMaps && !found; ++j) {
      const char* unit = Descript3_unitName(names, names->maps[j].nameOffset);
      // Map records are numbered after the phones: with nPhones 40, record 2 becomes 42. A phone
      // and a map record of the same name resolve to the phone, since found is already set.
      if ((found = unit && std::strcmp(unit, name) == 0)) map[p] = names->nPhones + j;
    }
    // Tried last, so a names object with its own "#" unit supplies that unit instead of
    // kPhoneBoundary.
    if (!found && std::strcmp(name, "#") == 0) {
      found = true;
      map[p] = kPhoneBoundary;
    }
    if (!found) {
      ErrorStatus_set(status, kStatusUndefinedToken, "%s", name);
      DBFree(used);
      DBFree(map);
      // phoneMap is already NULL from the start of the call; names is reset as well so that the
      // context reads as unbound. The modes are untouched, and binding can be tried again with
      // another names object.
      context->names = nullptr;
      return;
    }
  }
  DBFree(used);
  context->phoneMap = map;
}

PhonologyContext* phonology_createContextForNames(const usearch_phonrules* rules, const nn_descript3* names,
                                                  std::uint16_t nRewrite, const char* const* rewriteNames,
                                                  std::uint16_t nOptional, const char* const* optionalNames,
                                                  std::uint16_t nIgnored, const char* const* ignoredNames,
                                                  ErrorStatus* status) {
  PhonologyContext* c = phonology_createContext(rules, nullptr, nRewrite, rewriteNames, nOptional, optionalNames,
                                                nIgnored, ignoredNames, status);
  // attachNames clears the status itself, so it runs only on a created context; otherwise the
  // reason for a failed creation would be lost.
  if (c) attachNames(c, names, status);
  return c;
}

bool phonology_checkContext(const PhonologyContext* context, ErrorStatus* status) {
  // Cleared before the test, so a code left by an earlier call cannot pass for this one's;
  // mergeBestGroups reads the code after each merge and relies on that.
  ErrorStatus_clear(status);
  if (context) return true;
  ErrorStatus_set(status, kStatusParameter, "%s", "");
  return false;
}

void phonology_destroyContext(PhonologyContext* context) {
  if (!context) return;
  // modes, phoneMap and matchScratch can each be NULL (no rules, not bound, only empty patterns),
  // so DBFree has to accept NULL.
  DBFree(context->modes);
  DBFree(context->phoneMap);
  DBFree(context->matchScratch);
  DBFree(context);
}

}  // namespace kvr
