/*
 * Collects models, phones and maps by name and index, then lays them out as the flat,
 * heap-allocated names records of the engine. Models, phones and maps are each numbered in the
 * order they are added, and these numbers are how they refer to each other. build() and
 * buildDescript2() leave the builder unchanged, so one builder can produce several records. Names
 * go into shared character pools and are referred to by offset. Two fixed sample sets and a
 * minimal stub for joined names complete the code.
 */
#include "support/names_builder.h"

#include <cstring>
#include <stdexcept>

#include "core/heap.h"

namespace kvrtest {

using namespace kvr;

namespace {

// Returns null for an empty vector, so a zero count goes with a null pointer. The copy is
// bytewise, so T must be trivially copyable.
template <class T>
T* heapCopy(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  T* p = DBAllocArray<T>(v.size());
  std::memcpy(p, v.data(), v.size() * sizeof(T));
  return p;
}

// Appends a NUL-terminated name to a pool; returns its offset.
std::uint32_t pooled(std::vector<char>& pool, const std::string& name) {
  // The offset is taken before appending. Pooling "pau", "a-l0" and "a-l1" in turn returns 0, 4
  // and 9, since each NUL takes a place.
  const auto off = static_cast<std::uint32_t>(pool.size());
  pool.insert(pool.end(), name.begin(), name.end());
  pool.push_back('\0');
  return off;
}

// Fills the fields that both record layouts share. The unit pool is copied here, so all phone and
// map names must have been pooled before the call.
template <class Names>
void fillCommon(Names* n, const std::vector<char>& unitPool, const std::vector<std::uint32_t>& modelOffsets,
                const std::vector<char>& modelPool, const std::vector<std::uint16_t>& tied) {
  n->unitPoolSize = static_cast<std::uint32_t>(unitPool.size());
  n->unitPool = heapCopy(unitPool);
  n->nModels = static_cast<std::uint16_t>(modelOffsets.size());
  n->modelNameOffsets = heapCopy(modelOffsets);
  n->modelPoolSize = static_cast<std::uint32_t>(modelPool.size());
  n->modelPool = heapCopy(modelPool);
  n->nTied = static_cast<std::uint16_t>(tied.size());
  n->tiedSource = heapCopy(tied);
}

}  // namespace

// Kinds may repeat but never step back, so each kind occupies one unbroken index range. That is
// what lets the finished record describe the ranges by counts alone. The returned index is the
// position in that sequence.
std::uint16_t NamesBuilder::addModel(const std::string& name, Kind kind) {
  if (!models_.empty() && models_.back().kind > kind)
    throw std::logic_error("NamesBuilder: models must be added base, tied, extra, boundary");
  models_.push_back({name, kind});
  return static_cast<std::uint16_t>(models_.size() - 1);
}

std::uint16_t NamesBuilder::base(const std::string& name) { return addModel(name, kBase); }

std::uint16_t NamesBuilder::tied(const std::string& name, std::uint16_t source) {
  const std::uint16_t m = addModel(name, kTied);
  // Runs only after addModel() has accepted the name, so the k-th source belongs to the k-th tied
  // model even if an earlier call threw.
  tiedSource_.push_back(source);
  return m;
}

std::uint16_t NamesBuilder::extra(const std::string& name) { return addModel(name, kExtra); }
std::uint16_t NamesBuilder::boundary(const std::string& name) { return addModel(name, kBoundary); }

// Closes the base and tied groups: after this call only further extras or boundary models are
// accepted.
void NamesBuilder::standardExtras() {
  extra(".garbage");
  extra(".any");
  extra(".nota");
}

// Model indexes and list lengths are stored without checks, which allows phones to be described
// before their models exist and lets tests build inconsistent records.
std::uint16_t NamesBuilder::phone(const std::string& name, std::uint16_t midModel, std::uint16_t minDur,
                                  std::uint16_t maxDur, std::vector<std::uint16_t> left,
                                  std::vector<std::uint16_t> right) {
  Phone p;
  p.name = name;
  p.mid = midModel;
  p.minDur = minDur;
  p.maxDur = maxDur;
  p.left = std::move(left);
  p.right = std::move(right);
  phones_.push_back(std::move(p));
  return static_cast<std::uint16_t>(phones_.size() - 1);
}

std::uint16_t NamesBuilder::tablePhone(const std::string& name, std::uint16_t nPositions,
                                       std::vector<std::uint16_t> table, std::uint16_t minDur,
                                       std::uint16_t maxDur) {
  Phone p;
  p.name = name;
  p.mid = 0xFFFF;
  p.minDur = minDur;
  p.maxDur = maxDur;
  // A nonzero position count is what marks a phone as table-based; buildDescript2() refuses such
  // phones.
  p.nPositions = nPositions;
  p.table = std::move(table);
  phones_.push_back(std::move(p));
  return static_cast<std::uint16_t>(phones_.size() - 1);
}

void NamesBuilder::setLeft(std::uint16_t phone, std::vector<std::uint16_t> models) {
  // Replaces the whole list rather than adding to it. An unknown phone index throws
  // std::out_of_range.
  phones_.at(phone).left = std::move(models);
}
void NamesBuilder::setRight(std::uint16_t phone, std::vector<std::uint16_t> models) {
  phones_.at(phone).right = std::move(models);
}
void NamesBuilder::setReserved(std::uint16_t phone, std::uint16_t value) { phones_.at(phone).reserved = value; }

std::uint16_t NamesBuilder::map(const std::string& name, std::uint16_t phone, std::uint16_t minDur,
                                std::uint16_t maxDur) {
  maps_.push_back({name, phone, minDur, maxDur});
  return static_cast<std::uint16_t>(maps_.size() - 1);
}

// A placeholder is an ordinary map entry with phone 0 and both durations 0, so it still takes up a
// map index.
std::uint16_t NamesBuilder::placeholder(const std::string& name) { return map(name, 0, 0, 0); }

void NamesBuilder::setDefaultPhone(std::uint16_t phone) { defaultPhone_ = phone; }

// An explicitly set phone wins, then the first phone named ".pau", then phone 0. The fallback of 0
// is also returned when there are no phones.
std::uint16_t NamesBuilder::defaultPhone() const {
  if (defaultPhone_ >= 0) return static_cast<std::uint16_t>(defaultPhone_);
  for (std::size_t i = 0; i < phones_.size(); ++i)
    if (phones_[i].name == ".pau") return static_cast<std::uint16_t>(i);
  return 0;
}

// The caller owns the returned record and all arrays below it. Phone names enter the unit pool
// first and map names after them, so their offsets form one continuous sequence.
nn_descript3* NamesBuilder::build() const {
  std::vector<char> unitPool, modelPool;
  std::vector<std::uint32_t> modelOffsets;
  for (const Model& m : models_) modelOffsets.push_back(pooled(modelPool, m.name));

  auto* n = DBNew<nn_descript3>();
  n->nPhones = static_cast<std::uint16_t>(phones_.size());
  n->nMaps = static_cast<std::uint16_t>(maps_.size());
  if (!phones_.empty()) n->phones = DBAllocArray<nn_triphone>(phones_.size());
  for (std::size_t i = 0; i < phones_.size(); ++i) {
    const Phone& p = phones_[i];
    // Each count is taken from the same vector that is copied for its pointer, so the two always
    // agree before any narrowing to 16 bits.
    nn_triphone& t = n->phones[i];
    t.nLeft = static_cast<std::uint16_t>(p.left.size());
    t.nRight = static_cast<std::uint16_t>(p.right.size());
    t.midModel = p.mid;
    t.reserved = p.reserved;
    t.minDur = p.minDur;
    t.maxDur = p.maxDur;
    t.nameOffset = pooled(unitPool, p.name);
    t.leftModels = heapCopy(p.left);
    t.rightModels = heapCopy(p.right);
    t.nPositions = p.nPositions;
    t.tableLen = static_cast<std::uint32_t>(p.table.size());
    t.table = heapCopy(p.table);
  }
  if (!maps_.empty()) n->maps = DBAllocArray<nn_map>(maps_.size());
  for (std::size_t i = 0; i < maps_.size(); ++i)
    n->maps[i] = nn_map{pooled(unitPool, maps_[i].name), maps_[i].phone, maps_[i].minDur, maps_[i].maxDur};
  n->defaultPhone = defaultPhone();
  // Has to follow both loops, because they are still adding names to unitPool.
  fillCommon(n, unitPool, modelOffsets, modelPool, tiedSource_);
  std::uint16_t nBase = 0, nExtra = 0;
  for (const Model& m : models_) {
    // Adds 0 or 1 per model. Boundary models get no count of their own: they are what remains of
    // nModels after the base, tied and extra models.
    nBase += m.kind == kBase;
    nExtra += m.kind == kExtra;
  }
  n->nBase = nBase;
  n->nExtra = nExtra;
  return n;
}

nn_descript2* NamesBuilder::buildDescript2() const {
  // The check comes before any allocation, so throwing here leaks nothing. The phones of this
  // layout receive no table fields, and the table would otherwise be lost silently.
  for (const Phone& p : phones_)
    if (p.nPositions != 0) throw std::logic_error("NamesBuilder: the older layout has no full-table phones");
  std::vector<char> unitPool, modelPool;
  std::vector<std::uint32_t> modelOffsets;
  for (const Model& m : models_) modelOffsets.push_back(pooled(modelPool, m.name));

  auto* n = DBNew<nn_descript2>();
  n->nPhones = static_cast<std::uint16_t>(phones_.size());
  n->nMaps = static_cast<std::uint16_t>(maps_.size());
  if (!phones_.empty()) n->phones = DBAllocArray<nn_phone>(phones_.size());
  for (std::size_t i = 0; i < phones_.size(); ++i) {
    const Phone& p = phones_[i];
    nn_phone& t = n->phones[i];
    t.nLeft = static_cast<std::uint16_t>(p.left.size());
    t.nRight = static_cast<std::uint16_t>(p.right.size());
    t.midModel = p.mid;
    t.reserved = p.reserved;
    t.minDur = p.minDur;
    t.maxDur = p.maxDur;
    t.nameOffset = pooled(unitPool, p.name);
    t.leftModels = heapCopy(p.left);
    t.rightModels = heapCopy(p.right);
  }
  if (!maps_.empty()) n->maps = DBAllocArray<nn_map>(maps_.size());
  for (std::size_t i = 0; i < maps_.size(); ++i)
    n->maps[i] = nn_map{pooled(unitPool, maps_[i].name), maps_[i].phone, maps_[i].minDur, maps_[i].maxDur};
  n->defaultPhone = defaultPhone();
  fillCommon(n, unitPool, modelOffsets, modelPool, tiedSource_);
  std::uint16_t nBase = 0, nExtra = 0;
  for (const Model& m : models_) {
    nBase += m.kind == kBase;
    nExtra += m.kind == kExtra;
  }
  n->nBase = nBase;
  n->nExtra = nExtra;
  return n;
}

NamesBuilder sampleNamesBuilder() {
  using namespace sample;
  NamesBuilder b;
  // These take indexes 0 to 11. The tied models follow at 12 and 13, the extras at 14 to 16 and
  // the boundary models at 17 and 18. The constants used below as model numbers depend on this
  // order, so inserting a name means renumbering them.
  for (const char* name : {"pau", "a-l0", "a-l1", "a", "a-r0", "a-r1", "b-l0", "b-l1", "b", "b-r0", "b-r1", "c-r"})
    b.base(name);
  b.tied("c", kMA);
  b.tied("c-r2", kMCR);
  b.standardExtras();
  b.boundary("a-l#");
  b.boundary("c-r#");

  b.phone(".pau", kMPau, 30, 500);
  // The first four entries in each list match the number of phones in this set; the fifth is an
  // additional one. Phone "c" below has an empty left list, which covers the case of context on
  // one side only.
  b.phone("a", kMA, 20, 200, {kMAL0, kMAL1, kMAL1, kMAL0, kMALB}, {kMAR0, kMAR1, kMAR1, kMAR0});
  const std::uint16_t n = kPhones;
  // Three planes of n x n entries, one per position, indexed by r + l * n + position * n * n. With
  // n = 4, l = 1 and r = 2 the entries are 6, 22 and 38. The first plane varies only with the left
  // neighbour, the second is constant and the third varies only with the right neighbour.
  std::vector<std::uint16_t> table(3u * n * n);
  for (std::uint16_t l = 0; l < n; ++l)
    for (std::uint16_t r = 0; r < n; ++r) {
      table[r + l * n] = l % 2 ? kMBL1 : kMBL0;
      table[r + l * n + n * n] = kMB;
      table[r + l * n + 2 * n * n] = r % 2 ? kMBR1 : kMBR0;
    }
  b.tablePhone("b", 3, table, 20, 250);
  b.phone("c", kMC, 40, 300, {}, {kMCR, kMCR2, kMCR, kMCR2, kMCRB});

  b.map("aa", kA, 30, 250);
  b.map("sil", kPau, 0, 5);
  b.placeholder("gone");
  b.setDefaultPhone(kPau);
  return b;
}

nn_descript3* makeSampleNames() { return sampleNamesBuilder().build(); }

// A smaller set without boundary models: seven base models at 0 to 6, one tied model at 7 and
// extras at 8 to 10. Its table phone has a single position, so one plane of kPhones x kPhones
// entries is enough.
NamesBuilder plainNamesBuilder() {
  using namespace plain;
  NamesBuilder b;
  for (const char* name : {"pau", "a-l0", "a-l1", "a", "b", "x0", "x1"}) b.base(name);
  b.tied("b2", kMA);
  b.standardExtras();
  b.phone(".pau", kMPau, 30, 500);
  b.phone("a", kMA, 20, 200, {kMAL0, kMAL1, kMAL0, kMAL1});
  b.phone("b", kMB, 25, 220, {}, {kMB, kMB2, kMB, kMB2});
  std::vector<std::uint16_t> table(kPhones * kPhones);
  // Every third entry, starting with 0, gets kMX1 and the others kMX0. The pattern follows the
  // flat index, so neighbouring cells differ along both left and right contexts.
  for (std::uint16_t i = 0; i < table.size(); ++i) table[i] = i % 3 ? kMX0 : kMX1;
  b.tablePhone("x", 1, table, 40, 300);
  b.map("aa", kA, 30, 250);
  b.map("sil", kPau, 0, 5);
  b.setDefaultPhone(kPau);
  return b;
}

nn_descript3* makePlainNames() { return plainNamesBuilder().build(); }

// Only names and durations come from the units; the remaining phone fields stay as DBAllocArray
// returned them, so this record suits code that needs no phone contexts.
nn_descript3* makeJoinedStubNames(const std::vector<StubUnit>& units) {
  std::vector<char> unitPool;
  auto* n = DBNew<nn_descript3>();
  n->nPhones = static_cast<std::uint16_t>(units.size());
  if (!units.empty()) n->phones = DBAllocArray<nn_triphone>(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    n->phones[i].nameOffset = pooled(unitPool, units[i].name);
    n->phones[i].minDur = units[i].minDur;
    n->phones[i].maxDur = units[i].maxDur;
    // There is no early exit, so with several ".pau" units the last one becomes the default,
    // unlike defaultPhone(), which picks the first.
    if (units[i].name == ".pau") n->defaultPhone = static_cast<std::uint16_t>(i);
  }
  n->unitPoolSize = static_cast<std::uint32_t>(unitPool.size());
  n->unitPool = heapCopy(unitPool);
  n->nModels = 3;
  n->modelNameOffsets = DBAllocArray<std::uint32_t>(3);
  // The pool holds the single name "#" and its NUL, hence a size of 2, which must change together
  // with the characters below.
  n->modelPoolSize = 2;
  n->modelPool = heapCopy(std::vector<char>{'#', '\0'});
  n->nBase = 1;
  n->nExtra = 3;
  return n;
}

}  // namespace kvrtest
