/*
 * Checks the 32-bit signature of a names object, in its plain and speaker forms, against a slow
 * reference kept in the test. referenceBytes lays out the covered fields as a byte string and
 * referenceCrc reduces that string to one number, so coverage and arithmetic are modelled
 * separately. The first test pins one hand-written string and its value, and the second compares
 * both forms on the sample and on random inventories. The last two use no reference: they edit
 * objects and see whether the signature moves.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "acoustic/names.h"
#include "core/heap.h"
#include "support/names_builder.h"

namespace kvr {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace kvrtest::sample;

// Reference: the register fed bit by bit, MSB first, exactly as the signature is defined.
std::uint32_t referenceCrc(const Bytes& bytes) {
  // The register starts at zero and nothing is folded in at the end, so zero bytes at the front
  // leave it at zero. An object whose three counts are all 0 yields six zero bytes and hence the
  // value 0.
  std::uint32_t reg = 0;
  for (std::uint8_t byte : bytes)
    for (int bit = 7; bit >= 0; --bit) {
      const std::uint32_t in = (byte >> bit) & 1u;
      // The top bit has to be read before the shift drops it. From a zero register a first 1 bit
      // gives 0xDEADBEEF; a 0 bit after that differs from the top 1 being shifted out, so the
      // constant is folded in again.
      const std::uint32_t top = reg >> 31;
      reg <<= 1;
      if (top != in) reg ^= 0xDEADBEEFu;
    }
  return reg;
}

// Reference: the byte string the signature covers, written from its definition.
Bytes referenceBytes(const nn_descript3* n, bool speaker) {
  Bytes b;
  // Each value takes two bytes, high byte first, whatever its width in the object: 100 becomes 00
  // 64.
  auto put = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  };
  // The speaker form drops a map as soon as one duration is zero, so (0, 5) goes as well as (0,
  // 0). The plain form counts them all.
  auto counts = [&](const nn_map& m) { return !speaker || (m.minDur != 0 && m.maxDur != 0); };
  put(n->nPhones);
  // The count stands before the maps in the byte string, so it needs a pass of its own. It uses
  // the same test as the loop at the end, which keeps count and entries in step.
  std::uint16_t maps = 0;
  for (int i = 0; i < n->nMaps; ++i) maps = static_cast<std::uint16_t>(maps + counts(n->maps[i]));
  put(maps);
  put(n->nModels);
  // A pool character fills a whole 16-bit slot, terminators included. The cast to an unsigned byte
  // stops characters from 0x80 up turning into 0xFFxx where char is signed.
  for (std::uint32_t i = 0; i < n->modelPoolSize; ++i) put(static_cast<std::uint8_t>(n->modelPool[i]));
  for (int i = 0; i < n->nPhones; ++i) {
    const nn_triphone& p = n->phones[i];
    put(p.midModel);
    put(p.minDur);
    put(p.maxDur);
    // Only the entries are written, not the list lengths, tableLen or nPositions, so changing
    // nPositions alone leaves the bytes as they were.
    for (int k = 0; k < p.nLeft; ++k) put(p.leftModels[k]);
    for (int k = 0; k < p.nRight; ++k) put(p.rightModels[k]);
    for (std::uint32_t k = 0; k < p.tableLen; ++k) put(p.table[k]);
  }
  for (int i = 0; i < n->nMaps; ++i) {
    if (!counts(n->maps[i])) continue;
    put(n->maps[i].phone);
    put(n->maps[i].minDur);
    put(n->maps[i].maxDur);
  }
  return b;
}

TEST(NamesSignature, WorkedExampleGivesItsValue) {
  // Read in pairs: one phone, no maps, one model, then ".pau" and its terminator as five slots,
  // then middle model 0, minimum 1 and maximum 100 (0x64). That makes 11 values in 22 bytes.
  const Bytes expected = {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x2E, 0x00, 0x70, 0x00,
                          0x61, 0x00, 0x75, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x64};
  EXPECT_EQ(referenceCrc(expected), 0x136868CCu);

  kvrtest::NamesBuilder b;
  b.base(".pau");
  b.phone("p", 0, 1, 100);
  nn_descript3* n = b.build();
  EXPECT_EQ(referenceBytes(n, false), expected);
  EXPECT_EQ(Descript3_crc(n), 0x136868CCu);
  EXPECT_EQ(Descript3_speakerCrc(n), 0x136868CCu);
  Descript3_destroy(n);

  auto* empty = DBNew<nn_descript3>();
  EXPECT_EQ(Descript3_crc(empty), 0u);
  EXPECT_EQ(Descript3_speakerCrc(empty), 0u);
  Descript3_destroy(empty);
}

TEST(NamesSignature, MatchesTheReferenceOnSampleAndRandomInventories) {
  nn_descript3* n = kvrtest::makeSampleNames();
  EXPECT_EQ(Descript3_crc(n), referenceCrc(referenceBytes(n, false)));
  EXPECT_EQ(Descript3_speakerCrc(n), referenceCrc(referenceBytes(n, true)));
  EXPECT_NE(Descript3_crc(n), Descript3_speakerCrc(n));  // the sample has a (0, 5) map and a placeholder
  Descript3_destroy(n);

  // The seed is fixed and each trace names seed and repetition, so a failing inventory can be
  // found again.
  const unsigned seed = 61109;
  std::mt19937 rng(seed);
  for (int rep = 0; rep < 50; ++rep) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " rep " + std::to_string(rep));
    kvrtest::NamesBuilder b;
    // At least one model, so the modulo in model() never divides by zero. The phone count may be
    // 0, and the map loop checks for that before it takes a modulo by it.
    const int models = 1 + static_cast<int>(rng() % 20);
    for (int m = 0; m < models; ++m) b.base("m" + std::to_string(rng() % 1000));
    const int phones = static_cast<int>(rng() % 5);
    auto model = [&] { return static_cast<std::uint16_t>(rng() % models); };
    for (int p = 0; p < phones; ++p) {
      if (rng() % 3 == 0) {
        // Two positions over all pairs of neighbours: 3 phones give 2 x 3 x 3 = 18 entries. The
        // size depends on the final phone count, which is why that count is drawn before the first
        // phone is added.
        std::vector<std::uint16_t> t(2u * phones * phones);
        for (auto& v : t) v = model();
        b.tablePhone("t", 2, t, static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng()));
      } else {
        std::vector<std::uint16_t> l(rng() % 2 ? phones : 0), r(rng() % 2 ? phones + 1 : 0);
        for (auto& v : l) v = model();
        for (auto& v : r) v = model();
        b.phone("p", model(), static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng()), l, r);
      }
    }
    // Durations run from 0 to 2, so maps with no, one or two zero durations turn up and the
    // speaker filter has something to leave out.
    for (int m = 0, maps = static_cast<int>(rng() % 4); m < maps && phones > 0; ++m)
      b.map("x", static_cast<std::uint16_t>(rng() % phones), static_cast<std::uint16_t>(rng() % 3),
            static_cast<std::uint16_t>(rng() % 3));
    nn_descript3* x = b.build();
    EXPECT_EQ(Descript3_crc(x), referenceCrc(referenceBytes(x, false)));
    EXPECT_EQ(Descript3_speakerCrc(x), referenceCrc(referenceBytes(x, true)));
    Descript3_destroy(x);
  }
}

TEST(NamesSignature, ChangesWithContentAndIgnoresEverythingElse) {
  struct Case {
    const char* what;
    std::function<void(nn_descript3*)> change;
    bool alters;
  };
  // The swap moves the list and table pointers along with the structs, so each array still has
  // exactly one owner when the object is destroyed.
  auto swapPhones = [](nn_descript3* n) { std::swap(n->phones[kPau], n->phones[kA]); };
  // The first group edits fields that referenceBytes does not write, the second edits fields that
  // it does. Swapping two phones changes no value, only the order in which the values are fed.
  const std::vector<Case> cases = {
      {"a phone name", [](nn_descript3* n) { n->unitPool[n->phones[kA].nameOffset] = 'z'; }, false},
      {"a map name", [](nn_descript3* n) { n->unitPool[n->maps[kMapAa].nameOffset] = 'z'; }, false},
      {"the default phone", [](nn_descript3* n) { n->defaultPhone = kC; }, false},
      {"the tied-source table", [](nn_descript3* n) { n->tiedSource[0] = kMPau; }, false},
      {"the base count", [](nn_descript3* n) { n->nBase = 5; }, false},
      {"the extra count", [](nn_descript3* n) { n->nExtra = 1; }, false},
      {"a model-name offset", [](nn_descript3* n) { n->modelNameOffsets[2] = 0; }, false},
      {"a reserved field", [](nn_descript3* n) { n->phones[kB].reserved = 9; }, false},
      {"the position count alone", [](nn_descript3* n) { n->phones[kA].nPositions = 7; }, false},
      {"a model-name character", [](nn_descript3* n) { n->modelPool[n->modelNameOffsets[kMB]] = 'B'; }, true},
      {"a left-context entry", [](nn_descript3* n) { n->phones[kA].leftModels[1] = kMAL0; }, true},
      {"a right-context entry", [](nn_descript3* n) { n->phones[kC].rightModels[0] = kMCR2; }, true},
      {"a table entry", [](nn_descript3* n) { n->phones[kB].table[3] = kMB; }, true},
      {"a middle model", [](nn_descript3* n) { n->phones[kPau].midModel = kMA; }, true},
      {"a phone duration", [](nn_descript3* n) { n->phones[kC].maxDur = 301; }, true},
      {"a map duration", [](nn_descript3* n) { n->maps[kMapAa].minDur = 31; }, true},
      {"a map's phone", [](nn_descript3* n) { n->maps[kMapAa].phone = kB; }, true},
      {"the order of two phones", swapPhones, true},
  };
  nn_descript3* ref = kvrtest::makeSampleNames();
  const std::uint32_t base = Descript3_crc(ref);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case keeps one edit from showing up in the next.
    nn_descript3* n = kvrtest::makeSampleNames();
    c.change(n);
    EXPECT_EQ(Descript3_crc(n) != base, c.alters);
    Descript3_destroy(n);
  }
  Descript3_destroy(ref);
}

TEST(NamesSignature, SpeakerVariantLeavesPlaceholderAndHalfEmptyMapsOut) {
  nn_descript3* a = kvrtest::makeSampleNames();
  nn_descript3* b = kvrtest::makeSampleNames();
  b->maps[kMapSil].maxDur = 6;  // the (0, 5) map
  EXPECT_NE(Descript3_crc(a), Descript3_crc(b));
  EXPECT_EQ(Descript3_speakerCrc(a), Descript3_speakerCrc(b));
  // Both durations of this map are nonzero, so the speaker form covers it and a step of one must
  // show.
  b->maps[kMapAa].maxDur = 251;
  EXPECT_NE(Descript3_speakerCrc(a), Descript3_speakerCrc(b));
  Descript3_destroy(a);
  Descript3_destroy(b);

  // Only placeholders versus no maps at all.
  auto names = [](bool withPlaceholders) {
    kvrtest::NamesBuilder nb;
    nb.base("m");
    nb.phone("p", 0, 10, 20);
    if (withPlaceholders) {
      nb.placeholder("x");
      nb.placeholder("y");
    }
    return nb.build();
  };
  nn_descript3* with = names(true);
  nn_descript3* without = names(false);
  // The speaker form sees a map count of 0 on both sides, while the plain form sees 2 against 0
  // and the placeholder entries as well.
  EXPECT_EQ(Descript3_speakerCrc(with), Descript3_speakerCrc(without));
  EXPECT_NE(Descript3_crc(with), Descript3_crc(without));
  Descript3_destroy(with);
  Descript3_destroy(without);
}

}  // namespace
}  // namespace kvr
