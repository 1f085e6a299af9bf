/*
 * Turns the searches' model references into flags, then builds one pruned names object per input
 * from those flags. pruneNamesObjects runs the marking passes over one shared Marks object; a pass
 * only sets flags, so searches that overlap do not disturb each other. Compiled searches are
 * marked first and can reject the whole call before the result array exists.
 * retargetCompiledSearch is a separate, later step that needs both the old names object and its
 * pruned copy, because it matches models between them by name.
 */
#include "recog/prune.h"

#include <cstring>

#include "acoustic/names.h"
#include "acoustic/names_prune.h"
#include "core/heap.h"
#include "core/owned.h"
#include "platform/platform.h"

namespace kvr {

namespace {

// One flag array per names object, for models and for phones.
struct Marks {
  std::uint16_t count = 0;
  OwnedList<std::uint8_t> model;
  OwnedList<std::uint8_t> phone;

  // A NULL names object still gets its two arrays, so index i means the same network here as in
  // names. The extra element keeps the length above zero when a count is 0.
  Marks(const nn_descript3* const* names, std::uint16_t n) : count(n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t models = names[i] ? names[i]->nModels : 0, phones = names[i] ? names[i]->nPhones : 0;
      model.push(DBAllocArray<std::uint8_t>(models + 1));
      phone.push(DBAllocArray<std::uint8_t>(phones + 1));
    }
  }
};

// The number of a network's first model in the search's joint numbering. It is 0 without an offset
// table or for a network out of range, so model numbers then pass through unchanged.
std::uint16_t netOffset(const searchfC* s, std::uint16_t net) {
  return s->netCount && s->netModelOffsets && net < s->netCount ? s->netModelOffsets[net] : 0;
}

// The state must be below stateCount: the tables are indexed here without a check.
std::uint16_t netOfState(const searchfC* s, std::uint32_t state) {
  const std::uint16_t model = s->amodels[s->stateAmodel[state]].model;
  return findModelForUnit(s->netModelOffsets, s->netCount, model);
}

// Marks a model of the first names object, ignoring indices outside it.
void markFirst(const nn_descript3* const* names, Marks& marks, std::uint32_t model) {
  if (names[0] && model < names[0]->nModels) marks.model[0][model] = 1;
}

// The marks of one compiled search: every model it scores, then the phones
// that border another network. False when the search does not fit the names.
bool markCompiled(const searchfC* s, const nn_descript3* const* names, Marks& marks) {
  // Validation comes first because the loops below index the search's tables directly. On a false
  // return some flags may already be set, so the caller must drop the marks.
  if (!validateCompiledSearch(s, nullptr, 0)) return false;
  for (std::uint32_t k = 0; k < s->amodelCount; ++k) {
    const std::uint16_t model = s->amodels[k].model;
    const std::uint16_t net = findModelForUnit(s->netModelOffsets, s->netCount, model);
    // With network 1 starting at 100, joint model 130 is local model 30. The subtraction is
    // unsigned, so a model below its offset wraps to a huge value and fails the range test below.
    const std::uint32_t local = model - std::uint32_t{netOffset(s, net)};
    if (net >= marks.count || !names[net] || local >= names[net]->nModels) return false;
    marks.model[net][local] = 1;
  }
  for (std::uint32_t i = 0; i < s->stateCount; ++i) {
    const std::uint16_t ni = netOfState(s, i);
    const std::uint32_t offset = s->stateLinks[i] & kLinkOffsetMask;
    const std::uint16_t preds = s->statePredCount[i], succs = s->stateSuccCount[i];
    // States of the same network end at once in ContextPair_mark, so a single-network search flags
    // no phones here.
    auto visit = [&](std::uint32_t j) { ContextPair_mark(s, i, ni, j, netOfState(s, j), marks.phone.data(), names); };
    if (preds == kImplicitNeighbour) {
      // An implicit predecessor is the state numbered one higher, and an implicit successor the
      // one numbered one lower; neither is stored in links.
      visit(i + 1);
    } else {
      for (std::uint32_t k = 0; k < preds; ++k) visit(s->links[offset + k]);
    }
    if (succs == kImplicitNeighbour) {
      visit(i - 1);
    } else {
      // Successors follow the explicit predecessors in links. With offset 10 and 2 predecessors
      // they start at 12; with an implicit predecessor they start at 10. A successor link at or
      // above stateCount is passed over before visit, which would look up that state's network.
      const std::uint32_t first = offset + (preds == kImplicitNeighbour ? 0 : preds);
      for (std::uint32_t k = 0; k < succs; ++k)
        if (s->links[first + k] < s->stateCount) visit(s->links[first + k]);
    }
  }
  return true;
}

void markSearchcf(const usearch_searchcfC2* s, const nn_descript3* const* names, Marks& marks) {
  if (!s || !s->field21 || !s->field24 || !s->modelList) return;
  for (std::uint32_t e = 0; e < s->stateCount; ++e) {
    // The run is computed in 64 bits and clipped to the list: start 8 and length 5 in a list of 10
    // mark entries 8 and 9.
    const std::uint64_t start = s->field24[e], end = start + s->field21[e];
    for (std::uint64_t i = start; i < end && i < s->modelListLength; ++i) markFirst(names, marks, s->modelList[i]);
  }
}

void markLexical(const usearch_lsearchC16_2* s, const nn_descript3* const* names, Marks& marks) {
  for (std::uint32_t k = 0; s && s->amodels && k < s->amodelCount; ++k) markFirst(names, marks, s->amodels[k].model);
}

void markSearchC(const usearch_searchC* s, const nn_descript3* const* names, Marks& marks) {
  for (std::uint32_t k = 0; s && s->amodels && k < s->amodelCount; ++k) markFirst(names, marks, s->amodels[k].model);
}

// Each entry's code: two header bytes (the first with bit 7 set is followed by
// a run of bytes with bit 7 set and one more), then model codes while bit 7 is
// set, the last without it: 6 bits of model, or with bit 6 those 6 bits and
// the next byte. Every read stays inside the stream.
void markCoded(const usearch_csearchC* s, const nn_descript3* const* names, Marks& marks) {
  if (!s || !s->field8 || !s->field9) return;
  const std::uint8_t* code = s->field9;
  const std::uint64_t size = s->field7;
  // field6 counts bytes, so an incomplete last entry is ignored. Offsets are big-endian: bytes 1,
  // 2, 3 give 66051.
  for (std::uint64_t e = 0; e + 3 <= s->field6; e += 3) {
    std::uint64_t at = (std::uint64_t{s->field8[e]} << 16) | (std::uint64_t{s->field8[e + 1]} << 8) | s->field8[e + 2];
    if (at >= size) continue;
    // The flag is read before the position moves past the two header bytes.
    const bool longHeader = code[at] & 0x80;
    at += 2;
    if (longHeader) {
      while (at < size && (code[at] & 0x80)) ++at;
      ++at;
    }
    while (at < size) {
      const std::uint8_t c = code[at++];
      // The bytes C1 02 45 10 (hex) give model 258, continue because bit 7 of C1 is set, then give
      // model 1296 and stop. Two-byte codes reach at most 16383.
      std::uint32_t model = c & 0x3F;
      if (c & 0x40) {
        // A two-byte code cut off by the end of the stream marks nothing.
        if (at >= size) break;
        model = (model << 8) | code[at++];
      }
      markFirst(names, marks, model);
      if (!(c & 0x80)) break;
    }
  }
}

}  // namespace

void ContextPair_mark(const searchfC* s, std::uint32_t a, std::uint16_t na, std::uint32_t b, std::uint16_t nb,
                      std::uint8_t* const* phoneFlags, const nn_descript3* const* names) {
  if (na == nb || !s || !phoneFlags || !names || a >= s->stateCount || b >= s->stateCount) return;
  if (na >= s->netCount || nb >= s->netCount || !names[na] || !names[nb]) return;
  // Phone lookup works on a network's own numbering, so the network's offset comes off first.
  const std::uint16_t ma = static_cast<std::uint16_t>(s->amodels[s->stateAmodel[a]].model - netOffset(s, na));
  const std::uint16_t mb = static_cast<std::uint16_t>(s->amodels[s->stateAmodel[b]].model - netOffset(s, nb));
  const std::uint32_t pa = ContextSet_find(names[na], ma), pb = ContextSet_find(names[nb], mb);
  if (pa == kNoPhone || pb == kNoPhone) return;
  // Phone indices differ between names objects, so the neighbour's phone is carried over by name:
  // phone 4 of nb may be phone 9 of na, and then phoneFlags[na][9] is set.
  const std::uint16_t inA = Descript3_phoneNamed(names[na], Descript3_unitName(names[nb], names[nb]->phones[pb].nameOffset));
  const std::uint16_t inB = Descript3_phoneNamed(names[nb], Descript3_unitName(names[na], names[na]->phones[pa].nameOffset));
  if (inA < names[na]->nPhones) phoneFlags[na][inA] = 1;
  if (inB < names[nb]->nPhones) phoneFlags[nb][inB] = 1;
}

nn_descript3** pruneNamesObjects(const nn_descript3* const* names, std::uint16_t namesCount,
                                 const usearch_searchC* const* searchC, std::uint32_t searchCCount,
                                 const usearch_csearchC* const* csearchC, std::uint32_t csearchCCount,
                                 const searchfC* const* compiled, std::uint32_t compiledCount,
                                 const usearch_searchcfC2* const* searchcf, std::uint32_t searchcfCount,
                                 const usearch_lsearchC16_2* const* lexical, std::uint32_t lexicalCount) {
  if (!names || namesCount == 0) return nullptr;
  Marks marks(names, namesCount);
  // A NULL compiled search fails the call, whereas a NULL entry in the other lists is skipped.
  for (std::uint32_t i = 0; compiled && i < compiledCount; ++i)
    if (!compiled[i] || !markCompiled(compiled[i], names, marks)) {
      plat_logPrint(kLogError, kLogTag, "damaged names structure (already pruned?)\n");
      return nullptr;
    }
  for (std::uint32_t i = 0; searchcf && i < searchcfCount; ++i) markSearchcf(searchcf[i], names, marks);
  for (std::uint32_t i = 0; lexical && i < lexicalCount; ++i) markLexical(lexical[i], names, marks);
  // A tied model is needed wherever its source is.
  for (std::uint32_t n = 0; n < namesCount; ++n) {
    const nn_descript3* nm = names[n];
    for (std::uint32_t t = 0; nm && nm->tiedSource && t < nm->nTied; ++t) {
      // Tied models are numbered from nBase: with nBase 200, entry 3 is model 203, marked when
      // tiedSource[3] is. This loop sees only the marks made so far, so models marked first by the
      // two passes below bring in no tied models.
      const std::uint32_t m = std::uint32_t{nm->nBase} + t;
      if (m < nm->nModels && nm->tiedSource[t] < nm->nModels && marks.model[n][nm->tiedSource[t]])
        marks.model[n][m] = 1;
    }
  }
  for (std::uint32_t i = 0; searchC && i < searchCCount; ++i) markSearchC(searchC[i], names, marks);
  for (std::uint32_t i = 0; csearchC && i < csearchCCount; ++i) markCoded(csearchC[i], names, marks);

  auto** out = DBAllocArray<nn_descript3*>(namesCount);
  for (std::uint32_t n = 0; n < namesCount; ++n)
    out[n] = Descript3_pruneMarked(names[n], marks.model[n], marks.phone[n]);
  return out;
}

int retargetCompiledSearch(searchfC* search, const nn_descript3* names, const nn_descript3* pruned) {
  if (!search || !names || !pruned || search->netCount != 1 || !search->namesCrcs) return 0;
  // The changes are made on a clone, so a failed validation leaves the caller's search as it was.
  searchfC* trial = cloneCompiledSearch(search);
  for (std::uint32_t k = 0; k < trial->amodelCount; ++k) {
    const char* name = Descript3_modelName(names, trial->amodels[k].model);
    // An entry whose model has no name, or no namesake in pruned, keeps its old number, and
    // validation then judges the result.
    for (std::uint32_t m = 0; name && m < pruned->nModels; ++m) {
      const char* other = Descript3_modelName(pruned, m);
      if (other && std::strcmp(other, name) == 0) {
        trial->amodels[k].model = static_cast<std::uint16_t>(m);
        break;
      }
    }
  }
  // The count and signature are set before validation, so that it sees the search in its final
  // state.
  trial->modelCount = static_cast<std::uint16_t>(pruned->nBase + pruned->nExtra);
  trial->namesCrcs[0] = Descript3_crc(pruned);
  if (!validateCompiledSearch(trial, nullptr, 0)) {
    destroyCompiledSearch(trial);
    return 0;
  }
  // The entries are overwritten in place, so pointers to the search or its amodels array stay
  // valid.
  std::memcpy(search->amodels, trial->amodels, sizeof(usearch_amodel) * search->amodelCount);
  search->modelCount = trial->modelCount;
  search->namesCrcs[0] = trial->namesCrcs[0];
  destroyCompiledSearch(trial);
  return 1;
}

}  // namespace kvr
