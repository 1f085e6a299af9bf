// The tone task's acoustic-model file (models/tone/acoustic.raw, written by
// tools/train_tone_model) read back into its parts, with the checks that a
// recogniser and the tone tests rely on.
//
//   kvrtest::tone::ModelFile model;
//   std::string why;
//   ASSERT_TRUE(model.read(kvrtest::tone::committedModelPath(), &why)) << why;
//   classifyFrames(model.net(), frames, true);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/records.h"
#include "kvr.h"

namespace kvrtest::tone {

// models/tone/acoustic.raw of the source tree.
std::string committedModelPath();

// Indices of the first `raw` record's seven single-precision values.
enum ModelValue : std::uint8_t {
  kWordPenalty = 0,
  kEarlyLeaveFactor = 1,
  kOverstayFactor = 2,
  kGarbagePenalty = 3,  // 1/32 natural-log units; the recogniser truncates them to integers
  kAnyPenalty = 4,
  kNotaPenalty = 5,
  kPhraseCount = 6,     // adaptation phrases: 0 for this model
  kModelValueCount = 7
};

class ModelFile {
 public:
  ModelFile();
  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  // Reads the file and checks it: exactly one network, names object and set
  // of front-end constants, each accepted by its validator; a first `raw`
  // record of the seven model values with a positive early-leave factor, a
  // negative garbage penalty and no adaptation phrases; the front end at 16 kHz
  // with a 10 ms shift and 13 cepstra; a network of 40 inputs and one output
  // per base model; base models "a", "b", "c", ".pau", defaultPhone ".pau" and
  // the last phones ".garbage", ".any", ".nota" on the extra models. False
  // with the reason in *why; the parts are then NULL.
  bool read(const std::string& path, std::string* why);

  const kvr::nn_cnnC* net() const { return net_; }
  const kvr::nn_descript3* names() const { return names_; }
  const kvr::mfccdd_iconstant5* constants() const { return constants_; }
  float value(ModelValue v) const { return values_[v]; }
  std::size_t recordCount() const { return records_; }

 private:
  void release();
  bool check(std::string* why);

  kvrSession_t* session_;
  kvrObjList_t* list_ = nullptr;  // owns every record below
  const kvr::nn_cnnC* net_ = nullptr;
  const kvr::nn_descript3* names_ = nullptr;
  const kvr::mfccdd_iconstant5* constants_ = nullptr;
  const kvr::raw* first_ = nullptr;
  float values_[kModelValueCount] = {};
  std::size_t records_ = 0;
};

}  // namespace kvrtest::tone
