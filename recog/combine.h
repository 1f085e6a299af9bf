// Joining phrase-spotting decoders: an enrolled trigger search, or the
// run-time-adaptation decoder of a recogniser, holds one phrase per user, each
// scored by its own outputs of one combined network. It grows one phrase at a
// time: the decoder and network of the phrases so far are joined with those
// of the next phrase into a new decoder over the concatenated compiled search
// (concatSearch) and a concatenated network (concatCnnC).
//
// A decoder here contributes its compiled search and the first entry of its
// names array. The joiners never change or free their inputs; the new
// decoder owns its names object and compiled search (free it with
// destroyCombinedDecoder), the caller owns the new network. Failures log one
// line at information level with the tag "ZUZER", write no output and free
// everything the call made.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "recog/fastsearch.h"

namespace kvr {

// The names object of a joined search: units carry names and durations only
// (A's units, then B's units whose names A lacks; a unit both have widens to
// both ranges when A's range is set, takes B's when A's is 0..0), the last
// ".pau" is the always-kept unit, the maps of both sides with a non-zero
// maximum point to the joined units of their units' names (B's maps named like
// a unit are dropped), and a three-model stand-in table ("#"). A NULL A gives
// a copy of B (NULL for NULL); a NULL B joins nothing to A. NULL, logged, when
// a map's unit has no joined unit.
nn_descript3* combinedNames_mapPhones(const nn_descript3* a, const nn_descript3* b);

// Joins first (the decoder so far, or NULL) and second (the next phrase),
// after cutting second's names object, network and compiled search down to
// the units and outputs the phrase uses. prefix1 and prefix2 are put before
// the two sides' word names (NULL: none); delay is the decision delay in
// milliseconds; mode is concatCnnC's (0 and 1 share a hidden layer, 2 stacks
// the networks). On success *outDecoder and *outNet receive the new decoder
// (phone-mark tracking asked for, second's beam, beam target and penalties,
// the beam taking effect at the caller's FastSearch_reset) and network;
// returns 1, else 0.
int combinePrunedSearches(const FastSearch* first, const FastSearch* second, const nn_cnnC* firstNet,
                          const nn_cnnC* secondNet, const char* prefix1, const char* prefix2,
                          FastSearch** outDecoder, nn_cnnC** outNet, std::uint16_t delay, std::uint32_t mode);

// The same join without cutting anything down.
int combineSearches(const FastSearch* first, const FastSearch* second, const nn_cnnC* firstNet,
                    const nn_cnnC* secondNet, const char* prefix1, const char* prefix2, FastSearch** outDecoder,
                    nn_cnnC** outNet, std::uint16_t delay, std::uint32_t mode);

}  // namespace kvr
