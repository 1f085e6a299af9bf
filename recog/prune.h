// Cutting acoustic models down to what given searches use. pruneNamesObjects
// marks, per names object, the models and phones that the searches need and
// builds a pruned copy of each (Descript3_pruneMarked); retargetCompiledSearch
// then renumbers a single-network search's models into the pruned object, and
// pruneCnnCategories (acoustic/nnet_convert.h) cuts the network to match.
// After the three, the search scores with the pruned network exactly as the
// original search with the original network.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/csearch.h"

namespace kvr {

// A new array (free each entry with Descript3_destroy, then the array with
// DBFree) of one pruned names object per input, NULL for one whose pruning
// failed (its reason on standard error). Compiled searches may span several
// networks, one names object each; every other kind of search refers to the
// first names object. Any list may be NULL with a count of 0.
//
// NULL for the whole call, after "damaged names structure (already pruned?)\n"
// in the Android log (error level), when a compiled search is invalid or names
// a network or a model outside the names objects; also (silently) when there
// are no names objects.
//
// What is marked: every model of a compiled search's acoustic-model entries;
// the phone that borders a state of another network, in each of the two
// networks' names objects (ContextPair_mark); the model runs of
// usearch/searchcfC2 searches (start field24, length field21, into modelList);
// the models of lexical searches' usearch/amodelLS entries; then every tied
// model whose source is marked; then the models of usearch/searchC
// acoustic-model entries and of usearch/csearchC code streams (offset table
// field8, three bytes per entry, into the code stream field9). Model indices
// of the older kinds that fall outside the first names object are ignored.
nn_descript3** pruneNamesObjects(const nn_descript3* const* names, std::uint16_t namesCount,
                                 const usearch_searchC* const* searchC, std::uint32_t searchCCount,
                                 const usearch_csearchC* const* csearchC, std::uint32_t csearchCCount,
                                 const searchfC* const* compiled, std::uint32_t compiledCount,
                                 const usearch_searchcfC2* const* searchcf, std::uint32_t searchcfCount,
                                 const usearch_lsearchC16_2* const* lexical, std::uint32_t lexicalCount);

// Context across networks: when states a and b of `search` belong to
// different networks na and nb, the phone containing b's model (by name, in
// na's names object; its defaultPhone when absent) is flagged in
// phoneFlags[na], and the phone containing a's model in phoneFlags[nb] the
// same way. Nothing when na equals nb, when either model lies in no phone, or
// when a state or network is out of range. phoneFlags[n] has one entry per
// phone of names[n].
void ContextPair_mark(const searchfC* search, std::uint32_t a, std::uint16_t na, std::uint32_t b, std::uint16_t nb,
                      std::uint8_t* const* phoneFlags, const nn_descript3* const* names);

// Retargets a single-network search from `names` to its pruned copy: every
// acoustic-model entry whose model name (in names) is the name of a model of
// pruned takes the first such model, modelCount becomes pruned's nBase +
// nExtra, and the first names signature becomes pruned's. Returns 1;
// 0, with the search unchanged, for NULL arguments, a search over more than
// one network, or a result that would not validate.
int retargetCompiledSearch(searchfC* search, const nn_descript3* names, const nn_descript3* pruned);

}  // namespace kvr
