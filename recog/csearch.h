// The compiled search (`searchfC`, stored as `usearch/searchfC14`): the
// read-only network both decoders run. States each bind one `usearch/amodel`
// entry (durations in frames, a model over all networks, a score), link to
// other states and to names, and are numbered so that a decoder updating them
// in increasing index order, in place, reads every non-recurrent state's
// predecessors before they change.
//
// Index spaces:
//   states   0 .. stateCount-1; the recurrent ones are 0 .. recurrentCount-1
//   names    words 0 .. wordCount-1, then markup names up to nameCount-1
//   links    a value below stateCount is a state, stateCount + k is name k
//   models   0 .. modelCount-1; the last three are garbage, any and nota
// A state's list in `links` starts at bits 0..28 of its stateLinks entry and
// holds its listed predecessors, then its listed successors. A count of 65535
// means one implicit neighbour, not listed: the successor index-1 or the
// predecessor index+1. entryStates are in strictly decreasing order.
//
// Operations other than validateCompiledSearch expect a search that passed it
// (or one they made); every producer of searches runs it before a decoder
// sees the result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"

namespace kvr {

using searchfC = usearch_searchfC14;

inline constexpr std::uint32_t kNoNamesCheck = 0xDEADBEEFu;    // a namesCrcs slot that is not checked
inline constexpr std::uint16_t kImplicitNeighbour = 65535;      // stateSuccCount / statePredCount
inline constexpr std::uint32_t kLinkOffsetMask = 0x1FFFFFFFu;   // stateLinks bits 0..28
inline constexpr std::uint32_t kLinkWordSuccessor = 1u << 29;   // leads to a word with a name
inline constexpr std::uint32_t kLinkOutsidePhones = 1u << 30;   // model outside the marked phone set
inline constexpr std::uint32_t kLinkParity = 1u << 31;          // parity of the builder's walk
inline constexpr std::int16_t kNoStateFloor = -30000;
inline constexpr std::uint16_t kSearchFlagsFuture = 32;         // flags at or above: a later version
inline constexpr std::int32_t kConcatRefused = 32;              // ErrorStatus code of concatSearch

// Appends prefix (or nothing) and name as one new name at the end of the pool;
// wordCount is unchanged. Returns the bounded copy's result (0 on success); a
// NULL search or name, or a name that the 16-bit count or the 32-bit pool size
// cannot hold, is refused with a non-zero code and changes nothing.
int addCompiledSearchWordName(searchfC* search, const char* name, const char* prefix);

// A deep copy; an array whose count is 0 stays NULL. NULL for NULL.
searchfC* cloneCompiledSearch(const searchfC* search);

// A new search holding both: the first's states keep their indices, the
// second's follow; words are the first's (with prefix1) then the second's
// (with prefix2), then the markup names; the garbage, any and nota models of
// both become the combined search's last three. One input NULL: a clone of the
// other, prefixes not applied. NULL with status code 32 and a reason when the
// flags (bits 0, 3, 4), net counts, recurrence, frame periods or language
// models do not allow it, when an input is invalid, when only one input is a
// phrase-spotting search (entryScores), or when the sums pass what the 16-bit
// counts, the state index space or the 29-bit link offsets can hold.
searchfC* concatSearch(const searchfC* first, const searchfC* second, const char* prefix1, const char* prefix2,
                       ErrorStatus* status);

// Recomputes every names signature slot that is not kNoNamesCheck and whose
// names object is given. 0 when names is NULL or count differs from netCount,
// else 1.
int refreshSearchNamesCrc(searchfC* search, const nn_descript3* const* names, std::uint16_t count);

// Frees every array and the record. NULL does nothing.
void destroyCompiledSearch(searchfC* search);

// The network of a global model index: 0 with fewer than two networks or
// below netModelOffsets[1], else the largest k with netModelOffsets[k] <= model.
std::uint16_t findModelForUnit(const std::uint16_t* netModelOffsets, std::uint16_t netCount, std::uint16_t model);

// Stored layouts. Each returns a new record and leaves its source unchanged;
// older-layout results are freed with Obj_delete.
searchfC* convertSearchfC12ToC14(const usearch_searchfC12* old);  // no aux; identity nota map of wordCount
searchfC* convertSearchfC13ToC14(const usearch_searchfC13* old);  // plain deep copy
searchfC* convertSearchfC13(const usearch_searchfC13* old);       // the loaders' entry: the same copy
searchfC* copySearchfC14(const usearch_searchfC13* old);          // the same copy
searchfC* convertSearchfC13IfAllowed(const usearch_searchfC13* old);  // NULL when flags bit 3 is set
usearch_searchfC11* convertSearchfC10ToC11(const usearch_searchfC10* old);  // drops the legacy fields; flags 0
usearch_searchfC12* convertSearchfC11ToC12(const usearch_searchfC11* old);  // no exit weights
usearch_searchfC12* convertSearchfC14ToC12(const searchfC* search);  // NULL unless the nota map is the identity

// Any stored layout (registry name "usearch/searchfC10" .. "usearch/searchfC14")
// as a new current-layout search: older ones converted step by step, the
// current one copied. NULL for an unknown name or NULL record. Not validated.
searchfC* convertStoredSearch(const char* typeName, const void* record);

// Checks a compiled search before any decoder sees it: arrays present for
// their counts; at least 3 models, every amodel model below modelCount;
// network offsets non-decreasing and at most modelCount-3; recurrentCount at
// most stateCount; wordCount at most nameCount; each state's amodel entry in
// range, its list inside `links`, an implicit neighbour only where one exists;
// every link below stateCount + nameCount and every listed predecessor a
// state; entry states in range and strictly decreasing, exit states in range;
// entryScores, exitWeights, stateFloors and notaMap absent or as long as
// entries, exits, states and words, nota-map entries words; every name offset
// inside the pool and terminated there, and the names together no longer than
// the pool (no name shares another's bytes). (flags are the loader's: a value of
// kSearchFlagsFuture or more is refused with its own message.)
// Returns true, or false with a short reason in `reason` (may be NULL).
bool validateCompiledSearch(const searchfC* search, char* reason, std::size_t reasonSize);

}  // namespace kvr
