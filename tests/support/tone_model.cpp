/*
 * Reads a tone model file and accepts it only if its parts fit the tone task. ModelFile owns a
 * session and the object list read through it; net_, names_, constants_ and first_ merely point at
 * records in that list. read() picks the records out by type name and then leaves the detailed
 * tests to check(). A refused file is released again, so no part of it stays reachable.
 */
#include "support/tone_model.h"

#include <cstring>

#include "acoustic/mfcc.h"
#include "acoustic/names.h"
#include "acoustic/nnet.h"
#include "core/bytes.h"
#include "core/container.h"
#include "core/registry.h"
#include "support/tone_task.h"

namespace kvrtest::tone {

using namespace kvr;

namespace {

// The order matters: check() expects these as the last phones and as the models right after the
// base models.
constexpr const char* kExtraNames[] = {".garbage", ".any", ".nota"};
constexpr std::uint16_t kExtraCount = 3;

const char* phoneName(const nn_descript3* n, std::uint16_t phone) { return n->unitPool + n->phones[phone].nameOffset; }
const char* modelName(const nn_descript3* n, std::uint16_t model) {
  return n->modelPool + n->modelNameOffsets[model];
}

}  // namespace

std::string committedModelPath() { return std::string(KVR_SOURCE_DIR) + "/models/tone/acoustic.raw"; }

ModelFile::ModelFile() : session_(kvrSessionCreate()) {}

ModelFile::~ModelFile() {
  // The list is destroyed through the session, so it has to go first.
  release();
  kvrSessionDestroy(session_);
}

void ModelFile::release() {
  kvrObjListDestroy(session_, list_);
  list_ = nullptr;
  // These point into the list just destroyed and must not outlive it.
  net_ = nullptr;
  names_ = nullptr;
  constants_ = nullptr;
  first_ = nullptr;
  records_ = 0;
}

bool ModelFile::read(const std::string& path, std::string* why) {
  // Lets the same object read another file: the earlier one is dropped even if the new one fails.
  // Unlike in toneModel(), why must not be null here.
  release();
  list_ = kvrObjRead(session_, path.c_str());
  if (!list_) {
    *why = std::string("cannot read the file: ") + kvrGetLastError(session_);
    return false;
  }
  // Counted because a later record of the same type overwrites the pointer; a count of one proves
  // the pointer is the sole candidate.
  std::size_t nets = 0, names = 0, constants = 0;
  for (const ObjListNode* n = list_; n; n = n->next) {
    ++records_;
    const char* type = Obj_typeName(n->handle->type);
    const void* rec = n->handle->record;
    if (std::strcmp(type, "nn/cnnC") == 0) {
      ++nets;
      net_ = static_cast<const nn_cnnC*>(rec);
    } else if (std::strcmp(type, "nn/descript3") == 0) {
      ++names;
      names_ = static_cast<const nn_descript3*>(rec);
    } else if (std::strcmp(type, "mfccdd/iconstant5") == 0) {
      ++constants;
      constants_ = static_cast<const mfccdd_iconstant5*>(rec);
    } else if (std::strcmp(type, "raw") == 0 && !first_) {
      // Later raw records are counted but otherwise ignored.
      first_ = static_cast<const raw*>(rec);
    }
  }
  if (nets != 1 || names != 1 || constants != 1) {
    *why = "expected one network, one names object and one set of front-end constants";
  } else if (check(why)) {
    // The pointers stay set on this path only; both kinds of failure reach the release below.
    return true;
  }
  release();
  return false;
}

bool ModelFile::check(std::string* why) {
  const char* reason = nullptr;
  char text[128] = "";
  // The tests build on each other: the validators run before any field or name is looked up, and
  // the phone count is checked before it is subtracted from below.
  if (Nnet_validate(net_, &reason) != 0) {
    *why = std::string("network refused: ") + reason;
  } else if (!Mfcc_checkConstants(constants_, &reason)) {
    *why = std::string("front-end constants refused: ") + (reason ? reason : "");
  } else if (!Descript3_validate(names_, text, sizeof text)) {
    *why = std::string("names object refused: ") + text;
  } else if (!first_ || first_->length != 4u * kModelValueCount) {
    *why = "the first raw record is not the 28 bytes of the model values";
  } else if (constants_->sampleRate != kSampleRate || constants_->frameShiftMs != 10.0f ||
             constants_->numCep != 13) {
    *why = "the front end is not 16 kHz, 10 ms, 13 cepstra";
  } else if (net_->dims[0] != 3 * constants_->numCep + 1) {
    *why = "the network does not take the 39 features and the bias";
  } else if (names_->nBase != kClassCount || net_->dims[2] != names_->nBase) {
    *why = "the network needs one output per base model, four of them";
  } else if (names_->nExtra != kExtraCount || names_->nTied != 0 ||
             names_->nModels != names_->nBase + kExtraCount || names_->nPhones < kExtraCount) {
    *why = "the models are not the four base and three extra models";
  } else if (std::strcmp(phoneName(names_, names_->defaultPhone), ".pau") != 0) {
    *why = "defaultPhone is not .pau";
  } else {
    for (std::uint16_t m = 0; m < kClassCount; ++m)
      if (std::strcmp(modelName(names_, m), kClassNames[m]) != 0) {
        *why = std::string("base model ") + std::to_string(m) + " is not " + kClassNames[m];
        return false;
      }
    // With 7 phones and 4 base models, k = 1 stands for phone 5 and model 5, and that phone's
    // middle model must be 5.
    for (std::uint16_t k = 0; k < kExtraCount; ++k) {
      const std::uint16_t phone = names_->nPhones - kExtraCount + k, model = names_->nBase + k;
      if (std::strcmp(phoneName(names_, phone), kExtraNames[k]) != 0 || names_->phones[phone].midModel != model ||
          std::strcmp(modelName(names_, model), kExtraNames[k]) != 0) {
        *why = std::string("the names object does not end with the phone ") + kExtraNames[k];
        return false;
      }
    }
    float v[kModelValueCount];
    // Each value is a little-endian 32-bit float; the length test above guarantees that all of
    // them are present.
    for (int i = 0; i < kModelValueCount; ++i) v[i] = getLEf32(first_->data + 4 * i);
    // The comparisons are negated so that a NaN is refused as well.
    if (!(v[kEarlyLeaveFactor] > 0.0f) || !(v[kGarbagePenalty] < 0.0f) || v[kPhraseCount] != 0.0f) {
      *why = "the model values need a positive early-leave factor, a negative garbage penalty and no phrases";
      return false;
    }
    // Stored only after every test has passed.
    std::memcpy(values_, v, sizeof v);
    return true;
  }
  return false;
}

}  // namespace kvrtest::tone
