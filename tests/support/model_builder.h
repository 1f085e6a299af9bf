// Small acoustic-model container files for tests, made through the engine's
// own record types and written with kvrObjWrite.
//
// The parts:
//   makeTestNet(40, 8, 12)      nn/cnnC with activation tables sampled on the
//                               runtime's grid and seeded random weights
//   makeTestConstants()         mfccdd/iconstant5 from Mfcc_buildConstants
//                               (16 kHz, 10 ms shift, 25 ms window, 13 cepstra)
//   floatBytes / textBytes ...  bodies of `raw` records (little-endian numbers)
//
// ModelFile collects records in file order (taking ownership) and writes them:
//
//   ModelFile m = standardModel();          // net, names, constants, model values
//   m.keyedFloat("epqMin", {-3.0f});
//   m.write(dir.file("model.bin"));         // or m.bytes(), or m.list()
//
// It checks nothing: a broken variant is a sound model with a part swapped,
// removed or changed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/container.h"
#include "core/records.h"
#include "kvr.h"

namespace kvrtest {

using ByteVec = std::vector<std::uint8_t>;

// A network of the given sizes (nIn counts the bias input). Tables of 64
// entries: sigmoid i = round(4096 sigma((i - 32) 565 / 4096)), log-sigmoid
// i = round(1024 ln sigma((i - 32) 356 / 4096)); weights uniform in -20..20 and
// scales in 200..2000 from the seed. Free with kvr::Nnet_destroyConstants.
kvr::nn_cnnC* makeTestNet(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut, std::uint32_t seed = 1);
// The same sizes with both activation tables empty (tableLength 0): the
// placeholder of an adaptation phrase without a speaker network.
kvr::nn_cnnC* makeEmptyTableNet(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut);

// Front-end constants (25 ms window, 24 filters, delta window 5). Free with
// kvr::Mfcc_destroyConstants.
kvr::mfccdd_iconstant5* makeTestConstants(std::uint32_t sampleRate = 16000, float frameShiftMs = 10.0f,
                                          std::uint32_t numCep = 13);

// A speaker object Speaker_validate accepts: 39-value frames, a ring of two
// frames, `subjects` subjects with IDs subjectId, subjectId + 2, ...; no
// anti-speaker data. Free with kvr::Speaker_destroy.
kvr::speaker_speaker6* makeTestSpeaker(std::uint16_t subjectId = 7, std::uint16_t subjects = 1);
// Anti-speaker data antiData_validate accepts: two vectors of 39 values, one
// entry over both. Free with kvr::antiData_destroy.
kvr::speaker_speakerAntiData2* makeTestAntiData();

// Bodies of `raw` records.
ByteVec floatBytes(const std::vector<float>& values);  // little-endian single precision
ByteVec u16Bytes(std::uint16_t value);                  // little-endian
ByteVec textBytes(const std::string& text, bool terminate = true);

// The model values of the first `raw` record: word penalty, early-leave
// factor, default spot parameter, then the garbage, any and nota penalties.
struct ModelValues {
  float wordPenalty = -2.5f;
  float earlyLeave = 0.75f;
  float spotParam = 1.5f;
  float garbage = -40.7f;
  float any = -60.2f;
  float nota = 33.9f;
};
ByteVec modelValueBytes(const ModelValues& v = {});

class ModelFile {
 public:
  ModelFile() = default;
  ~ModelFile();
  ModelFile(ModelFile&& other) noexcept : records_(std::move(other.records_)) {}
  ModelFile& operator=(ModelFile&& other) noexcept;
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  // Each appends a record, taking ownership of it.
  ModelFile& add(const char* typeName, void* record);
  ModelFile& net(kvr::nn_cnnC* net) { return add("nn/cnnC", net); }
  ModelFile& names(kvr::nn_descript3* names) { return add("nn/descript3", names); }
  ModelFile& names2(kvr::nn_descript2* names) { return add("nn/descript2", names); }
  ModelFile& constants(kvr::mfccdd_iconstant5* c) { return add("mfccdd/iconstant5", c); }
  ModelFile& speaker(kvr::speaker_speaker6* s) { return add("speaker/speaker6", s); }
  ModelFile& antiData(kvr::speaker_speakerAntiData2* a) { return add("speaker/speakerAntiData2", a); }
  ModelFile& raw(const ByteVec& body);
  ModelFile& keyedFloat(const std::string& key, const std::vector<float>& values, std::int32_t one = 1);
  ModelFile& keyedS32(const std::string& key, const std::vector<std::int32_t>& values, std::int32_t one = 1);

  std::size_t size() const { return records_.size(); }
  const char* typeName(std::size_t i) const;
  // The i-th record, to change in place.
  void* record(std::size_t i) { return records_.at(i).second; }
  template <class S>
  S* recordAs(std::size_t i) {
    return static_cast<S*>(record(i));
  }
  // Index of the n-th record (from 0) of that type; size() when absent.
  std::size_t find(const char* typeName, std::size_t n = 0) const;
  // Removes and frees the i-th record.
  void remove(std::size_t i);

  // A new object list of deep copies, as objReadFunc returns it (NULL for no
  // records); the caller owns it.
  ObjListNode* list() const;
  // Writes the file through kvrObjWrite; false when that fails.
  bool write(const std::string& path) const;
  // The bytes write() puts in a file.
  ByteVec bytes() const;

 private:
  std::vector<std::pair<const kvr::TypeEntry*, void*>> records_;
};

// A plain model: a 40 x 8 x 12 network over the sample names object's 12 base
// models, the sample names object (kvrtest::makeSampleNames, default phone
// ".pau"), the constants of makeTestConstants() and a first `raw` record of the
// six model values.
ModelFile standardModel(const ModelValues& values = {});

// A run-time adaptation model of P phrases: per phrase a network (40 x 8 x
// the sample names' base models, seed 10 + i) and the sample names object,
// then (optionally) P speaker networks (40 x 6 x 2, seed 20 + i), P speaker
// objects (subject IDs 0 .. P-1) with one anti-speaker record, the constants
// and the six `raw` records (model values with the phrase count, word count
// 0, two empty lists, target and recording counts, tags).
struct RtaOptions {
  std::uint16_t phrases = 1;
  bool speakerNets = true;
  bool speakers = true;
  std::vector<float> targets = {5};
  std::vector<float> recordings = {2};
  std::string tags = "hello\n";
};
ModelFile rtaModel(const RtaOptions& options);

// A model whose names object is an nn/descript2 of two phones (".pau" and
// "a", each its own base model) under a 40 x 8 x 2 network, with the
// standard constants and no `raw` record.
ModelFile descript2Model();

// A read function over bytes in memory, for kvrRecogCreateFromFunc and
// objReadFunc: whole elements only, status 1 at the end of the data.
struct MemoryStream {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};
std::size_t memoryRead(void* buffer, std::size_t elemSize, std::size_t count, void* stream, int* status);

}  // namespace kvrtest
