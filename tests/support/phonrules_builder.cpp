/*
 * Turns readable phonology rules into the packed arrays of a rule set, and supplies small sample
 * inputs with a model file made from them. Numbering grows while rules are read, so phones,
 * columns and classes are collected in vectors first and copied to the engine heap after the rule
 * loop has ended. Names go into one shared pool and are referred to by offset.
 */
#include "support/phonrules_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "core/heap.h"
#include "core/objects.h"
#include "pronun/phonology.h"

namespace kvrtest {
namespace {

// Returns the position of the first equal name, appending the name when it is absent, so a lookup
// may grow the list. A list's size is final only after the last lookup.
std::uint16_t indexOf(std::vector<std::string>& names, const std::string& name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) return static_cast<std::uint16_t>(it - names.begin());
  names.push_back(name);
  return static_cast<std::uint16_t>(names.size() - 1);
}

template <class T>
T* heapCopy(const std::vector<T>& v) {
  return kvr::DBDupArray(v.data(), v.size());
}

}  // namespace

kvr::usearch_phonrules* makePhonRules(const PhonRuleEntries& e) {
  using namespace kvr;
  std::vector<std::string> phones = e.phones;
  std::vector<std::string> columns;
  std::vector<std::vector<std::uint16_t>> classes;
  std::string pool;
  auto addName = [&pool](const std::string& name) {
    const auto offset = static_cast<std::uint32_t>(pool.size());
    pool += name;
    pool.push_back('\0');
    return offset;
  };
  // The length test lets a bare "=" or "$" stand as a phone name. With the marker, "=0" gives
  // kRuleBackRef | 0; a tail that does not start with a number makes std::stoi throw.
  auto phoneValue = [&](const std::string& token, char backRef) -> std::uint16_t {
    if (token.size() > 1 && token[0] == backRef)
      return static_cast<std::uint16_t>(kRuleBackRef | std::stoi(token.substr(1)));
    return indexOf(phones, token);
  };

  auto* set = Obj_new<usearch_phonrules>(nullptr);
  set->ruleCount = static_cast<std::uint16_t>(e.rules.size());
  if (set->ruleCount) set->rules = DBAllocArray<usearch_phonrule>(set->ruleCount);
  for (std::size_t r = 0; r < e.rules.size(); ++r) {
    const PhonRule& in = e.rules[r];
    usearch_phonrule& out = set->rules[r];
    // Rule names enter the pool before all phone and group names, which gives them the lowest
    // offsets; this field has only 16 bits. In the sample set flap, drop and gem get 0, 5 and 10.
    out.nameOffset = static_cast<std::uint16_t>(addName(in.name));
    const std::uint16_t column = indexOf(columns, in.column.empty() ? in.name : in.column);
    out.flags = static_cast<std::uint16_t>((column << kRuleNameShift) | (in.mode & kRuleModeMask) |
                                           (in.fixed ? kRuleFixed : 0) | (in.dependent ? kRuleDependent : 0));
    std::vector<std::uint16_t> pattern, output;
    for (const std::string& cls : in.pattern) {
      std::vector<std::uint16_t> values;
      std::istringstream words(cls);
      for (std::string w; words >> w;) values.push_back(phoneValue(w, '='));
      const auto it = std::find(classes.begin(), classes.end(), values);
      // When no equal class exists, `it` is the end, so this difference is already the index that
      // the push_back below will give. Classes are compared as sequences: "t d" and "d t" are two
      // classes.
      pattern.push_back(static_cast<std::uint16_t>(it - classes.begin()));
      if (it == classes.end()) classes.push_back(values);
    }
    for (const std::string& w : in.output) output.push_back(phoneValue(w, '$'));
    out.patternLength = static_cast<std::uint16_t>(pattern.size());
    out.outputLength = static_cast<std::uint16_t>(output.size());
    out.pattern = heapCopy(pattern);
    out.output = heapCopy(output);
  }

  set->elementCount = static_cast<std::uint16_t>(classes.size());
  if (set->elementCount) set->elements = DBAllocArray<usearch_phonelement>(set->elementCount);
  for (std::size_t i = 0; i < classes.size(); ++i) {
    set->elements[i].count = static_cast<std::uint16_t>(classes[i].size());
    set->elements[i].values = heapCopy(classes[i]);
  }

  set->phoneCount = static_cast<std::uint16_t>(phones.size());
  std::vector<std::uint32_t> phoneOffsets, groupOffsets;
  // Phone names are added only now because the rule loop may have extended the list.
  for (const std::string& p : phones) phoneOffsets.push_back(addName(p));
  set->phoneNameOffsets = heapCopy(phoneOffsets);

  set->groupCount = static_cast<std::uint16_t>(e.groups.size());
  set->bestGroupCount = e.bestGroupCount;
  set->ruleNameCount = static_cast<std::uint16_t>(columns.size());
  const std::size_t entries = e.groups.size() * columns.size();
  // Four 2-bit modes to a byte, rounded up: the sample's 3 groups by 3 columns make 9 entries in 3
  // bytes. They must start at zero, as modes are ORed in.
  std::vector<std::uint8_t> defaults((entries + 3) / 4);
  for (std::size_t g = 0; g < e.groups.size(); ++g) {
    groupOffsets.push_back(addName(e.groups[g].name));
    for (const auto& [column, mode] : e.groups[g].defaults) {
      const auto k = std::find(columns.begin(), columns.end(), column);
      if (k == columns.end()) {
        ADD_FAILURE() << "group " << e.groups[g].name << " names unknown column " << column;
        continue;
      }
      // One row per group, one column per rule name. For uk and gem, g is 1 and the column 2, so
      // entry is 5: mode 3 goes into byte 1 shifted left by 2, adding 12.
      const std::size_t entry = static_cast<std::size_t>(k - columns.begin()) + g * columns.size();
      defaults[entry / 4] |= static_cast<std::uint8_t>((mode & 3) << (2 * (entry % 4)));
    }
  }
  set->groupNameOffsets = heapCopy(groupOffsets);
  set->defaultsSize = static_cast<std::uint16_t>(defaults.size());
  set->defaults = heapCopy(defaults);
  set->poolSize = static_cast<std::uint32_t>(pool.size());
  set->pool = kvr::DBDupArray(pool.data(), pool.size());
  return set;
}

PhonRuleEntries samplePhonRuleEntries() {
  PhonRuleEntries e;
  e.phones = {"#", "t", "d", "s", "ax"};
  e.rules = {
      {"flap", {"t", "ax"}, {"d", "ax"}},
      {"drop", {"t", "#"}, {"#"}},
      {"gem", {"s", "=0"}, {"$0"}, 3, true},
  };
  e.groups = {
      {"us", {{"flap", 1}, {"gem", 3}}},
      {"uk", {{"gem", 3}}},
      {"fast", {{"flap", 3}, {"drop", 1}}},
  };
  e.bestGroupCount = 2;
  return e;
}

LtsEntries sampleLtsEntries() {
  LtsEntries e;
  e.letters = "abcst";
  e.phones = {"#", "AE", "B", "K", "S", "T"};
  e.rules = {{"a", "", 0, "AE"}, {"b", "", 0, "B"}, {"c", "", 0, "K"}, {"s", "", 0, "S"}, {"t", "", 0, "T"}};
  e.exceptions = {{"cat", {{0, 0, "K AE T"}, {0, 1, "K AE T S"}}}};
  return e;
}

std::vector<Rule> sampleTextnormRules() { return {{"colour", "color"}, {"&", " and "}}; }
std::vector<Rule> samplePreRules() { return {{"-", " "}}; }

OrtEntries sampleOrtEntries() {
  OrtEntries o;
  o.input = " -abcstABCST";
  o.output = "_-abcst";
  o.tables = {{0, 0, {{"-", "-"}, {"a", "a"}, {"b", "b"}, {"c", "c"}, {"s", "s"}, {"t", "t"},
                      {"A", "a"}, {"B", "b"}, {"C", "c"}, {"S", "s"}, {"T", "t"}}}};
  return o;
}

ModelFile& addSelector(ModelFile& file, std::uint8_t selector) { return file.raw({selector}); }

ModelFile samplePronunFile() {
  ModelFile f;
  f.add("pronunx/constant4", makeLtsModel(sampleLtsEntries()));
  f.add("usearch/phonrules", makePhonRules(samplePhonRuleEntries()));
  // Both rule sets carry the same type name, so the selector byte written just before each one is
  // what tells them apart.
  addSelector(f, 1).add("textnorm/regexpC4", makeRules(sampleTextnormRules()));
  addSelector(f, 2).add("textnorm/regexpC4", makeRules(samplePreRules()));
  f.add("pronunx/ortnorm3", makeOrtnorm(sampleOrtEntries()));
  return f;
}

}  // namespace kvrtest
