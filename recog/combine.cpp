// Joining phrase-spotting decoders and the names objects they need.
#include "recog/combine.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "acoustic/nnet_convert.h"
#include "core/errstatus.h"
#include "core/heap.h"
#include "core/owned.h"
#include "platform/platform.h"
#include "recog/csearch.h"
#include "recog/prune.h"
#include "recog/search.h"

namespace kvr {
namespace {

// Names as views; a view without data (matching nothing) when the index,
// offset or terminator lies outside the object.
std::string_view viewOf(const char* name) { return name ? std::string_view(name) : std::string_view(); }
// The views come from terminated names, so their data prints as it is.
const char* text(std::string_view name) { return name.data() ? name.data() : ""; }

std::string_view unitName(const nn_descript3* n, std::uint32_t unit) {
  if (!n || unit >= n->nPhones || !n->phones) return {};
  return viewOf(Descript3_unitName(n, n->phones[unit].nameOffset));
}

std::string_view mapName(const nn_descript3* n, std::uint32_t map) {
  if (!n || map >= n->nMaps || !n->maps) return {};
  return viewOf(Descript3_unitName(n, n->maps[map].nameOffset));
}

// The joined object while it is built: arrays sized for everything both
// sides could contribute, counts growing as units and maps are added.
struct JoinedNames {
  Owned<nn_descript3, Descript3_destroy> n;
  std::uint64_t unitCap = 0, mapCap = 0, poolCap = 0, poolUsed = 0, units = 0, maps = 0;

  std::uint32_t addName(std::string_view name) {
    const auto at = static_cast<std::uint32_t>(poolUsed);
    if (!name.empty()) std::memcpy(n->unitPool + poolUsed, name.data(), name.size());
    n->unitPool[poolUsed + name.size()] = '\0';
    poolUsed += name.size() + 1;
    return at;
  }
  std::string_view name(std::uint32_t offset) const { return std::string_view(n->unitPool + offset); }
  std::string_view unit(std::uint64_t i) const { return name(n->phones[i].nameOffset); }
  // The first joined unit of that name; `units` when none has it.
  std::uint64_t findUnit(std::string_view wanted) const {
    for (std::uint64_t i = 0; i < units; ++i)
      if (unit(i) == wanted) return i;
    return units;
  }
  void addUnit(std::string_view unitName, std::uint16_t minDur, std::uint16_t maxDur) {
    if (unitName == ".pau") n->defaultPhone = static_cast<std::uint16_t>(units);
    nn_triphone& u = n->phones[units++];
    u.nameOffset = addName(unitName);
    u.minDur = minDur;
    u.maxDur = maxDur;
  }
};

// Room for every unit, map and name both sides hold (names counted one by one,
// as pools may share bytes between names).
void reserveJoined(JoinedNames& j, const nn_descript3* a, const nn_descript3* b) {
  for (const nn_descript3* side : {a, b}) {
    if (!side) continue;
    j.unitCap += side->nPhones;
    j.mapCap += side->nMaps;
    for (std::uint32_t u = 0; u < side->nPhones; ++u) j.poolCap += unitName(side, u).size() + 1;
    for (std::uint32_t m = 0; m < side->nMaps; ++m) j.poolCap += mapName(side, m).size() + 1;
  }
  j.n.reset(DBNew<nn_descript3>());
  j.n->phones = DBAllocArray<nn_triphone>(j.unitCap ? j.unitCap : 1);
  j.n->maps = DBAllocArray<nn_map>(j.mapCap ? j.mapCap : 1);
  j.n->unitPool = DBAllocArray<char>(j.poolCap ? j.poolCap : 1);
}

// Sets the counts and the stand-in model table; NULL when the counts do not
// fit the record. The caller owns the result.
nn_descript3* finishJoined(JoinedNames& j) {
  if (j.units > 0xFFFF || j.maps > 0xFFFF || j.poolUsed > 0xFFFFFFFFu) return nullptr;
  nn_descript3* n = j.n.get();
  n->nPhones = static_cast<std::uint16_t>(j.units);
  n->nMaps = static_cast<std::uint16_t>(j.maps);
  n->unitPoolSize = static_cast<std::uint32_t>(j.poolUsed);
  if (n->nPhones == 0) DBFreeAndNull(n->phones);
  if (n->nMaps == 0) DBFreeAndNull(n->maps);
  if (n->unitPoolSize == 0) DBFreeAndNull(n->unitPool);
  // A joined search is scored through its own network outputs, not a model
  // table: a stand-in of three models all named "#".
  n->nModels = 3;
  n->modelNameOffsets = DBAllocArray<std::uint32_t>(3);
  n->modelPoolSize = 2;
  n->modelPool = DBAllocArray<char>(2);
  n->modelPool[0] = '#';
  n->nBase = 1;
  n->nExtra = 3;
  return j.n.release();
}

// Appends side's maps that have a maximum, each pointing to the joined unit
// named like the map's own unit. False (logged) when there is none.
bool appendMaps(JoinedNames& j, const nn_descript3* side, bool second) {
  for (std::uint32_t m = 0; m < side->nMaps; ++m) {
    const nn_map& map = side->maps[m];
    if (map.maxDur == 0) continue;
    const std::string_view own = mapName(side, m);
    const std::string_view target = unitName(side, map.phone);
    const std::uint64_t unit = target.data() ? j.findUnit(target) : j.units;
    if (unit == j.units) {
      if (second)
        plat_logPrint(kLogInfo, kLogTag, "Error: can't find phone '%s' mapped to '%s' in combinedNames\n",
                      text(own), text(target));
      else
        plat_logPrint(kLogInfo, kLogTag, "Error: can't find mapped phone '%s' in combinedNames\n", text(own));
      return false;
    }
    // The second side's map that shares a unit's name would shadow the unit.
    if (second && j.findUnit(own) != j.units) continue;
    j.n->maps[j.maps++] = nn_map{j.addName(own), static_cast<std::uint16_t>(unit), map.minDur, map.maxDur};
  }
  return true;
}

// What both joiners share once the two networks are joined: the result names
// (made by the caller), the concatenated compiled search over first's and
// `secondSearch`, and the decoder over it with second's settings.
struct JoinInputs {
  const FastSearch* first;
  const FastSearch* second;
  const searchfC* secondSearch;
  const char* prefix1;
  const char* prefix2;
  std::uint16_t delay;
};

// Builds the decoder that owns `names` (taken in every case). NULL, logged, on
// failure, with everything it made freed.
FastSearch* buildJoinedDecoder(const JoinInputs& in, nn_descript3* names) {
  ErrorStatus status;
  ErrorStatus_clear(&status);
  searchfC* joined = concatSearch(in.first ? in.first->search : nullptr, in.secondSearch, in.prefix1, in.prefix2,
                                  &status);
  if (!joined) {
    plat_logPrint(kLogInfo, kLogTag, "internal error: concatSearch() failed");
    Descript3_destroy(names);
    return nullptr;
  }
  if (joined->netCount > 0 && joined->namesCrcs) joined->namesCrcs[0] = Descript3_crc(names);
  const nn_descript3* nameArray[1] = {names};
  // A concatenated search has one network, so one names object serves it.
  FastSearch* d = joined->netCount <= 1
                      ? initFastSearch(joined, nameArray, in.second->levelBits, in.second->frameSkip, in.delay, 0.0f,
                                       0.0f, 0.0f, 0.0f, 0.0f)
                      : nullptr;
  if (!d) {
    plat_logPrint(kLogInfo, kLogTag, "internal error: initFastSearch() on combined search failed");
    destroyCompiledSearch(joined);
    Descript3_destroy(names);
    return nullptr;
  }
  // The joined phrase keeps the spotting settings the next phrase was made with.
  d->activeTarget = in.second->activeTarget;
  d->beam = in.second->beam;
  d->absFloor = in.second->absFloor;
  d->earlyLeavePenalty = in.second->earlyLeavePenalty;
  d->overstayPenalty = in.second->overstayPenalty;
  d->ownedNames = names;
  FastSearch_configure(d, 1, 1, 0);
  return d;
}

// The checks both joiners start with; false after logging the first failure.
bool joinable(const FastSearch* first, const FastSearch* second) {
  const char* reason = nullptr;
  if (first && !first->search)
    reason = "Error: first search ROM object is NULL\n";
  else if (!second)
    reason = "Error: second search is NULL\n";
  else if (!second->search)
    reason = "Error: second search ROM object is NULL\n";
  else if (!second->names || !second->names[0])
    reason = "Error: second search names object is NULL\n";
  if (reason) plat_logPrint(kLogInfo, kLogTag, "%s", reason);
  return reason == nullptr;
}

const nn_descript3* firstNames(const FastSearch* d) { return d && d->names ? d->names[0] : nullptr; }

nn_cnnC* joinNetworks(const nn_cnnC* a, const nn_cnnC* b, std::uint32_t mode) {
  nn_cnnC* net = concatCnnC(a, b, mode);
  if (!net) plat_logPrint(kLogInfo, kLogTag, "internal error: concatCnnC failed");
  return net;
}

// Hands the results to the caller, or frees the network when the decoder failed.
int deliver(FastSearch* d, nn_cnnC* net, FastSearch** outDecoder, nn_cnnC** outNet) {
  if (!d || !outDecoder || !outNet) {
    destroyCombinedDecoder(d);
    Nnet_destroyConstants(net);
    return 0;
  }
  *outDecoder = d;
  *outNet = net;
  return 1;
}

// The second side cut down to what its compiled search uses: the pruned names
// object, a search copy renumbered to it and the network cut to its outputs.
struct PrunedSide {
  Owned<nn_descript3, Descript3_destroy> namesCopy;
  Owned<searchfC, destroyCompiledSearch> search;
  Owned<nn_descript3, Descript3_destroy> pruned;
  Owned<nn_cnnC, Nnet_destroyConstants> net;
};

bool pruneSecond(const FastSearch* second, const nn_cnnC* secondNet, PrunedSide& side) {
  side.namesCopy.reset(Descript3_clone(second->names[0]));
  if (!side.namesCopy) {
    plat_logPrint(kLogInfo, kLogTag, "Error creating cloned names object\n");
    return false;
  }
  side.search.reset(cloneCompiledSearch(second->search));
  if (!side.search) {
    plat_logPrint(kLogInfo, kLogTag, "Error creating cloned search\n");
    return false;
  }
  const nn_descript3* const names[1] = {side.namesCopy.get()};
  const searchfC* const searches[1] = {side.search.get()};
  const Owned<nn_descript3*[]> prunedArray(
      pruneNamesObjects(names, 1, nullptr, 0, nullptr, 0, searches, 1, nullptr, 0, nullptr, 0));
  if (prunedArray) side.pruned.reset(prunedArray[0]);
  if (!side.pruned) {
    plat_logPrint(kLogInfo, kLogTag, "Error creating pruned search\n");
    return false;
  }
  // Models move to the pruned inventory by name, the score row shrinks to the
  // pruned outputs and extras, and the signature becomes the pruned one's.
  if (!retargetCompiledSearch(side.search.get(), side.namesCopy.get(), side.pruned.get())) {
    plat_logPrint(kLogInfo, kLogTag, "Error creating pruned search\n");
    return false;
  }
  if (secondNet) side.net.reset(pruneCnnCategories(secondNet, side.namesCopy.get(), side.pruned.get()));
  if (!side.net) {
    plat_logPrint(kLogInfo, kLogTag, "Error pruning network\n");
    return false;
  }
  return true;
}

}  // namespace

nn_descript3* combinedNames_mapPhones(const nn_descript3* a, const nn_descript3* b) {
  if (!a) return Descript3_clone(b);
  JoinedNames j;
  reserveJoined(j, a, b);
  for (std::uint32_t u = 0; u < a->nPhones; ++u) j.addUnit(unitName(a, u), a->phones[u].minDur, a->phones[u].maxDur);
  const std::uint64_t fromA = j.units;
  for (std::uint32_t u = 0; b && u < b->nPhones; ++u) {
    const std::string_view name = unitName(b, u);
    const nn_triphone& theirs = b->phones[u];
    std::uint64_t k = 0;
    while (k < fromA && j.unit(k) != name) ++k;
    if (k == fromA) {
      j.addUnit(name, theirs.minDur, theirs.maxDur);
      continue;
    }
    nn_triphone& mine = j.n->phones[k];
    if (mine.minDur != 0 && mine.maxDur != 0) {
      mine.minDur = std::min(mine.minDur, theirs.minDur);
      mine.maxDur = std::max(mine.maxDur, theirs.maxDur);
    } else if (mine.minDur == 0 && mine.maxDur == 0) {
      mine.minDur = theirs.minDur;
      mine.maxDur = theirs.maxDur;
    }
  }
  if (!appendMaps(j, a, false) || (b && !appendMaps(j, b, true))) return nullptr;
  return finishJoined(j);
}

int combinePrunedSearches(const FastSearch* first, const FastSearch* second, const nn_cnnC* firstNet,
                          const nn_cnnC* secondNet, const char* prefix1, const char* prefix2,
                          FastSearch** outDecoder, nn_cnnC** outNet, std::uint16_t delay, std::uint32_t mode) {
  if (!joinable(first, second)) return 0;
  PrunedSide side;
  if (!pruneSecond(second, secondNet, side)) return 0;
  Owned<nn_cnnC, Nnet_destroyConstants> net(joinNetworks(firstNet, side.net.get(), mode));
  if (!net) return 0;
  // The joined names list the new phrase's units first, then those the
  // phrases so far add.
  nn_descript3* names = first ? combinedNames_mapPhones(side.pruned.get(), firstNames(first))
                              : Descript3_clone(side.pruned.get());
  if (!names) return 0;
  const JoinInputs in{first, second, side.search.get(), prefix1, prefix2, delay};
  return deliver(buildJoinedDecoder(in, names), net.release(), outDecoder, outNet);
}

int combineSearches(const FastSearch* first, const FastSearch* second, const nn_cnnC* firstNet,
                    const nn_cnnC* secondNet, const char* prefix1, const char* prefix2, FastSearch** outDecoder,
                    nn_cnnC** outNet, std::uint16_t delay, std::uint32_t mode) {
  if (!joinable(first, second)) return 0;
  Owned<nn_cnnC, Nnet_destroyConstants> net(joinNetworks(firstNet, secondNet, mode));
  if (!net) return 0;
  nn_descript3* names = first ? combinedNames_mapPhones(second->names[0], firstNames(first))
                              : Descript3_clone(second->names[0]);
  if (!names) return 0;
  const JoinInputs in{first, second, second->search, prefix1, prefix2, delay};
  return deliver(buildJoinedDecoder(in, names), net.release(), outDecoder, outNet);
}

}  // namespace kvr
