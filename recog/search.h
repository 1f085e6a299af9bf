// Search objects (`SearchObject`): the caller's handle of what a recogniser
// listens for. A search holds the one decoder that runs it (phrase spotting
// or general), the garbage, any and nota penalties the pipeline writes into
// the last three model scores before each decoder step, and, for searches
// adapted at run time, one tagged compiled search per adaptation phrase.
//
// Search file: a container file holding one or more compiled searches
// (`usearch/searchfC14`, or the older `usearch/searchfC13` / `usearch/searchfC12`,
// converted on load), then optionally a `raw` record of two little-endian
// floats (spot parameter, then phrase-spotting delay in ms; 4 bytes: the spot
// parameter alone), then optionally a `raw` record of tags, each followed by a
// line feed, then one NUL counted in the record's length.
//
// A search is created for one recogniser and checked against its acoustic
// model (frame period, names signature, adaptation phrases). The recogniser
// borrows the search's decoder when bound (kvrRecogInit) and never frees it.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "kvr.h"

struct ObjListNode;
struct RecogObject;

namespace kvr {
struct FastSearch;
struct GeneralSearch;
using searchfC = usearch_searchfC14;
}  // namespace kvr

// Allocated zeroed.
struct SearchObject {
  // Log values (1/32 natural-log units) copied from the recogniser's model
  // information at creation; search configuration keys 2, 3 and 4 change them.
  std::int16_t garbagePenalty;
  std::int16_t anyPenalty;
  std::int16_t notaPenalty;
  // At most one of the two decoders is set. Each runs a compiled search that
  // belongs to this object unless `shared` is 1.
  kvr::GeneralSearch* general;
  kvr::FastSearch* fast;
  // 1: the decoders' compiled searches are compiled-in tables, never freed.
  std::uint32_t shared;
  // Run-time adaptation: sub-search i belongs to adaptation phrase i of the
  // recogniser and tags[i] names it. A search with sub-searches never has a
  // general decoder.
  std::uint16_t numSubSearches;
  kvr::searchfC** subSearches;  // owned: numSubSearches compiled searches
  char** tags;                  // owned: numSubSearches + 1 texts, the last NULL; any may be NULL; or absent
  // Borrowed: the recogniser bound to this search (kvrRecogInit), or NULL.
  // The utterance lives in the decoders, so a search serves one recogniser at
  // a time; each side clears this link when it is destroyed or unbound.
  RecogObject* boundRecog;
};

// Compiled-in searches for kvrSearchCreateFromStatic: `count` compiled
// searches, borrowed (they must outlive every search made over them).
struct SearchStaticTable {
  std::uint16_t count;
  const kvr::searchfC* const* searches;
};

namespace kvr {

inline constexpr std::uint16_t kMaxNbest = 5;          // MAXBEST
inline constexpr float kDefaultSpotParam = 0.05f;      // overstay factor of spotting searches without one

// The search as an object list in search-file order: one `usearch/searchfC14`
// per sub-search (without sub-searches: the phrase-spotting decoder's compiled
// search), the `raw` pair (spotParam, delayMs), then, with sub-searches and
// tags, the `raw` tag list. Records are copies. NULL with a reason in the
// session when the search has neither sub-searches nor a phrase-spotting
// decoder, or when an object cannot be made. Free with objListDestroy.
ObjListNode* searchToObjects(kvrSession_t* session, const SearchObject* search, float spotParam, float delayMs);

// Appends a `raw` tag list behind the tail: each present tag of the n
// followed by a line feed, then one NUL. The new tail, or NULL when the text
// would pass 32-bit length or the record cannot be made.
ObjListNode* appendTagList(kvrSession_t* session, ObjListNode* tail, const char* const* tags, std::uint32_t n);

// The compiled search a search's decoder runs: the general decoder's, else the
// phrase-spotting decoder's; NULL with neither (or a NULL search).
const searchfC* searchCompiled(const SearchObject* search);

// The combined phrase-spotting decoder of a run-time-adaptation recogniser:
// mode 1 for the decoder a bound search holds, mode 0 for the recogniser's
// own. NULL without a text when the recogniser has no adaptation phrase or
// none is enabled; otherwise NULL with "kvr<caller> failed: Unable to
// initialize search" when the phrases cannot be combined.
// The last combined network is left in recog->rtaScratchNet.
FastSearch* searchInit(kvrSession_t* session, RecogObject* recog, std::uint8_t mode, const char* caller);
// searchInit, then the combined network goes to the side it scores: mode 1 to
// rtaSearchNet (its runtime made on first use), mode 0 to rtaOwnNet with a
// new runtime; the network and runtime they held are freed, and a side left
// without a decoder is left without a network.
FastSearch* buildAdaptationDecoder(kvrSession_t* session, RecogObject* recog, std::uint8_t mode,
                                   const char* caller);
// Whether any adaptation phrase of the recogniser takes part in spotting.
bool anyPhraseEnabled(const RecogObject* recog);

// The names objects of the recogniser's networks, one per network (each
// sub-recogniser's for a hybrid), in an array of at least `minimum` entries
// (those past the networks NULL), so that a decoder checking every network of
// a search reads only valid slots. Free with DBFree.
nn_descript3** recogNames(const RecogObject* recog, std::uint32_t minimum);
// Whether the search's decoder was made for the recogniser's acoustic model:
// the names signatures its compiled search records fit the recogniser's names
// objects, as they had to when the decoder was made. Searches without a
// decoder, and those of run-time adaptation (whose decoders are rebuilt from
// the recogniser they are bound to), fit every recogniser.
bool searchFitsModel(const SearchObject* search, const RecogObject* recog);
// searchFitsModel; when it fits, the decoder reads the recogniser's names
// objects from now on (those of the recogniser it was made for may be gone).
bool searchAdoptNames(SearchObject* search, const RecogObject* recog);

// Helpers shared by the search and binding code.
char* dupText(const char* text);                          // a heap copy; NULL for NULL
void freeTagArray(char** tags, std::uint64_t entries);    // frees the entries and the array
SearchObject* newSearchLike(const SearchObject* source);  // penalties and shared flag, nothing else
// Frees a combined adaptation decoder with the compiled search it owns.
void destroyCombinedDecoder(FastSearch* decoder);

}  // namespace kvr
