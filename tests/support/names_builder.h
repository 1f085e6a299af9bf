// Names objects for tests, made through the engine's own record types.
//
// NamesBuilder collects models, phones and maps and emits an `nn/descript3`
// (or `nn/descript2`) allocated on the engine heap, to be freed with
// kvr::Descript3_destroy / kvr::Descript2_destroy. It checks nothing: tests
// that need a corrupt object build a sound one and break it.
//
//   NamesBuilder b;
//   auto pau = b.base("pau");                     // models: base, tied, extra, boundary,
//   auto t = b.tied("pau2", pau);                 //   in that order (indices are final)
//   b.standardExtras();                           // ".garbage", ".any", ".nota"
//   auto p = b.phone(".pau", pau, 30, 500);       // list form: mid model, durations (ms)
//   b.setRight(p, {...});                         // context lists once the phone count is known
//   b.tablePhone("x", 3, table, 20, 200);         // full-table form, table[r + l*n + p*n*n]
//   b.map("sil", p, 0, 5);  b.placeholder("gone");
//   nn_descript3* names = b.build();              // defaultPhone: ".pau" unless set
//
// makeSampleNames() is a ready-made inventory (indices in namespace sample)
// with every feature the engine distinguishes; makeJoinedStubNames() the
// stand-in names object that joining spotting searches makes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/records.h"

namespace kvrtest {

class NamesBuilder {
 public:
  // Each returns the model's final index. A kind after a later kind throws.
  std::uint16_t base(const std::string& name);
  std::uint16_t tied(const std::string& name, std::uint16_t source);
  std::uint16_t extra(const std::string& name);
  std::uint16_t boundary(const std::string& name);
  void standardExtras();  // ".garbage", ".any", ".nota" as extra models

  // Phones in index order; each returns the phone index.
  std::uint16_t phone(const std::string& name, std::uint16_t midModel, std::uint16_t minDur, std::uint16_t maxDur,
                      std::vector<std::uint16_t> left = {}, std::vector<std::uint16_t> right = {});
  std::uint16_t tablePhone(const std::string& name, std::uint16_t nPositions, std::vector<std::uint16_t> table,
                           std::uint16_t minDur, std::uint16_t maxDur);
  void setLeft(std::uint16_t phone, std::vector<std::uint16_t> models);
  void setRight(std::uint16_t phone, std::vector<std::uint16_t> models);
  void setReserved(std::uint16_t phone, std::uint16_t value);

  // Maps in index order; each returns the map index.
  std::uint16_t map(const std::string& name, std::uint16_t phone, std::uint16_t minDur, std::uint16_t maxDur);
  std::uint16_t placeholder(const std::string& name);  // phone, minDur and maxDur 0

  void setDefaultPhone(std::uint16_t phone);

  std::uint16_t phoneCount() const { return static_cast<std::uint16_t>(phones_.size()); }
  std::uint16_t modelCount() const { return static_cast<std::uint16_t>(models_.size()); }

  kvr::nn_descript3* build() const;
  // The older layout; throws when a phone uses the full-table form.
  kvr::nn_descript2* buildDescript2() const;

 private:
  enum Kind { kBase, kTied, kExtra, kBoundary };
  struct Model {
    std::string name;
    Kind kind;
  };
  struct Phone {
    std::string name;
    std::uint16_t mid = 0xFFFF, minDur = 0, maxDur = 0, reserved = 0, nPositions = 0;
    std::vector<std::uint16_t> left, right, table;
  };
  struct Map {
    std::string name;
    std::uint16_t phone, minDur, maxDur;
  };
  std::uint16_t addModel(const std::string& name, Kind kind);
  std::uint16_t defaultPhone() const;

  std::vector<Model> models_;
  std::vector<std::uint16_t> tiedSource_;
  std::vector<Phone> phones_;
  std::vector<Map> maps_;
  int defaultPhone_ = -1;
};

// The sample inventory of makeSampleNames().
namespace sample {
// Phones: ".pau" mid only (30..500 ms); "a" list form with a left list of
// nPhones+1 entries ending in a boundary model, a middle and a right list
// (20..200); "b" a three-part full table that is in fact list form, so it
// collapses (20..250); "c" a tied middle and a right list of nPhones+1 ending
// in a boundary model, no left list (40..300).
inline constexpr std::uint16_t kPau = 0, kA = 1, kB = 2, kC = 3, kPhones = 4;
// Maps: "aa" -> a (30..250); "sil" -> .pau (0..5: counts for the search
// signature, not the speaker one); "gone", a placeholder.
inline constexpr std::uint16_t kMapAa = 0, kMapSil = 1, kMapGone = 2, kMaps = 3;
// Models: 12 base, 2 tied, 3 extras, 2 boundary.
inline constexpr std::uint16_t kMPau = 0, kMAL0 = 1, kMAL1 = 2, kMA = 3, kMAR0 = 4, kMAR1 = 5, kMBL0 = 6,
                               kMBL1 = 7, kMB = 8, kMBR0 = 9, kMBR1 = 10, kMCR = 11;
inline constexpr std::uint16_t kMC = 12 /* tied to kMA */, kMCR2 = 13 /* tied to kMCR */;
inline constexpr std::uint16_t kGarbage = 14, kAny = 15, kNota = 16;
inline constexpr std::uint16_t kMALB = 17 /* boundary of a's left list */, kMCRB = 18 /* of c's right list */;
inline constexpr std::uint16_t kBase = 12, kTied = 2, kExtra = 3, kModels = 19;
}  // namespace sample

// The sample builder, for tests that change it before building.
NamesBuilder sampleNamesBuilder();
kvr::nn_descript3* makeSampleNames();

// A small inventory without boundary entries (makePlainNames()), for pruning:
// phones ".pau" (mid), "a" (mid and a left list), "b" (mid and a right list
// that holds a tied model), "x" (a one-position full table); maps "aa" -> a
// and "sil" -> .pau.
namespace plain {
inline constexpr std::uint16_t kPau = 0, kA = 1, kB = 2, kX = 3, kPhones = 4;
inline constexpr std::uint16_t kMPau = 0, kMAL0 = 1, kMAL1 = 2, kMA = 3, kMB = 4, kMX0 = 5, kMX1 = 6;
inline constexpr std::uint16_t kMB2 = 7 /* tied to kMA */, kGarbage = 8, kAny = 9, kNota = 10;
inline constexpr std::uint16_t kBase = 7, kModels = 11;
}  // namespace plain
NamesBuilder plainNamesBuilder();
kvr::nn_descript3* makePlainNames();

// A joined-search stand-in: units with names and durations only (every other
// unit field 0), no maps, defaultPhone the last ".pau" (0 without one), model
// count 3 with all offsets 0 into the pool "#", one base and three extra models.
struct StubUnit {
  std::string name;
  std::uint16_t minDur, maxDur;
};
kvr::nn_descript3* makeJoinedStubNames(const std::vector<StubUnit>& units);

}  // namespace kvrtest
