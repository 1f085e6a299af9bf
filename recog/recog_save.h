// Turning a recogniser back into the object list of a model file, and the
// copies built on it: clones, one-phrase adaptation copies of plain
// recognisers, and the settings a copy takes over from its source.
//
// Model-file order written by recogToObjects (every record a copy):
//   `raw` of 7 little-endian floats: word penalty, early-leave factor, default
//     overstay factor, garbage, any and nota base penalties, phrase count P;
//   P > 0: `raw` of 4 zero bytes (no pre-defined words), two empty `raw`
//     records, `raw` of 2P + 1 floats (P, target counts, recording counts),
//     `raw` tag text (each tag and a line feed, then a NUL) when tagged,
//     `speaker/speakerAntiData2` and every `speaker/speaker6` (each without
//     its anti-speaker reference) when the first speaker object has the shared
//     anti-speaker data, every phrase's `nn/descript3`, `mfccdd/iconstant5`,
//     every phrase's `nn/cnnC`, then with speaker networks one `nn/cnnC` per
//     phrase (an all-zero record for a missing one, read back as none);
//   P = 0: the names object of the search's phrase-spotting decoder (when a
//     search with one is given), `mfccdd/iconstant5`, the given network;
//   then the twelve keyed score-adjustment settings.
// The duration model and the pre-defined lists are not written. A recogniser
// created from such a list writes the same list again, byte for byte.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "kvr.h"

struct ObjListNode;
struct RecogObject;
struct SearchObject;

namespace kvr {

// The number of adaptation phrases (0 for NULL).
std::uint16_t recogPhraseCount(const RecogObject* recog);
// Whether an adaptation recogniser carries tags: at least one phrase has one.
bool recogHasTags(const RecogObject* recog);

// The recogniser as a model file's object list (see above); net and search
// may be NULL. NULL with the reason in the session on failure, nothing left
// allocated. Free the list with objListDestroy.
ObjListNode* recogToObjects(kvrSession_t* session, const RecogObject* recog, const nn_cnnC* net,
                            const SearchObject* search);

// Copies to `dest` what a model file does not carry: lead-in, buffer size and
// frame buffers, a new detector when dest has one, the phrases' spotting and
// adaptation flags, spot parameter, delay and the score-adjustment settings;
// resets dest's SNR tracker. 1, or 0 when the new detector cannot be made.
int copyRecogState(RecogObject* dest, const RecogObject* source);

// A one-phrase adaptation copy of a plain recogniser (target count 3, no
// recordings, no tag). 1 with *out NULL for a NULL or adaptation source; 0
// with "kvrRecogAdd failed: unable to upgrade source" on failure.
int recogUpgradeToRta(kvrSession_t* session, RecogObject** out, const RecogObject* source);

// A copy of a recogniser through its object list (no buffer, no detector,
// no bound search), with its state copied. NULL with the reason on failure:
// `duplicateFailure` when the list cannot be made.
RecogObject* recogDuplicate(kvrSession_t* session, const RecogObject* source, const char* duplicateFailure);

}  // namespace kvr
