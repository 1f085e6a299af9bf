// Releasing the speaker engine's records, and the two subject and segment-list
// operations the recogniser needs of it. These records belong to the typed
// object store (speaker/speaker6 with its subjects, segment lists, anti-speaker
// data, gender model and feature database; nn/cnnC networks), so every free
// here is the store's own schema-driven free: what a record's fields point to
// is released with it.
//
// Failures are logged at information level with the tag "ZUZER" in lines
// beginning "Error: ", and return 0.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace kvr {

inline constexpr std::uint16_t kNoSubject = 65535;  // "absent" of Speaker_findSubjectIdx; never a subject ID

// Frees every subject's data (from the last subject to the first), the
// subjects, the feature database, the frame ring, the segment list, the
// anti-speaker data, the gender model and the record. Returns 1; 0 for NULL
// (logged). Callers sharing one anti-speaker record between several speaker
// objects detach it (antiData NULL, numAnti 0) from all but its owner first.
int Speaker_destroy(speaker_speaker6* speaker);

// Frees what subject `subjectId` owns (recordings, networks, feature mask,
// ignored categories) and clears their counts and `adapted`; its slot, ID,
// training parameters, storedValue and useAdapted stay. 0 (logged) for a NULL
// speaker, a speaker without subjects, or an unknown ID.
int freeSubjectMemory(speaker_speaker6* speaker, std::uint16_t subjectId);

// Index of the first subject with that ID, kNoSubject when absent (and, logged,
// for a NULL speaker).
std::uint16_t Speaker_findSubjectIdx(const speaker_speaker6* speaker, std::uint16_t subjectId);

// Frees the segment list of the last spotted phrase and sets numModLists to 0.
// 0 (logged) for NULL.
int Speaker_resetBuffers(speaker_speaker6* speaker);

// Frees a segment list's four arrays and the record; NULL is ignored.
void modlist_destroy(speaker_modlist1* list);
// Frees a network's tables, scales, weights and the record; NULL is ignored.
void cnnC_destroy(nn_cnnC* net);
// Frees a float network's weights and the record; NULL is ignored.
void nnC_destroy(nn_nnC* net);
// Frees anti-speaker data with every vector and array it holds; NULL is ignored.
void antiData_destroy(speaker_speakerAntiData2* anti);
// Frees a feature database (files with their values and rows, index and
// occurrence lists, every array) and the record. 0 (logged) for NULL.
int Speaker_destroyFeatDB(speaker_speakerFeatsDB1* db);
// Frees a gender model with its classes and their matrices; NULL is ignored.
void sfa_destroy(speaker_sfa1* model);

}  // namespace kvr
