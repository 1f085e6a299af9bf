/*
 * Copies, converts, checks, queries and frees the tables that link phones, models and their names.
 * Clones and layout conversions run the same two steps, shared fields first and then phone
 * records, and each result owns its blocks until the matching destroy call. Collapsing rewrites
 * phones in place, replacing a full table by two context lists. Name lookups check offsets against
 * their pool, but model marking follows tied sources and context lists without testing those
 * pointers, so it expects an object that meets the rules Descript3_validate checks.
 */
#include "acoustic/names.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/heap.h"
#include "core/reason.h"
#include "platform/platform.h"

namespace kvr {

namespace {

// A copy of n elements in a new block; no block for an empty array.
template <class T>
T* dupArray(const T* src, std::uint64_t n) {
  // The count decides, not the pointer: a null source with a nonzero n still gives a block of n
  // elements, with nothing copied into it.
  if (n == 0) return nullptr;
  T* p = DBAllocArray<T>(n);
  if (src) std::memcpy(p, src, n * sizeof(T));
  return p;
}


// The pointers are nulled as well as freed because Descript3_collapseContexts goes on using the
// record afterwards; its table pointer must not be left dangling.
void freePhone(nn_triphone& p) {
  DBFreeAndNull(p.leftModels);
  DBFreeAndNull(p.rightModels);
  DBFreeAndNull(p.table);
}

void freePhone(nn_phone& p) {
  DBFreeAndNull(p.leftModels);
  DBFreeAndNull(p.rightModels);
}

// The fields both current and older layouts share, copied with fresh blocks.
// Phones are handled by the caller.
template <class Dst, class Src>
void copyShared(Dst* d, const Src* s) {
  // nPhones is set here while phones is left alone, so the caller has to attach a phone array of
  // that length before the copy is complete.
  d->nPhones = s->nPhones;
  d->nMaps = s->nMaps;
  d->maps = dupArray(s->maps, s->nMaps);
  d->unitPoolSize = s->unitPoolSize;
  d->unitPool = dupArray(s->unitPool, s->unitPoolSize);
  d->defaultPhone = s->defaultPhone;
  d->nModels = s->nModels;
  d->modelNameOffsets = dupArray(s->modelNameOffsets, s->nModels);
  d->modelPoolSize = s->modelPoolSize;
  d->modelPool = dupArray(s->modelPool, s->modelPoolSize);
  d->nTied = s->nTied;
  d->tiedSource = dupArray(s->tiedSource, s->nTied);
  d->nBase = s->nBase;
  d->nExtra = s->nExtra;
}

// The list-form part of a phone (nLeft .. rightModels), the same in both phone types.
template <class Dst, class Src>
void copyListPhone(Dst& d, const Src& s) {
  d.nLeft = s.nLeft;
  d.nRight = s.nRight;
  d.midModel = s.midModel;
  d.reserved = s.reserved;
  d.minDur = s.minDur;
  d.maxDur = s.maxDur;
  d.nameOffset = s.nameOffset;
  // The whole list is copied by its own count, so a list of nPhones + 1 entries keeps its closing
  // boundary model.
  d.leftModels = dupArray(s.leftModels, s.nLeft);
  d.rightModels = dupArray(s.rightModels, s.nRight);
}

// Offset one past the last NUL of a pool: names starting below it are
// terminated inside the pool.
std::uint64_t terminatedLimit(const char* pool, std::uint64_t size) {
  // Scans back from the end for the last NUL. For the five bytes a b NUL c d the result is 3:
  // offsets 0 to 2 reach a terminator inside the pool, 3 and 4 do not. One comparison per name is
  // then enough, and a missing or unterminated pool gives 0, which rejects every offset.
  if (!pool) return 0;
  for (std::uint64_t i = size; i > 0; --i)
    if (pool[i - 1] == '\0') return i;
  return 0;
}

// kNoModel needs its own test because, as 65535, it can never be below a 16-bit model count.
bool modelOk(std::uint16_t m, std::uint16_t nModels) { return m == kNoModel || m < nModels; }

}  // namespace

void Descript3_destroy(nn_descript3* names) {
  if (!names) return;
  // The lists inside each phone go first, since their pointers are lost once the phone array is
  // freed. The null test covers a record that has a phone count but no array.
  if (names->phones)
    for (std::uint32_t i = 0; i < names->nPhones; ++i) freePhone(names->phones[i]);
  DBFree(names->phones);
  DBFree(names->maps);
  DBFree(names->unitPool);
  DBFree(names->modelNameOffsets);
  DBFree(names->modelPool);
  DBFree(names->tiedSource);
  DBFree(names);
}

void Descript2_destroy(nn_descript2* names) {
  if (!names) return;
  if (names->phones)
    for (std::uint32_t i = 0; i < names->nPhones; ++i) freePhone(names->phones[i]);
  DBFree(names->phones);
  DBFree(names->maps);
  DBFree(names->unitPool);
  DBFree(names->modelNameOffsets);
  DBFree(names->modelPool);
  DBFree(names->tiedSource);
  DBFree(names);
}

nn_descript3* Descript3_clone(const nn_descript3* names) {
  if (!names) return nullptr;
  // Built in three layers: the record, the shared arrays, then one phone at a time, so that no
  // pointer of the source ends up in the copy.
  auto* c = DBNew<nn_descript3>();
  copyShared(c, names);
  if (names->nPhones > 0) {
    c->phones = DBAllocArray<nn_triphone>(names->nPhones);
    // If the source has a count but no phone array, the new array is still allocated and its
    // records are left as allocated.
    for (std::uint32_t i = 0; i < names->nPhones && names->phones; ++i) {
      const nn_triphone& s = names->phones[i];
      nn_triphone& d = c->phones[i];
      copyListPhone(d, s);
      // Only this layout has tables, so these three fields are copied here and not in
      // copyListPhone.
      d.nPositions = s.nPositions;
      d.tableLen = s.tableLen;
      d.table = dupArray(s.table, s.tableLen);
    }
  }
  return c;
}

nn_descript2* Descript2_clone(const nn_descript2* names) {
  if (!names) return nullptr;
  auto* c = DBNew<nn_descript2>();
  copyShared(c, names);
  if (names->nPhones > 0) {
    c->phones = DBAllocArray<nn_phone>(names->nPhones);
    for (std::uint32_t i = 0; i < names->nPhones && names->phones; ++i) copyListPhone(c->phones[i], names->phones[i]);
  }
  return c;
}

nn_descript3* Descript2_toDescript3(const nn_descript2* names) {
  if (!names) return nullptr;
  auto* c = DBNew<nn_descript3>();
  copyShared(c, names);
  if (names->nPhones > 0) {
    c->phones = DBAllocArray<nn_triphone>(names->nPhones);
    // nPositions, tableLen and table stay zero: the list form.
    for (std::uint32_t i = 0; i < names->nPhones && names->phones; ++i) copyListPhone(c->phones[i], names->phones[i]);
  }
  return c;
}

nn_descript2* Descript3_toDescript2(const nn_descript3* names) {
  if (!names) return nullptr;
  // The older layout has no full-table form; refuse before building anything.
  for (std::uint32_t i = 0; i < names->nPhones && names->phones; ++i) {
    // A nonzero nPositions is what marks the full-table form. Checking all phones first means that
    // a refusal has nothing to free.
    if (names->phones[i].nPositions != 0) {
      plat_logPrint(kLogInfo, kLogTag, "%s", "Error: conversion from new states to old states is not yet implemented.");
      return nullptr;
    }
  }
  auto* c = DBNew<nn_descript2>();
  copyShared(c, names);
  if (names->nPhones > 0) {
    c->phones = DBAllocArray<nn_phone>(names->nPhones);
    for (std::uint32_t i = 0; i < names->nPhones && names->phones; ++i) copyListPhone(c->phones[i], names->phones[i]);
  }
  return c;
}

std::uint32_t Descript3_collapseContexts(nn_descript3* names) {
  if (!names || !names->phones) return 0;
  // Held in 64 bits so that n * n and 3 * block are not cut short before the comparison with
  // tableLen.
  const std::uint64_t n = names->nPhones;
  const std::uint64_t block = n * n;
  std::uint32_t changed = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    nn_triphone& ph = names->phones[i];
    // Phones already in list form, or whose table is not exactly three blocks, are left as they
    // are and not counted.
    if (ph.nPositions != 3 || ph.tableLen != 3 * block || !ph.table) continue;
    const std::uint16_t* t = ph.table;  // part p, left l, right r at r + l*n + p*n*n
    bool ok = true;
    // The middle part may depend on neither neighbour, so the whole of block 1 must equal its
    // first entry.
    for (std::uint64_t k = 0; k < block && ok; ++k) ok = t[block + k] == t[block];
    // The left part may depend on the left phone alone. With n = 2, a block 0 of 5 5 7 7 passes
    // and becomes the left list 5 7, while 5 6 7 7 fails at l = 0, r = 1.
    for (std::uint64_t l = 0; l < n && ok; ++l)
      for (std::uint64_t r = 0; r < n && ok; ++r) ok = t[l * n + r] == t[l * n];
    // The right part may depend on the right phone alone, so each row must repeat row 0. With n =
    // 2, a block 2 of 1 2 1 2 becomes the right list 1 2.
    for (std::uint64_t r = 0; r < n && ok; ++r)
      for (std::uint64_t l = 0; l < n && ok; ++l) ok = t[2 * block + l * n + r] == t[2 * block + r];
    if (!ok) continue;
    auto* left = DBAllocArray<std::uint16_t>(n);
    auto* right = DBAllocArray<std::uint16_t>(n);
    for (std::uint64_t l = 0; l < n; ++l) left[l] = t[l * n];
    for (std::uint64_t r = 0; r < n; ++r) right[r] = t[2 * block + r];
    // t points into ph.table, so the middle model and both lists must be taken out before
    // freePhone releases that table. freePhone also drops any lists the phone held before, which
    // the new ones replace.
    const std::uint16_t mid = t[block];
    freePhone(ph);
    ph.nLeft = static_cast<std::uint16_t>(n);
    ph.nRight = static_cast<std::uint16_t>(n);
    ph.leftModels = left;
    ph.rightModels = right;
    ph.midModel = mid;
    // Both fields must return to zero along with the freed table: nPositions marks the form, and
    // validation requires tableLen to match it.
    ph.nPositions = 0;
    ph.tableLen = 0;
    ++changed;
  }
  return changed;
}

namespace {
// The terminated name at `offset` of a pool, or NULL.
const char* poolName(const char* pool, std::uint32_t size, std::uint32_t offset) {
  // The offset is tested first so that size - offset cannot wrap; memchr then looks for the
  // terminator only within the pool's remaining bytes.
  if (!pool || offset >= size || !std::memchr(pool + offset, '\0', size - offset)) return nullptr;
  return pool + offset;
}
}  // namespace

const char* Descript3_modelName(const nn_descript3* names, std::uint32_t m) {
  if (!names || m >= names->nModels || !names->modelNameOffsets) return nullptr;
  return poolName(names->modelPool, names->modelPoolSize, names->modelNameOffsets[m]);
}

const char* Descript3_unitName(const nn_descript3* names, std::uint32_t offset) {
  if (!names) return nullptr;
  return poolName(names->unitPool, names->unitPoolSize, offset);
}

std::uint16_t Descript_markUsedModel(std::uint16_t id, const nn_descript3* names, std::uint8_t* used) {
  // Testing the index here also keeps kNoModel from being used as a position in the array.
  if (!used || !names || id >= names->nModels || used[id]) return id;
  used[id] = 1;
  const std::uint32_t nBase = names->nBase;
  const std::uint32_t tiedEnd = nBase + names->nTied;
  if (id < nBase) return id;
  if (id < tiedEnd) {
    // Tied models are numbered after the base models: with nBase 100, model 103 reads
    // tiedSource[3]. The source is marked directly, without a further step, because a valid source
    // is a base model and depends on nothing else.
    const std::uint16_t src = names->tiedSource[id - nBase];
    if (src < names->nModels) used[src] = 1;
    return src;
  }
  // Extra models have no source and end no context list, so marking the model itself is enough.
  if (id < tiedEnd + names->nExtra) return id;

  // A boundary model stands for every model of the list it ends.
  const std::uint32_t n = names->nPhones;
  // Walks the n ordinary entries and leaves out the boundary model at index n, which is already
  // marked. The range test also skips kNoModel entries, and a tied entry brings its source with
  // it.
  auto markAll = [&](const std::uint16_t* list) {
    for (std::uint32_t k = 0; k < n; ++k) {
      const std::uint16_t m = list[k];
      if (m >= names->nModels || used[m]) continue;
      used[m] = 1;
      if (m >= nBase && m < tiedEnd) {
        const std::uint16_t src = names->tiedSource[m - nBase];
        if (src < names->nModels) used[src] = 1;
      }
    }
  };
  for (std::uint32_t i = 0; i < n && names->phones; ++i) {
    const nn_triphone& ph = names->phones[i];
    // A list longer than n has an entry at index n, so the length test must come before that read.
    // Left and right are tested separately because the same boundary model may end lists on either
    // side and in several phones.
    if (ph.nLeft > n && ph.leftModels[n] == id) markAll(ph.leftModels);
    if (ph.nRight > n && ph.rightModels[n] == id) markAll(ph.rightModels);
  }
  return id;
}

bool Descript3_isJoinedStub(const nn_descript3* names) {
  // The size test comes first, so both bytes exist when they are read.
  return names && names->modelPoolSize == 2 && names->modelPool && names->modelPool[0] == '#' &&
         names->modelPool[1] == '\0';
}

bool Descript3_validate(const nn_descript3* names, char* reason, std::size_t reasonSize) {
  if (!names) return failWithReason(reason, reasonSize, "no names object");
  const std::uint32_t nPhones = names->nPhones;
  const std::uint16_t nModels = names->nModels;

  // Presence is checked before contents, because the loops below index these arrays by their
  // counts. Checking stops at the first failure, so the reason names only that one.
  if (nPhones > 0 && !names->phones) return failWithReason(reason, reasonSize, "phone records missing");
  if (names->nMaps > 0 && !names->maps) return failWithReason(reason, reasonSize, "map records missing");
  if (names->unitPoolSize > 0 && !names->unitPool) return failWithReason(reason, reasonSize, "unit-name pool missing");
  if (nModels > 0 && !names->modelNameOffsets) return failWithReason(reason, reasonSize, "model-name offsets missing");
  if (names->modelPoolSize > 0 && !names->modelPool) return failWithReason(reason, reasonSize, "model-name pool missing");
  if (names->nTied > 0 && !names->tiedSource) return failWithReason(reason, reasonSize, "tied-source table missing");

  // For example, 100 base, 20 tied and 3 extra models need nModels of at least 123; indices from
  // 123 up are left for boundary models.
  if (!Descript3_isJoinedStub(names) &&
      std::uint32_t{names->nBase} + names->nTied + names->nExtra > nModels)
    return failWithReason(reason, reasonSize, "base %u + tied %u + extra %u models exceed the model count %u", names->nBase,
                names->nTied, names->nExtra, nModels);
  // Requiring a base model as source rules out chains of tied models, which is why
  // Descript_markUsedModel can resolve a tie in one lookup.
  for (std::uint32_t i = 0; i < names->nTied; ++i)
    if (names->tiedSource[i] >= names->nBase)
      return failWithReason(reason, reasonSize, "tied model %u has source %u, not a base model", i, names->tiedSource[i]);

  if (nPhones > 0 ? names->defaultPhone >= nPhones : names->defaultPhone != 0)
    return failWithReason(reason, reasonSize, "default phone %u is not a phone", names->defaultPhone);

  // Found once per pool, so each name below costs one comparison instead of a scan for its
  // terminator.
  const std::uint64_t unitLimit = terminatedLimit(names->unitPool, names->unitPoolSize);
  const std::uint64_t modelLimit = terminatedLimit(names->modelPool, names->modelPoolSize);
  for (std::uint32_t m = 0; m < nModels; ++m)
    if (names->modelNameOffsets[m] >= modelLimit)
      return failWithReason(reason, reasonSize, "model %u: name offset %u outside the model-name pool", m,
                  names->modelNameOffsets[m]);

  for (std::uint32_t i = 0; i < nPhones; ++i) {
    const nn_triphone& ph = names->phones[i];
    if (ph.nameOffset >= unitLimit)
      return failWithReason(reason, reasonSize, "phone %u: name offset %u outside the unit-name pool", i, ph.nameOffset);
    // With 40 phones a list may have 0, 40 or 41 entries; entry 40 of the longest form is the
    // boundary model that Descript_markUsedModel looks for.
    if (ph.nLeft != 0 && ph.nLeft != nPhones && ph.nLeft != nPhones + 1)
      return failWithReason(reason, reasonSize, "phone %u: left context list of %u entries (%u phones)", i, ph.nLeft, nPhones);
    if (ph.nRight != 0 && ph.nRight != nPhones && ph.nRight != nPhones + 1)
      return failWithReason(reason, reasonSize, "phone %u: right context list of %u entries (%u phones)", i, ph.nRight,
                  nPhones);
    if ((ph.nLeft > 0 && !ph.leftModels) || (ph.nRight > 0 && !ph.rightModels) || (ph.tableLen > 0 && !ph.table))
      return failWithReason(reason, reasonSize, "phone %u: model list missing", i);
    // Widened before multiplying so that large counts cannot wrap to a small size that happens to
    // match. Three positions over 40 phones need 4800 entries; a list-form phone, with no
    // positions, must have a tableLen of 0.
    const std::uint64_t want = std::uint64_t{ph.nPositions} * nPhones * nPhones;
    if (ph.tableLen != want)
      return failWithReason(reason, reasonSize, "phone %u: table of %u entries, %u positions need %llu", i, ph.tableLen,
                  ph.nPositions, static_cast<unsigned long long>(want));
    if (!modelOk(ph.midModel, nModels))
      return failWithReason(reason, reasonSize, "phone %u: middle model %u out of range", i, ph.midModel);
    // These loops can index freely, since the checks above have tied each nonzero count to a list
    // that is present.
    for (std::uint32_t k = 0; k < ph.nLeft; ++k)
      if (!modelOk(ph.leftModels[k], nModels))
        return failWithReason(reason, reasonSize, "phone %u: left context model %u out of range", i, ph.leftModels[k]);
    for (std::uint32_t k = 0; k < ph.nRight; ++k)
      if (!modelOk(ph.rightModels[k], nModels))
        return failWithReason(reason, reasonSize, "phone %u: right context model %u out of range", i, ph.rightModels[k]);
    for (std::uint32_t k = 0; k < ph.tableLen; ++k)
      if (!modelOk(ph.table[k], nModels))
        return failWithReason(reason, reasonSize, "phone %u: table model %u out of range", i, ph.table[k]);
  }

  for (std::uint32_t i = 0; i < names->nMaps; ++i) {
    const nn_map& mp = names->maps[i];
    if (mp.nameOffset >= unitLimit)
      return failWithReason(reason, reasonSize, "map %u: name offset %u outside the unit-name pool", i, mp.nameOffset);
    // The exemption matters only when there are no phones: phone 0 is then out of range, yet an
    // all-zero map is still accepted. Its name offset has been checked like that of any other map.
    const bool placeholder = mp.phone == 0 && mp.minDur == 0 && mp.maxDur == 0;
    if (!placeholder && mp.phone >= nPhones)
      return failWithReason(reason, reasonSize, "map %u: phone %u out of range", i, mp.phone);
  }
  return true;
}

}  // namespace kvr
