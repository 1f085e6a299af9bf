// The combined phrase-spotting decoder of run-time adaptation.
//
// Joining the enabled phrases' decoders and networks into one needs the
// pruned-search combination of the speaker engine, which this build does not
// have yet. Until it does, every build that has an enabled phrase to join
// fails as a failed combination does, so a run-time-adaptation search loads
// without a decoder and binding it fails; nothing pretends to combine.
#include "core/session.h"
#include "recog/recog.h"
#include "recog/search.h"

namespace kvr {

bool anyPhraseEnabled(const RecogObject* recog) {
  const std::uint16_t phrases = recog && recog->modelInfo ? recog->modelInfo->numPhrases : 0;
  for (std::uint32_t i = 0; i < phrases; ++i)
    if (recog->phraseSpotFlags && recog->phraseSpotFlags[i] != 0) return true;
  return false;
}

FastSearch* searchInit(kvrSession_t* session, RecogObject* recog, std::uint8_t /*mode*/, const char* caller) {
  if (!anyPhraseEnabled(recog)) return nullptr;
  reportFailuref(session, "kvr%s failed: Unable to initialize search", caller ? caller : "");
  return nullptr;
}

}  // namespace kvr
