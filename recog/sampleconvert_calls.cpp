// kvrRecogSampleConvert: converts a caller's audio to the recogniser's rate
// with the converter cached in the recogniser.
#include "acoustic/audio_texts.h"
#include "acoustic/resample.h"
#include "core/session.h"
#include "kvr.h"
#include "recog/recog.h"

using namespace kvr;

extern "C" {

KVR_API int kvrRecogSampleConvert(kvrSession_t* session, kvrRecog_t* recog, uint32_t inputRate,
                                  const int16_t* samples, uint64_t count, int16_t** out, uint64_t* outCount) {
  if (!session || !out || !outCount || inputRate == 0) {
    if (recog) freeRateConverter(&recog->rateConverter);
    return 0;
  }
  if (!samples) {
    reportFailure(session, {kAudioTexts[kTextConvertNoInput]});
    if (recog) freeRateConverter(&recog->rateConverter);
    return 0;
  }
  if (!recog) return 0;
  *out = nullptr;
  *outCount = 0;
  SampleRateConverter*& c = recog->rateConverter;
  if (!c || c->inputRate != inputRate) {
    freeRateConverter(&c);
    // No model rate, or a pair the filter cannot serve: 0 without a message.
    c = createRateConverter(recog->modelInfo ? recog->modelInfo->sampleRate : 0, inputRate);
    if (!c) return 0;
  }
  *out = count == 0 ? rateConverterFlush(c, outCount) : rateConverterProcess(c, samples, count, outCount);
  return 1;
}

}  // extern "C"
