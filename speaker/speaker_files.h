// The readers behind the speaker-file calls, over an object list already read
// from a container (each consumes the list). Same results and session texts as
// kvrSpeakerReadFromFile, kvrSpeakerReadGenderModel and
// kvrSpeakerReadAntiSpeakerData after their file has been read.
#pragma once

#include <cstdint>

#include "kvr.h"

struct ObjListNode;
struct RecogObject;

namespace kvr {

int Speaker_readSpeakerList(kvrSession_t* session, RecogObject* recog, std::uint16_t subjectId, ObjListNode* list,
                            std::uint16_t flags, std::uint16_t allowExisting);
int Speaker_readGenderList(kvrSession_t* session, RecogObject* recog, ObjListNode* list);
// path only tells a missing name from an unreadable file (list NULL).
int Speaker_readAntiList(kvrSession_t* session, RecogObject* recog, const char* path, ObjListNode* list);

}  // namespace kvr
