// From a grammar's word graph to a ready search object: the back end that the
// grammar-based search-creation calls share.
//
//   word graph --expandWordsToPhones--> phone graph
//     --setAutoPhraseParams--> (per model) phonology list, phone rules
//     --applyAcousticModel--> state graph --assignPhoneDurations-->
//     --buildCompiledSearch--> compiled search --> decoder --> SearchObject
//
// Every intermediate graph belongs to the build and is freed before it
// returns. The only state that outlives a build is the phonology context of a
// pronunciation object (made on first use, bound to the names object of each
// build that uses it, with the modes grammar phonology lists left in it).
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"
#include "grammar/compile.h"
#include "kvr.h"
#include "pronun/phonology.h"
#include "recog/csearch.h"

struct RecogObject;
struct SearchObject;

namespace kvr {

// The acoustic models of a recogniser: its sub-recognisers when it has more
// than one, else the recogniser itself.
std::uint16_t recogModelCount(const RecogObject* recog);
RecogObject* recogModel(RecogObject* recog, std::uint16_t i);

// The pronunciation object that serves acoustic model i: sub-object i of an
// object that holds several, else the object itself for model 0; NULL when
// there is none.
pronuns_t* pronunForModel(pronuns_t* pronun, std::uint16_t i);

// The phonology context of pronun bound to names: made on first use from the
// object's rule set and its dialect's rule group (no name lists) and stored
// in the object; bound with attachNames on every call, because the context
// only borrows a names object and the one of an earlier build may be gone.
// NULL with the status set when it cannot be made (code 30 or 1) or bound
// (code 5, the context then stays stored, unbound).
PhonologyContext* pronun_boundContext(pronuns_t* pronun, const nn_descript3* names, ErrorStatus* status);

// The phone-rule stage of model `model` over a phone graph: the running
// rules of the bound context rewrite the model's phone nodes in place
// (applyPhoneRules; status 33 when no phone is left). A context without a
// rule set leaves the graph as it is; an unbound one fails with code 1.
void searchApplyPhoneRules(usearch_graph5* g, PhonologyContext* context, std::uint16_t model, ErrorStatus* status);

// Phones that markPlosives builds leave unmarked.
extern const char* const kPlosivePhoneList;

// The whole pipeline for one recogniser. errorText (kErrorTextCapacity
// bytes) receives the user text of the status on a failure the status
// reports (a decoder that cannot be made writes nothing). The word graph is
// consumed; the phone graphs (count of them, entries may be NULL) and their
// array are destroyed unless keepPhoneGraphs. nbest 0 is taken as 1;
// spotting 1 builds a phrase-spotting search, 0 a general one. The returned
// object's penalties and flags are zero: they are the caller's to set.
SearchObject* buildSearchFromWordGraph(char* errorText, usearch_graph5* words, usearch_graph5** phoneGraphs,
                                       std::uint32_t count, pronuns_t* pronun, RecogObject* recog, std::uint16_t nbest,
                                       const PhonologyList* phonology, std::uint8_t keepPhoneGraphs,
                                       std::uint8_t spotting, std::uint8_t levelBits, std::uint8_t markPlosives,
                                       std::uint16_t autoParamVariant);

// A general decoder over a compiled search built for recog's model: level
// bits 0, nbest (0 taken as 1), frame-skip 0, active target 1.0, beam 500,
// the model's early-leave factor and default spot parameter. NULL when it
// cannot be made.
SearchObject* searchWithGeneralDecoder(RecogObject* recog, searchfC* compiled, std::uint16_t nbest);

// Destroys phone graphs [0, count) (NULL entries skipped) and the array.
void destroyGraphArray(usearch_graph5** graphs, std::uint32_t count);

}  // namespace kvr
