/*
 * Shrinks a names object to the phones, maps and models that a set of marks asks for, and answers
 * lookups and fills scores over the same model numbering. Pruning runs in stages: it adds to the
 * caller's marks, numbers what stays, sizes the name pools, then fills a new object through that
 * numbering and validates it. The marks must be complete before phones are numbered, and phones
 * come before maps because a map follows its phone. Score expansion relies on the model order
 * base, tied, extra, boundary, which pruning preserves by numbering in input order.
 */
#include "acoustic/names_prune.h"

#include <cstdio>
#include <cstring>

#include "acoustic/names.h"
#include "core/heap.h"
#include "core/owned.h"

namespace kvr {

namespace {

// A null list counts as empty whatever its length says, so ContextSet_find can pass the lists on
// unchecked.
bool listHas(const std::uint16_t* list, std::uint32_t n, std::uint16_t model) {
  for (std::uint32_t i = 0; list && i < n; ++i)
    if (list[i] == model) return true;
  return false;
}

// The model that stands for a phone when nothing else of it is used: the
// first entry of its table, else its middle, else the first of its lists.
std::uint16_t firstModel(const nn_triphone& p) {
  // A phone with positions is answered from its table alone: an empty table gives kNoModel without
  // trying the middle model or the lists.
  if (p.nPositions != 0) return p.tableLen && p.table ? p.table[0] : kNoModel;
  if (p.midModel != kNoModel) return p.midModel;
  if (p.nLeft != 0) return p.leftModels[0];
  if (p.nRight != 0) return p.rightModels[0];
  return kNoModel;
}

bool usesMarked(const nn_triphone& p, const std::uint8_t* used, std::uint32_t nModels) {
  // The range test comes before the read, so an entry at or past nModels counts as unmarked
  // instead of indexing outside the marks.
  auto marked = [&](std::uint16_t m) { return m < nModels && used[m]; };
  if (marked(p.midModel)) return true;
  for (std::uint32_t i = 0; i < p.nLeft; ++i)
    if (marked(p.leftModels[i])) return true;
  for (std::uint32_t i = 0; i < p.nRight; ++i)
    if (marked(p.rightModels[i])) return true;
  for (std::uint32_t i = 0; i < p.tableLen; ++i)
    if (marked(p.table[i])) return true;
  return false;
}

// Units number the phones first and the maps after them: with 40 phones, unit 42 is map 2.
std::uint32_t nameOffsetOfUnit(const nn_descript3* n, std::uint32_t unit) {
  return unit < n->nPhones ? n->phones[unit].nameOffset : n->maps[unit - n->nPhones].nameOffset;
}

// Appends a name and its NUL at *used; returns its offset.
std::uint32_t appendName(char* pool, std::uint32_t* used, const char* name) {
  // There is no bounds test here. The pool must already hold the sum of strlen + 1 over the names
  // to be appended, which Descript3_pruneMarked computes before allocating.
  const std::uint32_t at = *used;
  const std::size_t len = std::strlen(name) + 1;
  std::memcpy(pool + at, name, len);
  *used += static_cast<std::uint32_t>(len);
  return at;
}

// The working state of one pruning: old-to-new numbering of phones, maps and
// models, and the counts of what stays.
struct Renumbering {
  Owned<std::uint32_t[]> phone;  // [nPhones] new index or kNoPhone
  Owned<std::uint32_t[]> map;    // [nMaps]
  Owned<std::uint16_t[]> model;  // [nModels] new index or kNoModel
  std::uint32_t phones = 0, maps = 0, models = 0, base = 0, tied = 0, extra = 0;

  // Yields kNoModel both for an entry outside the old numbering and for a removed model, whose
  // slot in model holds kNoModel.
  std::uint16_t remap(std::uint16_t m, std::uint32_t nModels) const { return m < nModels ? model[m] : kNoModel; }
};

// A context list over the kept phones: entry p' = the renumbered entry of
// every kept old context phone p; in boundary form one more entry carrying
// the renumbered boundary model (kNoModel when the old list had none).
std::uint16_t* pruneList(const std::uint16_t* list, std::uint32_t n, const nn_descript3* in, const Renumbering& r,
                         bool boundary) {
  if (n == 0) return nullptr;
  // With four old phones, phone 1 removed and a boundary entry, the list {5,6,7,8,9} becomes four
  // entries made from 5, 7, 8 and 9: the boundary entry moves from index 4 to index 3.
  const std::uint32_t len = r.phones + (boundary ? 1 : 0);
  auto* out = DBAllocArray<std::uint16_t>(len);
  // Filling first means that a kept context past the end of a short old list, or a missing
  // boundary entry, reads as kNoModel.
  for (std::uint32_t i = 0; i < len; ++i) out[i] = kNoModel;
  const std::uint32_t nP = in->nPhones;
  for (std::uint32_t p = 0; p < nP && p < n; ++p)
    if (r.phone[p] != kNoPhone) out[r.phone[p]] = r.remap(list[p], in->nModels);
  if (boundary && n > nP) out[r.phones] = r.remap(list[nP], in->nModels);
  return out;
}

nn_descript3* failPruning(nn_descript3* built, const char* text) {
  Descript3_destroy(built);
  std::fputs(text, stderr);
  return nullptr;
}

}  // namespace

std::uint32_t ContextSet_find(const nn_descript3* names, std::uint16_t model) {
  // kNoModel has to be refused here because empty slots hold it, and a search for it would match
  // the first phone with such a slot.
  if (!names || !names->phones || model == kNoModel) return kNoPhone;
  for (std::uint32_t p = 0; p < names->nPhones; ++p) {
    const nn_triphone& ph = names->phones[p];
    if (ph.midModel == model || listHas(ph.leftModels, ph.nLeft, model) ||
        listHas(ph.rightModels, ph.nRight, model) || listHas(ph.table, ph.tableLen, model))
      return p;
  }
  return kNoPhone;
}

std::uint16_t Descript3_phoneNamed(const nn_descript3* names, const char* name) {
  if (!names) return 0;
  for (std::uint32_t p = 0; name && names->phones && p < names->nPhones; ++p) {
    const char* unit = Descript3_unitName(names, names->phones[p].nameOffset);
    if (unit && std::strcmp(unit, name) == 0) return static_cast<std::uint16_t>(p);
  }
  // An unknown name gives the default phone, so the caller cannot tell a failed lookup from a real
  // match on that phone.
  return names->defaultPhone;
}

nn_descript3* Descript3_pruneMarked(const nn_descript3* in, std::uint8_t* used, const std::uint8_t* usedPhone) {
  if (!in || !used || (in->nPhones && !usedPhone) || !Descript3_validate(in, nullptr, 0))
    return failPruning(nullptr, "ERROR!\n");
  const std::uint32_t nP = in->nPhones, nMaps = in->nMaps, nM = in->nModels;
  const std::uint32_t tiedEnd = std::uint32_t{in->nBase} + in->nTied, extraEnd = tiedEnd + in->nExtra;

  bool boundary = false;
  // One long list anywhere puts the whole object in boundary form, and then each nonempty list of
  // the output gets the additional entry.
  for (std::uint32_t p = 0; p < nP; ++p) boundary |= in->phones[p].nLeft > nP || in->phones[p].nRight > nP;
  if (boundary)
    for (std::uint32_t p = 0; p < nP; ++p)
      if (!usedPhone[p] && in->phones[p].nPositions != 0)
        return failPruning(nullptr, "maxmodels not implemented with triphone names!\n");

  // What stays besides the marks: the default phone's first model, the
  // extra models and the sources of kept tied models.
  if (nP > 0) {
    // Marking this model before phones are numbered keeps the default phone too, because
    // usesMarked then finds the mark.
    const std::uint16_t m = firstModel(in->phones[in->defaultPhone]);
    if (m < nM) used[m] = 1;
  }
  for (std::uint32_t m = tiedEnd; m < extraEnd && m < nM; ++m) used[m] = 1;
  // A kept tied model needs its source in the new numbering; without this mark the tiedSource step
  // further down would fail the pruning.
  for (std::uint32_t i = 0; i < in->nTied && in->nBase + i < nM; ++i)
    if (used[in->nBase + i]) used[in->tiedSource[i]] = 1;

  Renumbering r;
  r.phone = ownArray<std::uint32_t>(nP + 1);
  r.map = ownArray<std::uint32_t>(nMaps + 1);
  r.model = ownArray<std::uint16_t>(nM + 1);
  // New indices are handed out in input order: keep, drop, keep gives 0, kNoPhone, 1. Keeping a
  // phone does not mark its other models, so those become kNoModel in its lists and table.
  for (std::uint32_t p = 0; p < nP; ++p)
    r.phone[p] = usedPhone[p] || usesMarked(in->phones[p], used, nM) ? r.phones++ : kNoPhone;
  for (std::uint32_t k = 0; k < nMaps; ++k) {
    const std::uint16_t phone = in->maps[k].phone;
    r.map[k] = phone < nP && r.phone[phone] != kNoPhone ? r.maps++ : kNoPhone;
  }
  for (std::uint32_t m = 0; m < nM; ++m) {
    r.model[m] = kNoModel;
    if (!used[m]) continue;
    // With nBase 4, nTied 2 and models 0, 2 and 5 marked, the new indices are 0, 1 and 2, with
    // base 2 and tied 1.
    r.model[m] = static_cast<std::uint16_t>(r.models++);
    if (m < in->nBase) ++r.base;
    else if (m < tiedEnd) ++r.tied;
    else if (m < extraEnd) ++r.extra;
  }
  if (r.phones == 0 || r.models == 0) return failPruning(nullptr, "ERROR!\n");
  // Removed maps return as placeholders, so only removed phones raise the count: 40 phones with 30
  // kept and 5 maps give 15, whether or not some of the maps were removed.
  const std::uint32_t outMaps = nMaps + nP - r.phones;  // kept maps, then a placeholder per removed unit
  // Held in 64 bits so that the table sizes and indices below are computed without wrapping at 32
  // bits.
  const std::uint64_t side = r.phones;
  if (outMaps > 0xFFFF) return failPruning(nullptr, "ERROR!\n");

  auto* out = DBNew<nn_descript3>();
  out->nPhones = static_cast<std::uint16_t>(r.phones);
  out->nMaps = static_cast<std::uint16_t>(outMaps);
  out->nModels = static_cast<std::uint16_t>(r.models);
  out->nTied = static_cast<std::uint16_t>(r.tied);
  out->nExtra = static_cast<std::uint16_t>(r.extra);
  // Base models counted directly: the kinds keep their order in the new
  // numbering, so boundary models are whatever follows the extras.
  out->nBase = static_cast<std::uint16_t>(r.base);
  out->defaultPhone = nP > 0 && r.phone[in->defaultPhone] != kNoPhone
                          ? static_cast<std::uint16_t>(r.phone[in->defaultPhone])
                          : 0;

  // Every phone and map keeps its name: as itself or as a placeholder.
  std::uint64_t unitBytes = 0, modelBytes = 0;
  // The sum covers removed units as well, and a name shared by two units counts twice, because
  // appendName writes a separate copy for each.
  for (std::uint32_t u = 0; u < nP + nMaps; ++u)
    unitBytes += std::strlen(Descript3_unitName(in, nameOffsetOfUnit(in, u))) + 1;
  for (std::uint32_t m = 0; m < nM; ++m)
    if (used[m]) modelBytes += std::strlen(Descript3_modelName(in, m)) + 1;
  if (unitBytes > 0xFFFFFFFFu || modelBytes > 0xFFFFFFFFu) return failPruning(out, "ERROR!\n");
  out->unitPoolSize = static_cast<std::uint32_t>(unitBytes);
  out->modelPoolSize = static_cast<std::uint32_t>(modelBytes);
  if (unitBytes) out->unitPool = DBAllocArray<char>(unitBytes);
  if (modelBytes) out->modelPool = DBAllocArray<char>(modelBytes);
  std::uint32_t unitUsed = 0, modelUsed = 0;

  out->phones = DBAllocArray<nn_triphone>(r.phones);
  for (std::uint32_t p = 0; p < nP; ++p) {
    if (r.phone[p] == kNoPhone) continue;
    const nn_triphone& s = in->phones[p];
    nn_triphone& d = out->phones[r.phone[p]];
    const std::uint16_t listLen = static_cast<std::uint16_t>(r.phones + (boundary ? 1 : 0));
    d.nLeft = s.nLeft ? listLen : 0;
    d.nRight = s.nRight ? listLen : 0;
    d.leftModels = pruneList(s.leftModels, s.nLeft, in, r, boundary);
    d.rightModels = pruneList(s.rightModels, s.nRight, in, r, boundary);
    d.midModel = r.remap(s.midModel, nM);
    d.reserved = 0;
    d.minDur = s.minDur;
    d.maxDur = s.maxDur;
    d.nPositions = s.nPositions;
    if (s.nPositions) {
      const std::uint64_t len = s.nPositions * side * side;
      if (len > 0xFFFFFFFFu) return failPruning(out, "ERROR!\n");
      d.tableLen = static_cast<std::uint32_t>(len);
      d.table = len ? DBAllocArray<std::uint16_t>(len) : nullptr;
      for (std::uint64_t i = 0; i < len; ++i) d.table[i] = kNoModel;
      for (std::uint32_t pos = 0; pos < s.nPositions; ++pos)
        for (std::uint32_t l = 0; l < nP; ++l)
          for (std::uint32_t rr = 0; rr < nP; ++rr) {
            if (r.phone[l] == kNoPhone || r.phone[rr] == kNoPhone) continue;
            // The right context varies fastest, then the left, then the position. With 3 phones,
            // position 1, left 2 and right 0 read entry 0 + 6 + 9 = 15; with phone 1 removed they
            // go to 0 + 2 + 4 = 6.
            const std::uint64_t from = rr + std::uint64_t{l} * nP + std::uint64_t{pos} * nP * nP;
            const std::uint64_t to = r.phone[rr] + r.phone[l] * side + pos * side * side;
            d.table[to] = r.remap(s.table[from], nM);
          }
    }
    d.nameOffset = appendName(out->unitPool, &unitUsed, Descript3_unitName(in, s.nameOffset));
  }

  if (outMaps) out->maps = DBAllocArray<nn_map>(outMaps);
  for (std::uint32_t k = 0; k < nMaps; ++k) {
    if (r.map[k] == kNoPhone) continue;
    const nn_map& s = in->maps[k];
    nn_map& d = out->maps[r.map[k]];
    // The phone is sure to have a new index here, since a map gets one only when its phone was
    // kept.
    d.phone = static_cast<std::uint16_t>(r.phone[s.phone]);
    d.minDur = s.minDur;
    d.maxDur = s.maxDur;
    d.nameOffset = appendName(out->unitPool, &unitUsed, Descript3_unitName(in, s.nameOffset));
  }
  // Removed phones, then removed maps, as placeholders that keep the names known.
  std::uint32_t next = r.maps;
  for (std::uint32_t u = 0; u < nP + nMaps; ++u) {
    const bool removed = u < nP ? r.phone[u] == kNoPhone : r.map[u - nP] == kNoPhone;
    if (!removed) continue;
    nn_map& d = out->maps[next++];
    // Only the name offset is written, so the placeholder's zero phone and durations rest on the
    // memory DBAllocArray returns.
    d.nameOffset = appendName(out->unitPool, &unitUsed, Descript3_unitName(in, nameOffsetOfUnit(in, u)));
  }

  if (r.models) out->modelNameOffsets = DBAllocArray<std::uint32_t>(r.models);
  for (std::uint32_t m = 0; m < nM; ++m)
    if (used[m]) out->modelNameOffsets[r.model[m]] = appendName(out->modelPool, &modelUsed, Descript3_modelName(in, m));
  if (r.tied) out->tiedSource = DBAllocArray<std::uint16_t>(r.tied);
  for (std::uint32_t i = 0; i < in->nTied; ++i) {
    const std::uint32_t m = in->nBase + i;
    if (m >= nM || !used[m]) continue;
    const std::uint16_t source = r.model[in->tiedSource[i]];
    if (source == kNoModel) return failPruning(out, "ERROR!\n");
    // Kept base models come first, so subtracting their count gives the tied slot: with 2 of them,
    // new model 3 fills slot 1.
    out->tiedSource[r.model[m] - r.base] = source;
  }
  if (!Descript3_validate(out, nullptr, 0)) return failPruning(out, "ERROR!\n");
  return out;
}

std::int16_t* expandNamesScores(std::int16_t* scores, const nn_descript3* names, const std::uint8_t* needed,
                                const std::int16_t* extraScores, std::int16_t defaultScore) {
  if (!scores || !names) return scores;
  const std::uint32_t nM = names->nModels, nP = names->nPhones;
  const std::uint32_t tiedEnd = std::uint32_t{names->nBase} + names->nTied, extraEnd = tiedEnd + names->nExtra;
  // A null needed array means that all models are wanted; the range test also rejects list entries
  // at or past nModels.
  auto wanted = [&](std::uint32_t m) { return m < nM && (!needed || needed[m]); };
  for (std::uint32_t i = 0; i < names->nTied && names->tiedSource; ++i) {
    const std::uint32_t m = names->nBase + i;
    if (wanted(m) && names->tiedSource[i] < nM) scores[m] = scores[names->tiedSource[i]];
  }
  // Extra models are filled without consulting needed, and extraScores is indexed from the first
  // extra model, not by model number.
  for (std::uint32_t i = 0; tiedEnd + i < extraEnd && tiedEnd + i < nM; ++i)
    scores[tiedEnd + i] = extraScores ? extraScores[i] : defaultScore;
  if (nM <= extraEnd || !names->phones) return scores;
  // This must precede the widening, which takes the entry's present score as its starting point.
  for (std::uint32_t m = extraEnd; m < nM; ++m) scores[m] = defaultScore;
  // A boundary entry stands for any neighbour: the best of its list.
  auto widen = [&](const std::uint16_t* list, std::uint32_t n) {
    if (n <= nP || !list || !wanted(list[nP])) return;
    // Starting at -9000 with context scores -700 and -300, the entry ends at -300; if all contexts
    // score lower, it keeps its own value.
    std::int16_t best = scores[list[nP]];
    for (std::uint32_t i = 0; i < nP; ++i)
      if (list[i] < nM && scores[list[i]] > best) best = scores[list[i]];
    scores[list[nP]] = best;
  };
  // A boundary model shared by several lists gathers the best over all of them, since each pass
  // starts from the score the previous one left.
  for (std::uint32_t p = 0; p < nP; ++p) widen(names->phones[p].leftModels, names->phones[p].nLeft);
  for (std::uint32_t p = 0; p < nP; ++p) widen(names->phones[p].rightModels, names->phones[p].nRight);
  return scores;
}

}  // namespace kvr
