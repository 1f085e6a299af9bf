/*
 * Thin forwarding layer over the decoder. The score buffer and needed flags it hands out are the
 * decoder's own arrays, so a caller fills in the frame's model scores in place before generalStep
 * reads them, and must not free either.
 */
#include "recog/general_bridge.h"

#include "recog/generalsearch.h"

namespace kvr {

const searchfC* generalCompiled(const GeneralSearch* d) { return d->search; }
std::int16_t* generalModelScores(GeneralSearch* d) { return d->modelScores; }
const std::uint8_t* generalNeeded(const GeneralSearch* d) { return d->needed; }
std::uint16_t generalFrame(const GeneralSearch* d) { return d->frame; }
void generalStep(GeneralSearch* d) { GeneralSearch_step(d); }
int generalAnyFinalActive(const GeneralSearch* d) { return GeneralSearch_anyFinalActive(d); }

std::uint32_t generalGetResult(GeneralSearch* d, alignTrace** word, alignTrace** phone, std::int32_t* score,
                               std::int32_t* ratio, std::uint8_t garbageMode) {
  return GeneralSearch_getResult(d, word, phone, nullptr, score, ratio, garbageMode);
}

}  // namespace kvr
