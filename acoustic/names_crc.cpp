// The names signature, computed a byte at a time over the big-endian form of
// the 16-bit values that enter it. Equivalent to feeding each value's bits
// MSB first into a 32-bit register: a bit differing from bit 31 shifts in
// the polynomial.
#include <array>

#include "acoustic/names.h"

namespace kvr {

namespace {

constexpr std::uint32_t kPolynomial = 0xDEADBEEFu;

constexpr std::array<std::uint32_t, 256> makeTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : c << 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<std::uint32_t, 256> kTable = makeTable();

struct Crc {
  std::uint32_t reg = 0;
  void byte(std::uint8_t b) { reg = (reg << 8) ^ kTable[((reg >> 24) ^ b) & 0xFFu]; }
  void u16(std::uint16_t v) {
    byte(static_cast<std::uint8_t>(v >> 8));
    byte(static_cast<std::uint8_t>(v));
  }
  void list(const std::uint16_t* v, std::uint64_t n) {
    if (!v) return;
    for (std::uint64_t i = 0; i < n; ++i) u16(v[i]);
  }
};

bool countsForSpeaker(const nn_map& m) { return m.minDur != 0 && m.maxDur != 0; }

std::uint32_t signature(const nn_descript3* names, bool speaker) {
  Crc crc;
  crc.u16(names->nPhones);
  std::uint16_t nMaps = names->nMaps;
  if (speaker) {
    nMaps = 0;  // counted modulo 65536
    for (std::uint32_t i = 0; i < names->nMaps && names->maps; ++i)
      if (countsForSpeaker(names->maps[i])) nMaps = static_cast<std::uint16_t>(nMaps + 1);
  }
  crc.u16(nMaps);
  crc.u16(names->nModels);
  // Pool bytes are widened with a zero high byte.
  for (std::uint32_t i = 0; i < names->modelPoolSize && names->modelPool; ++i)
    crc.u16(static_cast<std::uint8_t>(names->modelPool[i]));
  for (std::uint32_t i = 0; i < names->nPhones && names->phones; ++i) {
    const nn_triphone& p = names->phones[i];
    crc.u16(p.midModel);
    crc.u16(p.minDur);
    crc.u16(p.maxDur);
    crc.list(p.leftModels, p.nLeft);
    crc.list(p.rightModels, p.nRight);
    crc.list(p.table, p.tableLen);
  }
  for (std::uint32_t i = 0; i < names->nMaps && names->maps; ++i) {
    const nn_map& m = names->maps[i];
    if (speaker && !countsForSpeaker(m)) continue;
    crc.u16(m.phone);
    crc.u16(m.minDur);
    crc.u16(m.maxDur);
  }
  return crc.reg;
}

}  // namespace

std::uint32_t Descript3_crc(const nn_descript3* names) { return signature(names, false); }

std::uint32_t Descript3_speakerCrc(const nn_descript3* names) { return signature(names, true); }

}  // namespace kvr
