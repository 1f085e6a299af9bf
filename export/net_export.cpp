/*
 * Serialises a neural network for an embedded target as a binary file and a C array in text.
 * exportNeuralNet resolves the target, opens the files and picks one of two layouts. Both writers
 * fetch weights through one NetWriter, whose packing follows the target and whose clamp counters
 * run over the whole network. The sizes in the header are computed before the first word goes out,
 * so a network too large for them leaves no partial array data. Clamping doesn't stop an export;
 * it shows only in the final return code.
 */
#include "export/net_export.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/heap.h"
#include "export/targets.h"
#include "export/words.h"

namespace kvr {
namespace {

constexpr std::uint32_t kZeroRun = 65;  // zero runs shorter than this are stored

// Consecutive output rows first..last, both inclusive, that share one stored window of hidden
// weights. lead and trail are the smallest zero counts among those rows, so the window covers the
// nonzero weights of each.
struct Segment {
  std::uint32_t lead, trail, first, last;
  std::uint32_t width;  // rounded up to a multiple of 4
};

struct NetWriter {
  EmbeddedTarget* t;
  std::FILE* bin;
  std::FILE* text;
  std::uint32_t overflow = 0, underflow = 0;

  // Weight i of a row window (0 beyond the window's end), through the clamp.
  std::int32_t weight(const std::int8_t* row, std::uint32_t rowLength, std::uint32_t i) {
    if (i >= rowLength) return 0;
    return clampInt8Count(row[i], &overflow, &underflow);
  }
  void word16(std::uint32_t v) { exportWord16(t, static_cast<std::uint16_t>(v), bin, text); }

  // The window [from, from + length) of a row of rowLength weights, packed by target.
  void window(const std::int8_t* row, std::uint32_t rowLength, std::uint32_t from, std::uint32_t length) {
    // A window may run up to three weights past the row, because segment widths are rounded up.
    // have is what the row still holds from here on, and weight() supplies 0 for the rest.
    const std::int8_t* w = row + from;
    const std::uint32_t have = from < rowLength ? rowLength - from : 0;
    const std::uint32_t n = length;
    auto at = [&](std::uint32_t i) { return i < n ? weight(w, have, i) : 0; };
    auto byte = [](std::int32_t v) { return static_cast<std::uint32_t>(v) & 0xFFu; };
    if (t->uVariant) {
      // One weight per word, sign-extended: -2 goes out as 0xFFFE on a 16-bit target.
      for (std::uint32_t i = 0; i < n; ++i) {
        if (t->word24)
          exportWord24(at(i), bin, text);
        else
          word16(static_cast<std::uint16_t>(static_cast<std::int16_t>(at(i))));
      }
    } else if (t->family == kFamilyWord32 || t->family == kFamilyOffsetPack || t->family == kFamilyPack4) {
      // Four weights per 32-bit word; the families differ only in byte order and offset. In the
      // offset form -128 becomes 0x00, 0 becomes 0x80 and 127 becomes 0xFF, so a zero inside the
      // window is 0x80 even where it lies past the row's end.
      for (std::uint32_t i = 0; i < n; i += 4) {
        std::uint32_t b[4] = {byte(at(i)), byte(at(i + 1)), byte(at(i + 2)), byte(at(i + 3))};
        std::uint32_t v;
        if (t->family == kFamilyWord32) {
          v = b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24;
        } else if (t->family == kFamilyOffsetPack) {
          // Offset binary; padding past the window stays 0.
          for (std::uint32_t k = 0; k < 4; ++k) b[k] = i + k < n ? (b[k] + 0x80u) & 0xFFu : 0;
          v = b[0] | b[2] << 8 | b[1] << 16 | b[3] << 24;
        } else {
          v = b[1] | b[3] << 8 | b[0] << 16 | b[2] << 24;
        }
        exportWord32(t, v, bin, text);
      }
    } else if (t->packed24) {
      for (std::uint32_t i = 0; i < n; i += 3) {
        std::uint32_t v = byte(at(i)) | byte(at(i + 1)) << 8 | byte(at(i + 2)) << 16;
        // exportWord24 takes a signed value, so the third weight's sign bit has to fill the top
        // byte.
        if (v & 0x800000u) v |= 0xFF000000u;  // sign-extended from bit 23
        exportWord24(static_cast<std::int32_t>(v), bin, text);
      }
    } else {
      // Two weights per word, the first in the low byte: 1 and -2 give 0xFE01. An odd last weight
      // gets a zero high byte.
      for (std::uint32_t i = 0; i < n; i += 2) word16(byte(at(i)) | byte(at(i + 1)) << 8);
    }
  }
};

// Older layout: every word through exportNetWord.
int writeV12(const nn_cnn* rt, EmbeddedTarget* t, std::FILE* bin, std::FILE* text, const char* label,
             NetWriter* wr) {
  const std::uint32_t nIn = rt->nIn, nHid = rt->nHid, nOut = rt->nOut;
  // Word index where the output units begin: five header words, then one scale and the paired
  // weights per hidden unit. With nIn 3 and nHid 2 that is 5 + 2 + 2 * 2 = 11.
  const std::uint64_t size = nHid + std::uint64_t{(nIn + 1) / 2} * nHid + 5;
  if (nHid > 255 || nIn > 255 || size > 65535) return kExportTooLarge;  // nHid and nIn share one word
  auto put = [&](std::uint32_t v) { exportNetWord(t, static_cast<std::uint16_t>(v), bin, text, label); };
  put(780);
  put(nOut);
  put(nHid * 256 + nIn);
  put(5);
  put(static_cast<std::uint32_t>(size));
  // A unit is its scale followed directly by its weights, whereas writeV14 keeps scales and
  // weights in separate blocks.
  auto unit = [&](std::int16_t scale, const std::int8_t* row, std::uint32_t length) {
    put(static_cast<std::uint16_t>(scale));
    for (std::uint32_t i = 0; i < length; i += 2) {
      const std::uint32_t lo = static_cast<std::uint32_t>(wr->weight(row, length, i)) & 0xFFu;
      const std::uint32_t hi = static_cast<std::uint32_t>(wr->weight(row, length, i + 1)) & 0xFFu;
      put(lo | hi << 8);
    }
  };
  for (std::uint32_t j = 0; j < nHid; ++j) unit(rt->hiddenScales[j], rt->rowPointers[j], nIn);
  for (std::uint32_t k = 0; k < nOut; ++k) unit(rt->outputScales[k], rt->outputRows[k], nHid);
  return 0;
}

// Groups output rows by their leading zeros, works out the offsets of the four data blocks, then
// writes header, hidden scales, hidden weights, output scales and output weights. The write order
// must match the offsets.
int writeV14(const nn_cnn* rt, EmbeddedTarget* t, NetWriter* wr) {
  const std::uint32_t nIn = rt->nIn, nHid = rt->nHid, nOut = rt->nOut;
  Segment* segs = DBAllocArray<Segment>(std::uint64_t{nOut} + 1);
  std::uint32_t segCount = 0;
  for (std::uint32_t u = 0; u < nOut; ++u) {
    const std::uint32_t lead = rowLeadingZeros(rt, u, kZeroRun), trail = rowTrailingZeros(rt, u, kZeroRun);
    if (segCount > 0) {
      Segment& g = segs[segCount - 1];
      // Rows are compared with the segment's first row, not with its running minimum, so a slow
      // drift cannot stretch a segment. With leads 100, 150 and 200 the second row joins (gap 50)
      // and the third starts a new segment (gap 100).
      const std::uint32_t firstLead = rowLeadingZeros(rt, g.first, kZeroRun);
      const std::uint32_t gap = lead > firstLead ? lead - firstLead : firstLead - lead;
      if (gap < kZeroRun) {
        if (lead < g.lead) g.lead = lead;
        if (trail < g.trail) g.trail = trail;
        g.last = u;
        continue;
      }
    }
    segs[segCount++] = Segment{lead, trail, u, u, 0};
  }
  for (std::uint32_t i = 0; i < segCount; ++i) {
    Segment& g = segs[i];
    // Rounding lead down only stores a few more zeros, but it must come before trail and width are
    // derived from it. With nHid 200, lead 70 and trail 66, lead becomes 68 and width (66 + 3) &
    // ~3 = 68.
    g.lead &= ~3u;
    // An all-zero row counts as both leading and trailing zeros: its window is empty, not negative.
    if (g.trail > nHid - g.lead) g.trail = nHid - g.lead;
    g.width = (nHid - g.lead - g.trail + 3) & ~3u;
  }
  // Fewer than two segments use the short header of ten words (20 bytes) and store full output
  // rows. Otherwise the fixed part is 14 words (28 bytes), plus four words per segment.
  const std::uint32_t H = segCount < 2 ? 14 : 16;
  const std::uint64_t base = H == 16 ? 8 * std::uint64_t{segCount} + 28 : 20;
  auto round4 = [](std::uint64_t v) { return (v + 3) & ~std::uint64_t{3}; };
  // Scale blocks are padded to four bytes, matched below by an extra zero word for an odd count: 5
  // scales take 12 bytes, not 10.
  const std::uint64_t S1 = round4(2 * std::uint64_t{nHid}), S3 = round4(2 * std::uint64_t{nOut});
  std::uint64_t W;
  if (t->uVariant)
    W = std::uint64_t{nIn} * nHid;
  else if (t->packed24)
    W = std::uint64_t{(nIn + 2) / 3} * nHid;
  else if (t->family == kFamilyWord32 || t->family == kFamilyOffsetPack || t->family == kFamilyPack4)
    W = std::uint64_t{(nIn + 3) / 4} * 2 * nHid;
  else
    W = std::uint64_t{(nIn + 1) / 2} * nHid;
  const std::uint64_t S2 = 2 * W;
  std::uint64_t starts[4];
  // Offsets count bytes on 8-bit targets and 16-bit words elsewhere, except that kFamilyWord32
  // advances by one per 32-bit word of hidden weights. With nIn 8 and nHid 4 those weights add 8.
  if (t->wordBits == 8) {
    starts[0] = base;
    starts[1] = base + S1;
    starts[2] = base + S1 + S2;
    starts[3] = base + S1 + S2 + S3;
  } else {
    const std::uint64_t hiddenBytes = t->family == kFamilyWord32 ? S2 / 2 : S2;
    starts[0] = base / 2;
    starts[1] = (base + S1) / 2;
    starts[2] = (base + S1 + hiddenBytes) / 2;
    starts[3] = (base + S1 + hiddenBytes + S3) / 2;
  }
  // The header's sizes are 16-bit words: a network they cannot describe is refused.
  bool fits = W < 32768 && S1 <= 65535 && S3 <= 65535 && segCount <= 65535;
  for (std::uint64_t s : starts) fits = fits && s <= 65535;
  if (!fits) {
    DBFree(segs);
    return kExportTooLarge;
  }
  wr->word16(H);
  wr->word16(3);
  wr->word16(nIn);
  wr->word16(nHid);
  wr->word16(nOut);
  for (std::uint64_t s : starts) wr->word16(static_cast<std::uint32_t>(s));
  // The top bit of the code word marks one weight per word.
  wr->word16(t->codeWord + (t->uVariant ? 0x8000u : 0u));
  if (H == 16) {
    wr->word16(segCount);
    wr->word16(0);
    wr->word16(0);
    wr->word16(0);
    for (std::uint32_t i = 0; i < segCount; ++i) {
      wr->word16(segs[i].width);
      wr->word16(segs[i].lead);
      wr->word16(segs[i].first);
      wr->word16(segs[i].last);
    }
  }
  for (std::uint32_t j = 0; j < nHid; ++j) wr->word16(static_cast<std::uint16_t>(rt->hiddenScales[j]));
  if (nHid & 1) wr->word16(0);
  for (std::uint32_t j = 0; j < nHid; ++j) wr->window(rt->rowPointers[j], nIn, 0, nIn);
  for (std::uint32_t k = 0; k < nOut; ++k) wr->word16(static_cast<std::uint16_t>(rt->outputScales[k]));
  if (nOut & 1) wr->word16(0);
  if (H == 14) {
    for (std::uint32_t k = 0; k < nOut; ++k) wr->window(rt->outputRows[k], nHid, 0, nHid);
  } else {
    // Segments follow each other without gaps, so the rows still come out in order from 0 to nOut
    // - 1.
    for (std::uint32_t i = 0; i < segCount; ++i)
      for (std::uint32_t k = segs[i].first; k <= segs[i].last; ++k)
        wr->window(rt->outputRows[k], nHid, segs[i].lead, segs[i].width);
  }
  DBFree(segs);
  return 0;
}

}  // namespace

// Returns 0 when everything was written unclamped. A null target code, network or row table gives
// kNetExportClamped before any file is opened.
int exportNeuralNet(const nn_cnn* rt, const nn_descript3* /*names*/, const char* netLabel, const char* comment,
                    const char* textPath, const char* binPath, std::int32_t version, const char* targetCode) {
  if (!targetCode) return kNetExportClamped;
  EmbeddedTarget target;
  if (embeddedTargetLookup(targetCode, &target) != 0) {
    std::puts("ERROR: UNKNOWN TARGET");
    return kNetExportUnknownTarget;
  }
  if (!rt || !rt->rowPointers) return kNetExportClamped;
  if (!netLabel) netLabel = "";
  if (!comment) comment = "";
  // Any version other than 12 gets the newer layout, unless the third and fourth characters of the
  // target code are "34". The length test must come first to keep the indexing in range.
  const bool v12 = version == 12 || (std::strlen(targetCode) >= 4 && targetCode[2] == '3' && targetCode[3] == '4');
  std::FILE* text = nullptr;
  std::FILE* bin = nullptr;
  if (!exportOpen(textPath, "w", &text)) return kExportFileError;
  // Without a binary path no network data is written: the text file is only opened and closed.
  if (!binPath) return exportClose(&text) ? 0 : kExportFileError;
  if (!exportOpen(binPath, "wb", &bin)) {
    exportClose(&text);
    return kExportFileError;
  }
  if (text) {
    std::fprintf(text, "/* Speech Recognition Neural Net file V%s for %s platform */\n/* %s */\n", v12 ? "12" : "14",
                 targetCode, kExportNotice);
    std::fprintf(text, "/* %s */\n", comment);
    exportArrayPreamble(&target, text, "nn", netLabel);
  }
  NetWriter wr{&target, bin, text};
  int rc = v12 ? writeV12(rt, &target, bin, text, netLabel, &wr) : writeV14(rt, &target, &wr);
  if (text) std::fputs("};\n", text);
  // Both closes run before their results are combined; joining the calls with && would leave bin
  // open when closing text fails.
  const bool closedText = exportClose(&text);
  const bool closedBin = exportClose(&bin);
  if (rc == 0 && !(closedText && closedBin)) rc = kExportFileError;
  // Clamping is reported last, so it never hides a size or file error. The files are complete in
  // this case, with the clamped weights in them.
  if (rc == 0 && (wr.overflow != 0 || wr.underflow != 0)) rc = kNetExportClamped;
  return rc;
}

}  // namespace kvr
