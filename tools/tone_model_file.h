// Writing an acoustic-model file for a plain (non-adapting) recogniser, in the
// layout a recogniser saves itself in: a `raw` record of the seven model values,
// the names object, the front-end constants, the network, then the keyed
// score-adjustment settings.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "kvr.h"
#include "support/tone_model.h"

namespace tonetrain {

// Score-adjustment settings of the file, each written as a keyed record with
// one value; the defaults are the recogniser's own.
struct AdjustSettings {
  float epqMin = -5.0f;
  std::int32_t epqEnabled = 0;
  std::int32_t svAdjustMethod = 1;
  float svAdjust[4] = {-4096.0f, 0.0f, 4096.0f, 0.0f};
  std::int32_t paramAAdjustMethod = 1;
  float paramAAdjust[4] = {-4096.0f, -4096.0f, 0.0f, 0.0f};
};

struct ModelFileParts {
  const kvr::nn_descript3* names;
  const kvr::mfccdd_iconstant5* constants;
  const kvr::nn_cnnC* net;
  // The first `raw` record, indexed by kvrtest::tone::ModelValue: word penalty
  // of general searches, early-leave factor, default overstay factor, the
  // garbage, any and nota base penalties (log units x 32), the number of
  // adaptation phrases (0).
  float values[kvrtest::tone::kModelValueCount];
  AdjustSettings adjust;
};

// Writes the file (created or truncated). 0, or -1 with the reason in the session.
int writeToneModel(kvrSession_t* session, const char* path, const ModelFileParts& parts);

}  // namespace tonetrain
