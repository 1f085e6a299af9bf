// Syllable estimate per phrase and the operating-point table.
#include "grammar/autoparams.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "acoustic/names.h"
#include "core/fixed.h"
#include "core/heap.h"
#include "grammar/graph.h"

namespace kvr {

// (syllables, variant, prior, garbage, durW, rate figure, miss figure in
// hundredths). Within a syllable count the rows run from few false accepts
// and many misses to the reverse; variant 0 is the default.
const std::int16_t kAutoPhraseTable[kAutoPhraseRows][7] = {
    {1, 0, -520, 500, 66, 4767, 6059},
    {1, 2, -440, 500, 66, 8621, 5410},
    {1, 3, -360, 500, 66, 15525, 4830},
    {1, 4, -280, 500, 66, 27921, 4313},
    {2, 0, -860, 600, 553, 2192, 2193},
    {2, 2, -780, 600, 553, 3986, 1958},
    {2, 3, -700, 600, 553, 7182, 1748},
    {2, 4, -620, 600, 553, 12904, 1561},
    {2, 5, -540, 600, 553, 23171, 1394},
    {3, 0, -360, 500, 644, 1623, 1886},
    {3, 2, -280, 500, 644, 2961, 1684},
    {3, 3, -200, 500, 644, 5339, 1504},
    {3, 4, -120, 500, 644, 9585, 1342},
    {3, 5, -40, 500, 644, 17198, 1199},
    {4, 1, -960, 550, 210, 374, 1250},
    {4, 0, -880, 550, 210, 674, 1116},
    {4, 2, -800, 550, 210, 1253, 996},
    {5, 1, -1360, 650, 1332, 205, 1283},
    {5, 2, -1280, 650, 1332, 369, 1145},
    {5, 3, -1200, 650, 1332, 663, 1023},
    {5, 0, -1120, 650, 1332, 1194, 913},
    {5, 5, -1040, 650, 1332, 2189, 815},
    {5, 6, -960, 650, 1332, 3949, 728},
    {5, 7, -880, 650, 1332, 7083, 650},
    {6, 1, -1260, 650, 2424, 101, 1373},
    {6, 2, -1180, 650, 2424, 181, 1226},
    {6, 3, -1100, 650, 2424, 327, 1094},
    {6, 0, -1020, 650, 2424, 588, 977},
    {6, 5, -940, 650, 2424, 1098, 872},
    {6, 6, -860, 650, 2424, 1985, 779},
    {6, 7, -780, 650, 2424, 3549, 695},
    {7, 1, -2080, 650, 175, 536, 1390},
    {7, 0, -2000, 650, 175, 964, 1241},
    {7, 3, -1920, 650, 175, 1775, 1108},
    {7, 4, -1840, 650, 175, 3203, 989},
    {8, 1, -900, 550, 1373, 31, 1723},
    {8, 2, -820, 550, 1373, 55, 1539},
    {8, 3, -740, 550, 1373, 100, 1374},
    {8, 4, -660, 550, 1373, 179, 1227},
    {8, 5, -580, 550, 1373, 323, 1095},
    {8, 6, -500, 550, 1373, 581, 978},
    {8, 0, -420, 550, 1373, 1045, 873},
    {8, 8, -340, 550, 1373, 1921, 779},
    {8, 9, -260, 550, 1373, 3466, 696},
    {8, 10, -180, 550, 1373, 6214, 621},
    {9, 1, -380, 500, 58, 47, 994},
    {9, 2, -440, 500, 319, 87, 904},
    {9, 3, -500, 550, 579, 126, 813},
    {9, 4, -560, 550, 840, 166, 723},
    {9, 5, -520, 550, 635, 273, 653},
    {9, 6, -480, 550, 430, 379, 582},
    {9, 7, -440, 550, 225, 486, 512},
    {9, 0, -300, 550, 656, 534, 482},
    {9, 9, -100, 550, 74, 1800, 452},
    {10, 0, -1020, 600, 864, 1516, 1986},
    {10, 2, -940, 600, 864, 2769, 1773},
    {10, 3, -860, 600, 864, 4992, 1583},
    {11, 1, -1300, 650, 753, 274, 1895},
    {11, 2, -1220, 650, 753, 493, 1692},
    {11, 3, -1140, 650, 753, 887, 1510},
    {11, 4, -1060, 650, 753, 1596, 1348},
    {11, 0, -980, 650, 753, 2873, 1204},
    {12, 0, -1260, 650, 672, 630, 1750},
    {12, 2, -1180, 650, 672, 1174, 1562},
    {12, 3, -1100, 650, 672, 2121, 1395},
    {12, 4, -1020, 650, 672, 3794, 1246},
    {13, 0, -500, 600, 2784, 741, 1305},
    {13, 2, -420, 600, 2784, 1374, 1165},
    {14, 1, -560, 600, 2180, 231, 1274},
    {14, 2, -480, 600, 2180, 416, 1138},
    {14, 0, -400, 600, 2180, 748, 1016},
    {14, 4, -320, 600, 2180, 1386, 907},
    {15, 1, -240, 600, 3875, 82, 840},
    {15, 0, -160, 600, 3875, 148, 750},
    {15, 3, -80, 600, 3875, 306, 670},
    {16, 1, -840, 600, 2203, 17, 800},
    {16, 0, -760, 600, 2203, 30, 714},
    {17, 0, -220, 500, 86, 0, 2692},
    {17, 2, -140, 500, 86, 40, 2404},
    {17, 3, -60, 500, 86, 80, 2146},
};

namespace {

// Vowel and diphthong names of the phone sets the engine ships ("oe" is
// listed twice, as it always was).
constexpr std::string_view kVowels[] = {
    "&",    "&r",   "2",     "3:",    "3r",    "5",    ">",    "@",    "@:",   "@~",   "@~:", "^",    "A",
    "a",    "A:",   "a:",    "ae",    "ae:",   "ax",   "ax:",  "ax~",  "a~",   "a~:",  "E",   "e",    "E:",
    "e:",   "e~",   "e~:",   "I",     "i",     "I:",   "i:",   "ix",   "I~",   "i~",   "i~:", "ja",   "je",
    "jo",   "ju",   "o",     "o7",    "o7:",   "o:",   "oe",   "oe-T", "oe-T:", "ox",  "ox:", "o~",   "o~:",
    "U",    "u",    "u:",    "uu",    "ux",    "ux:",  "ux_+:", "u~",  "u~:",  "W",    "W~",  "Y",    "y",
    "y:",   "&ux",  "5e",    ">I",    ">i",    ">u",   "@>",   "@e",   "@I",   "@ux",  "aI",  "ai",   "ai~",
    "aj",   "AU",   "aU",    "au",    "au~",   "aw",   "axj",  "axj~", "axux", "axw~", "e&",  "Ei",   "eI",
    "ei",   "ej",   "ej~",   "eu",    "ew",    "I&",   "i&",   "iw",   "oe",   "oey",  "oI",  "oi",   "oj",
    "oj~",  "oU",   "ou",    "ow",    "U&",    "ui",   "uj",   "uui",  "ux&"};
// The count ties the list to its 113 entries; adding or dropping a name means changing this number
// too.
static_assert(sizeof kVowels / sizeof kVowels[0] == 113);

// Estimates are vowel counts summed and divided by a positive number of entries, so none can be
// negative and -1 can mark a node not yet estimated.
constexpr float kNotEstimated = -1.0f;
// The clamp to these bounds lands on a count the table has rows for; each count from 1 to 17 also
// has a variant 0 row, so a default is found.
constexpr std::int16_t kMinSyllables = 1;
constexpr std::int16_t kMaxSyllables = 17;

// Resolves the node's id in two ranges: below nPhones it indexes the phones, from there on the
// maps, so with nPhones 40 an id of 42 is map 2. Whatever is missing on the way ends in the same
// placeholder, so callers need no null check.
const char* phoneName(const usearch_graph5* g, const nn_descript3* const* namesPerModel, std::uint16_t modelCount,
                      std::uint32_t node) {
  static constexpr const char* kUnknown = "*?*";
  const usearch_node5& n = g->nodes[node];
  if (!namesPerModel || n.model >= modelCount || !namesPerModel[n.model]) return kUnknown;
  const nn_descript3* names = namesPerModel[n.model];
  const char* name = nullptr;
  if (n.id < names->nPhones) {
    if (names->phones) name = Descript3_unitName(names, names->phones[n.id].nameOffset);
  } else if (n.id - names->nPhones < names->nMaps) {
    if (names->maps) name = Descript3_unitName(names, names->maps[n.id - names->nPhones].nameOffset);
  }
  return name ? name : kUnknown;
}

// Node values are stored as unsigned 16-bit numbers; the cast brings back the sign, so a stored
// 65534 reads as -2, which as garbage asks for slot 2.
std::int16_t signedValue(const usearch_node5& n, int which) { return static_cast<std::int16_t>(n.values[which]); }

// The table row for a syllable count: the default row with rate 0, else the
// row whose miss figure lies closest to the rate figure scaled by the slot
// count and the rate per hour; the first row of the table when none fits.
const std::int16_t* chooseRow(std::int16_t syllables, std::uint32_t maxSlot, std::uint16_t rate) {
  const std::int16_t* best = nullptr;
  float bestDistance = 0.0f;
  for (const auto& row : kAutoPhraseTable) {
    if (row[kAutoSyllables] != syllables) continue;
    if (rate == 0) {
      // The variant 0 row stands at different places within its group, so it is searched for
      // rather than taken as the first.
      if (row[kAutoVariant] == 0) return row;
      continue;
    }
    // With 2 syllables, maxSlot 1 and rate 4 the scaled rate figures are 2.44, 4.43, 7.98, 14.34
    // and 25.75, against miss figures of 21.93, 19.58, 17.48, 15.61 and 13.94. The fourth row is
    // closest, 1.27 apart, so prior -620 is taken.
    const double target = row[kAutoRateFigure] * static_cast<double>(maxSlot) * rate / 3600.0;
    const float distance = static_cast<float>(std::fabs(row[kAutoMissFigure] / 100.0 - target));
    if (!best || distance < bestDistance) {
      best = row;
      bestDistance = distance;
    }
  }
  return best ? best : kAutoPhraseTable[0];
}

}  // namespace

// The remainder of a negative number is negative or zero in C++, and the test against zero holds
// either way: -15 gives -20 % 20 = 0, -16 gives -1.
int isAutoPrior(std::int32_t value) { return (value - 5) % 20 == 0 ? 1 : 0; }

int isVowelPhone(const usearch_graph5* g, const nn_descript3* const* namesPerModel, std::uint16_t modelCount,
                 std::uint32_t node) {
  std::string_view name = phoneName(g, namesPerModel, modelCount, node);
  // One digit goes, so "aI1" is looked up as "aI", while "aI12" becomes "aI1" and matches nothing.
  // The placeholder for an unknown phone is not in the list and counts as no vowel.
  if (!name.empty() && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
  for (std::string_view vowel : kVowels)
    if (name == vowel) return 1;
  return 0;
}

// Works in three steps: check that each leading node asks for automatic values, estimate syllables
// from the predecessors onward, then write the rows. Writing waits until the whole estimate
// stands, so giving up earlier leaves the node values as they were.
void setAutoPhraseParams(usearch_graph5* g, const nn_descript3* const* namesPerModel, std::uint16_t modelCount,
                         std::uint16_t rate) {
  if (!g || g->nodeCount == 0 || !g->nodes || (g->nodes[0].flags & kNodeNamed)) return;
  std::uint32_t leading = 0;
  while (leading < g->nodeCount && !(g->nodes[leading].flags & kNodeNamed)) ++leading;
  std::int32_t smallestGarbage = 0;
  for (std::uint32_t i = 0; i < leading; ++i) {
    const usearch_node5& n = g->nodes[i];
    const std::int16_t garbage = signedValue(n, kNodeGarbage);
    if (garbage >= 0 || !isAutoPrior(signedValue(n, kNodePrior))) return;
    if (garbage < smallestGarbage) smallestGarbage = garbage;
  }
  // Garbage values -1 and -3 give maxSlot 3 and four array entries, of which entry 0 stays unused
  // because slots start at 1.
  const std::uint32_t maxSlot = static_cast<std::uint32_t>(-smallestGarbage);
  const std::uint32_t slots = maxSlot + 1;
  auto slotOf = [&](std::uint32_t i) { return static_cast<std::uint32_t>(-signedValue(g->nodes[i], kNodeGarbage)); };

  float* est = DBAllocArray<float>(leading);
  // sum and count are added to without being set first, so they rely on DBAllocArray handing out
  // zeroed memory; est is filled by hand because its marker is not zero.
  float* sum = DBAllocArray<float>(slots);
  std::uint32_t* count = DBAllocArray<std::uint32_t>(slots);
  for (std::uint32_t i = 0; i < leading; ++i) est[i] = kNotEstimated;
  // Each pass estimates the nodes whose predecessors all have estimates; a
  // pass that estimates nothing means the rest never will, and the graph is
  // left as it came.
  std::uint32_t left = leading;
  while (left != 0) {
    std::uint32_t done = 0;
    for (std::uint32_t i = 0; i < leading; ++i) {
      // Estimates made earlier in the same pass already count, so nodes stored in forward order
      // are done in one pass; other orders take more.
      if (est[i] != kNotEstimated) continue;
      const usearch_node5& n = g->nodes[i];
      float s = 0.0f;
      bool ready = true;
      for (std::uint32_t k = 0; k < n.predCount && ready; ++k) {
        const std::uint32_t p = n.pred[k];
        if (p >= g->nodeCount) continue;  // the start entry adds nothing
        // A predecessor at or past leading gets no estimate in any pass, so its successor stays
        // unready and the loop ends through a pass that does nothing.
        if (p >= leading || est[p] == kNotEstimated) ready = false;
        else s += est[p];
      }
      if (!ready) continue;
      const float vowel = isVowelPhone(g, namesPerModel, modelCount, i) ? 1.0f : 0.0f;
      // Start entries are part of the divisor although they add nothing to s. A vowel with
      // predecessors estimated at 2 and 3 gets (1 + 5) / 2 = 3; a node with an empty list divides
      // by 1 instead of 0.
      const float entries = n.predCount ? static_cast<float>(n.predCount) : 1.0f;
      est[i] = (vowel + s) / entries;
      // A slot collects the estimates of its final nodes alone, and each node passes here once, so
      // sum / count is the average over the slot's phrase ends.
      if (graph_isFinalNode(g, i)) {
        sum[slotOf(i)] += est[i];
        ++count[slotOf(i)];
      }
      ++done;
    }
    if (done == 0) break;
    left -= done;
  }
  if (left == 0) {
    for (std::uint32_t i = 0; i < leading; ++i) {
      // Read before garbage is overwritten below, since the slot number is kept in that very
      // field.
      const std::uint32_t slot = slotOf(i);
      // A slot without final nodes averages 0, which the clamp lifts to 1; an average above 17 is
      // held at 17.
      const float average = count[slot] ? sum[slot] / static_cast<float>(count[slot]) : 0.0f;
      const std::int16_t syllables = clampTo<std::int16_t>(satRound<std::int16_t>(average), kMinSyllables, kMaxSyllables);
      const std::int16_t* row = chooseRow(syllables, maxSlot, rate);
      usearch_node5& n = g->nodes[i];
      n.values[kNodeGarbage] = static_cast<std::uint16_t>(row[kAutoGarbage]);
      n.values[kNodePrior] = static_cast<std::uint16_t>(row[kAutoPrior]);
      n.values[kNodeDurW] = static_cast<std::uint16_t>(row[kAutoDurW]);
    }
  }
  DBFree(est);
  DBFree(sum);
  DBFree(count);
}

}  // namespace kvr
