// Cutting a names object down to the units that given searches use, and the
// small queries that pruning and the decoders share: the phone that contains
// a model, and the expansion of per-model scores over tied, extra and
// boundary models.
//
// Marking what the searches use needs the searches (recog/prune.h);
// the pruning itself, from the marks, is here.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

inline constexpr std::uint32_t kNoPhone = 0xFFFFFFFFu;

// The first phone, in order, that has `model` as its midModel, in its
// leftModels, in its rightModels or in its table; kNoPhone when none has (or
// for NULL names or kNoModel).
std::uint32_t ContextSet_find(const nn_descript3* names, std::uint16_t model);

// Index of the first phone named `name` (byte for byte), else the names
// object's defaultPhone: how a phone of one names object is found in another.
std::uint16_t Descript3_phoneNamed(const nn_descript3* names, const char* name);

// A new names object that keeps what the marks ask for, renumbered in input
// order with rebuilt name pools: usedModel (nModels flags) and usedPhone
// (nPhones flags) as the searches marked them. The rules:
//   - the first model of defaultPhone, every extra model and the source of
//     every marked tied model are kept as well;
//   - a phone stays when flagged or when one of its models is kept, a map
//     when its phone stays;
//   - context lists are rewritten over the kept phones (one entry more in
//     boundary form, carrying the renumbered boundary model), tables over the
//     kept phones squared; removed models become kNoModel; reserved becomes 0;
//   - every removed phone and then every removed map comes back as a
//     placeholder map (its name, phone 0, durations 0).
// Boundary form: some list is longer than nPhones; there a phone without a
// usedPhone flag that has a full table cannot be pruned. On
// failure NULL after a line on standard error ("maxmodels not implemented
// with triphone names!\n" for that case, "ERROR!\n" for any other: an invalid
// names object, nothing left, or counts that pass 16 bits). The marks are
// changed (what is kept ends up marked).
nn_descript3* Descript3_pruneMarked(const nn_descript3* names, std::uint8_t* usedModel, const std::uint8_t* usedPhone);

// Fills the scores of the models without a network output, in place, and
// returns scores (nModels entries; the first nBase are the network's):
//   1. each tied model (where `needed` is NULL or needed[m] set) takes its
//      source's score;
//   2. the extra models take extraScores in order, or defaultScore without;
//   3. when there are boundary models, they take defaultScore, and then each
//      boundary entry of a left list (where needed) becomes the best of its
//      own score and the scores of that list's context models (kNoModel
//      skipped); then the same for right lists.
// NULL scores or names change nothing.
std::int16_t* expandNamesScores(std::int16_t* scores, const nn_descript3* names, const std::uint8_t* needed,
                                const std::int16_t* extraScores, std::int16_t defaultScore);

}  // namespace kvr
