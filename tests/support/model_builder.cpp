/*
 * Builds model records with engine allocators, collects them in a ModelFile and writes them as a
 * container. The record makers share one pattern: set the counts, let Obj_alloc create the arrays,
 * then fill them. ModelFile keeps each record with its type entry, which later drives destroying
 * and cloning. Writing works on deep copies, so a model can be changed and written again. The
 * model functions at the end assemble whole record sequences from these parts.
 */
#include "support/model_builder.h"

#include <cmath>
#include <cstring>
#include <random>

#include "acoustic/mfcc.h"
#include "core/bytes.h"
#include "core/heap.h"
#include "core/objects.h"
#include "core/registry.h"
#include "support/names_builder.h"
#include "support/temp_dir.h"

namespace kvrtest {
namespace {

constexpr std::uint16_t kTableLength = 64;

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The counts must be set before Obj_alloc, which sizes the arrays from them. A 40 x 8 x 12 net has
// 8 x 40 + 12 x 8 = 416 weights and 20 scales, one per hidden and output unit. Widening to 32 bits
// first keeps the products from overflowing int.
kvr::nn_cnnC* allocNet(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut, std::uint16_t tableLength) {
  auto* net = kvr::DBNew<kvr::nn_cnnC>();
  net->dims[0] = nIn;
  net->dims[1] = nHid;
  net->dims[2] = nOut;
  net->tableLength = tableLength;
  net->numScales = static_cast<std::uint16_t>(nHid + nOut);
  net->numWeightBytes = std::uint32_t{nHid} * nIn + std::uint32_t{nOut} * nHid;
  // Every pointer field allocated to its count, zeroed.
  return static_cast<kvr::nn_cnnC*>(kvr::Obj_alloc(nullptr, &kvr::typeEntryOf<kvr::nn_cnnC>(), net, 1));
}

// Allocates a keyed record and copies only the key; the caller fills in the values. keyLength
// counts the terminating NUL, so "abc" is stored with length 4.
template <class S>
S* keyed(const std::string& key, std::uint32_t valueCount, std::int32_t one) {
  auto* k = kvr::DBNew<S>();
  k->keyLength = static_cast<std::uint32_t>(key.size() + 1);
  k->valueCount = valueCount;
  k->one = one;
  kvr::Obj_alloc(nullptr, &kvr::typeEntryOf<S>(), k, 1);
  std::memcpy(k->key, key.c_str(), key.size() + 1);
  return k;
}

}  // namespace

kvr::nn_cnnC* makeTestNet(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut, std::uint32_t seed) {
  kvr::nn_cnnC* net = allocNet(nIn, nHid, nOut, kTableLength);
  // Entry 32 is the zero point of both tables: sigmoid 2048 and log-sigmoid -710.
  for (int i = 0; i < kTableLength; ++i) {
    net->sigmoidTable[i] = static_cast<std::int16_t>(std::lround(4096.0 * sigmoid((i - 32) * 565.0 / 4096.0)));
    net->logSigmoidTable[i] =
        static_cast<std::int16_t>(std::lround(1024.0 * std::log(sigmoid((i - 32) * 356.0 / 4096.0))));
  }
  // Weights and scales draw from one generator in this order, so swapping or adding draws changes
  // all later values for a seed. The sequence from std::uniform_int_distribution may also differ
  // between standard libraries.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> weight(-20, 20);
  std::uniform_int_distribution<int> scale(200, 2000);
  for (std::uint32_t i = 0; i < net->numWeightBytes; ++i) net->weights[i] = static_cast<std::int8_t>(weight(rng));
  for (std::uint32_t i = 0; i < net->numScales; ++i) net->scales[i] = static_cast<std::int16_t>(scale(rng));
  return net;
}

kvr::nn_cnnC* makeEmptyTableNet(std::uint16_t nIn, std::uint16_t nHid, std::uint16_t nOut) {
  return allocNet(nIn, nHid, nOut, 0);
}

kvr::mfccdd_iconstant5* makeTestConstants(std::uint32_t sampleRate, float frameShiftMs, std::uint32_t numCep) {
  const kvr::MfccParams p{frameShiftMs, 25.0f, sampleRate, 24, numCep, 5};
  return kvr::Mfcc_buildConstants(&p);
}

kvr::speaker_speaker6* makeTestSpeaker(std::uint16_t subjectId, std::uint16_t subjects) {
  auto* s = kvr::DBNew<kvr::speaker_speaker6>();
  s->featDim = 39;
  s->featBufLen = 2;
  // Must equal the product of the two shape entries, here 78. All counts are set before Obj_alloc
  // because the subject and frame arrays depend on them.
  s->featBufValues = 2 * 39;
  s->featBufShape[0] = 2;
  s->featBufShape[1] = 39;
  s->featHeadIdx = 65535;
  s->numSubjects = subjects;
  s->maxRecordings = 4;
  kvr::Obj_alloc(nullptr, &kvr::typeEntryOf<kvr::speaker_speaker6>(), s, 1);
  for (std::uint16_t i = 0; i < subjects; ++i) s->subjects[i].subjectId = static_cast<std::uint16_t>(subjectId + 2 * i);
  for (std::uint32_t i = 0; i < s->featBufValues; ++i) s->featBuf[i] = static_cast<std::int16_t>(i);
  return s;
}

kvr::speaker_speakerAntiData2* makeTestAntiData() {
  auto* a = kvr::DBNew<kvr::speaker_speakerAntiData2>();
  a->numVecs = 2;
  a->numEntries = 1;
  kvr::Obj_alloc(nullptr, &kvr::typeEntryOf<kvr::speaker_speakerAntiData2>(), a, 1);
  // Two levels of allocation: the call above creates the vector array, and each vector then needs
  // its own numValues before its values can be allocated.
  for (std::uint32_t v = 0; v < a->numVecs; ++v) {
    a->vecs[v].numValues = 39;
    kvr::Obj_alloc(nullptr, &kvr::typeEntryOf<kvr::speaker_speakerAntiVec1>(), &a->vecs[v], 1);
  }
  // The last index is inclusive, so 0 to 1 covers both vectors.
  a->entryFirstVec[0] = 0;
  a->entryLastVec[0] = 1;
  return a;
}

ByteVec floatBytes(const std::vector<float>& values) {
  ByteVec out(values.size() * 4);
  for (std::size_t i = 0; i < values.size(); ++i) kvr::putLEf32(out.data() + 4 * i, values[i]);
  return out;
}

ByteVec u16Bytes(std::uint16_t value) {
  ByteVec out(2);
  kvr::putLE16(out.data(), value);
  return out;
}

ByteVec textBytes(const std::string& text, bool terminate) {
  ByteVec out(text.begin(), text.end());
  if (terminate) out.push_back(0);
  return out;
}

ByteVec modelValueBytes(const ModelValues& v) {
  return floatBytes({v.wordPenalty, v.earlyLeave, v.spotParam, v.garbage, v.any, v.nota});
}

ModelFile::~ModelFile() {
  // The type entry stored with each record tells Obj_destroy how to free it. A moved-from
  // ModelFile has an empty vector after move construction, so nothing is freed twice.
  for (auto& [type, record] : records_) kvr::Obj_destroy(nullptr, type, record);
}

ModelFile& ModelFile::operator=(ModelFile&& other) noexcept {
  // Without the self check, assigning an object to itself would destroy the records it is meant to
  // keep.
  if (this != &other) {
    for (auto& [type, record] : records_) kvr::Obj_destroy(nullptr, type, record);
    records_ = std::move(other.records_);
  }
  return *this;
}

// The record arrives as void*, and nothing checks it against the name. A wrong name would make
// later cloning and destroying treat the memory as another type.
ModelFile& ModelFile::add(const char* typeName, void* record) {
  records_.emplace_back(&kvr::Obj_typeOf(typeName), record);
  return *this;
}

ModelFile& ModelFile::raw(const ByteVec& body) {
  auto* r = kvr::DBNew<kvr::raw>();
  r->length = static_cast<std::uint32_t>(body.size());
  kvr::Obj_alloc(nullptr, &kvr::typeEntryOf<kvr::raw>(), r, 1);
  // The data pointer of an empty vector may be null, which memcpy does not permit even for zero
  // bytes.
  if (!body.empty()) std::memcpy(r->data, body.data(), body.size());
  return add("raw", r);
}

ModelFile& ModelFile::keyedFloat(const std::string& key, const std::vector<float>& values, std::int32_t one) {
  auto* k = keyed<kvr::keyed_float>(key, static_cast<std::uint32_t>(values.size()), one);
  for (std::size_t i = 0; i < values.size(); ++i) k->values[i] = values[i];
  return add("keyed/float", k);
}

ModelFile& ModelFile::keyedS32(const std::string& key, const std::vector<std::int32_t>& values, std::int32_t one) {
  auto* k = keyed<kvr::keyed_s32>(key, static_cast<std::uint32_t>(values.size()), one);
  for (std::size_t i = 0; i < values.size(); ++i) k->values[i] = values[i];
  return add("keyed/s32", k);
}

const char* ModelFile::typeName(std::size_t i) const { return records_.at(i).first->name; }

std::size_t ModelFile::find(const char* typeName, std::size_t n) const {
  // n is decremented only when the name matches, because && stops early. With n = 1 the first
  // match lowers it to 0 and the second match is returned.
  for (std::size_t i = 0; i < records_.size(); ++i)
    if (std::strcmp(records_[i].first->name, typeName) == 0 && n-- == 0) return i;
  return records_.size();
}

// Later records move down by one, so indexes obtained from find() before the call may be stale.
void ModelFile::remove(std::size_t i) {
  kvr::Obj_destroy(nullptr, records_.at(i).first, records_[i].second);
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(i));
}

// tail points at the link to fill next, which keeps file order without a special case for the
// first node. The last next is not written here and relies on DBNew leaving it null.
ObjListNode* ModelFile::list() const {
  ObjListNode* head = nullptr;
  ObjListNode** tail = &head;
  for (const auto& [type, record] : records_) {
    auto* node = kvr::DBNew<ObjListNode>();
    node->handle = kvr::DBNew<ObjHandle>();
    node->handle->type = type;
    node->handle->record = kvr::Obj_clone(nullptr, type, record);
    *tail = node;
    tail = &node->next;
  }
  return head;
}

// The cloned list is destroyed before the session it is used with, on success and on failure
// alike. The records held by this object are not touched.
bool ModelFile::write(const std::string& path) const {
  kvrSession_t* session = kvrSessionCreate();
  ObjListNode* l = list();
  const int rc = kvrObjWrite(session, l, path.c_str());
  kvr::objListDestroy(session, l);
  kvrSessionDestroy(session);
  return rc == 0;
}

// Goes through a temporary file, so the bytes are what write() really produces. An empty result
// means that writing failed.
ByteVec ModelFile::bytes() const {
  TempDir dir;
  const std::string path = dir.file("model.bin");
  if (!write(path)) return {};
  const std::vector<unsigned char> b = readFile(path);
  return ByteVec(b.begin(), b.end());
}

ModelFile standardModel(const ModelValues& values) {
  ModelFile m;
  m.net(makeTestNet(40, 8, sample::kBase));
  m.names(makeSampleNames());
  m.constants(makeTestConstants());
  m.raw(modelValueBytes(values));
  return m;
}

// With the default options this gives 12 records: net, names, speaker net, speaker, anti-speaker
// data, constants and six raw records. Leaving out the speaker parts shifts the indexes of what
// follows, so find() is a steadier way to reach a record.
ModelFile rtaModel(const RtaOptions& o) {
  ModelFile m;
  for (std::uint16_t i = 0; i < o.phrases; ++i) {
    m.net(makeTestNet(40, 8, sample::kBase, 10 + i));
    m.names(makeSampleNames());
  }
  if (o.speakerNets)
    for (std::uint16_t i = 0; i < o.phrases; ++i) m.net(makeTestNet(40, 6, 2, 20 + i));
  if (o.speakers) {
    for (std::uint16_t i = 0; i < o.phrases; ++i) m.speaker(makeTestSpeaker(static_cast<std::uint16_t>(i)));
    m.antiData(makeTestAntiData());
  }
  m.constants(makeTestConstants());
  ByteVec values = modelValueBytes();
  const ByteVec count = floatBytes({static_cast<float>(o.phrases)});
  values.insert(values.end(), count.begin(), count.end());
  m.raw(values);
  m.raw(u16Bytes(0));
  m.raw(textBytes(""));
  m.raw(textBytes(""));
  // The count comes first, then all targets, then all recording counts; the defaults give 1, 5, 2.
  // The vector lengths are not checked against o.phrases, so a caller with more phrases supplies
  // matching lists.
  std::vector<float> phraseValues = {static_cast<float>(o.phrases)};
  phraseValues.insert(phraseValues.end(), o.targets.begin(), o.targets.end());
  phraseValues.insert(phraseValues.end(), o.recordings.begin(), o.recordings.end());
  m.raw(floatBytes(phraseValues));
  m.raw(textBytes(o.tags));
  return m;
}

ModelFile descript2Model() {
  NamesBuilder b;
  const std::uint16_t pau = b.base("pau");
  const std::uint16_t a = b.base("a");
  b.standardExtras();
  b.phone(".pau", pau, 30, 500);
  b.phone("a", a, 20, 200);
  ModelFile model;
  // Two outputs, one for each base model added above.
  model.net(makeTestNet(40, 8, 2));
  model.names2(b.buildDescript2());
  model.constants(makeTestConstants());
  return model;
}

std::size_t memoryRead(void* buffer, std::size_t elemSize, std::size_t count, void* stream, int* status) {
  auto* m = static_cast<MemoryStream*>(stream);
  // A zero element size counts as nothing available, which avoids a division by zero. With 10
  // bytes left, elements of 4 and a count of 3, two elements are copied, pos moves by 8 and status
  // is 1. A read that ends exactly at the end still reports 0.
  const std::size_t avail = elemSize ? (m->size - m->pos) / elemSize : 0;
  const std::size_t n = count < avail ? count : avail;
  if (n) std::memcpy(buffer, m->data + m->pos, n * elemSize);
  m->pos += n * elemSize;
  if (status) *status = n < count ? 1 : 0;
  return n;
}

}  // namespace kvrtest
