#include "acoustic/g721.h"

#include <cstdlib>

#include "core/fixed.h"
#include "core/heap.h"

namespace kvr {

namespace {

// Stored 16-bit state and intermediate values narrow as the algorithm's
// registers do (two's complement, modular in C++20).
constexpr std::int16_t narrow16(int v) { return static_cast<std::int16_t>(v); }

constexpr int kPower2[15] = {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000};
// Quantiser decision levels (log domain, normalised by the step size).
constexpr int kQuantTable[7] = {-124, 80, 178, 246, 300, 349, 400};
// Inverse quantiser: log magnitude of each code.
constexpr int kDqlnTable[16] = {-2048, 4, 135, 213, 273, 323, 373, 425, 425, 373, 323, 273, 213, 135, 4, -2048};
// Scale factor multipliers W(I).
constexpr int kWiTable[16] = {-12, 18, 41, 64, 112, 198, 355, 1122, 1122, 355, 198, 112, 64, 41, 18, -12};
// Transition weights F(I) of the adaptation speed control.
constexpr int kFiTable[16] = {0, 0, 0, 0x200, 0x200, 0x200, 0x600, 0xE00, 0xE00, 0x600, 0x200, 0x200, 0x200, 0, 0, 0};

// Index of the first entry above val, or size.
int quan(int val, const int* table, int size) {
  int i = 0;
  while (i < size && val >= table[i]) ++i;
  return i;
}

int predictorPole(const G721State* s) { return g721_fmult(s->a[1] >> 2, s->sr[1]) + g721_fmult(s->a[0] >> 2, s->sr[0]); }

// Quantiser step size: a mix of the unlocked and locked multipliers by the speed control.
int stepSize(const G721State* s) {
  if (s->ap >= 256) return s->yu;
  int y = s->yl >> 6;
  const int dif = s->yu - y;
  const int al = s->ap >> 2;
  if (dif > 0)
    y += (dif * al) >> 6;
  else if (dif < 0)
    y += (dif * al + 0x3F) >> 6;
  return y;
}

// 4-bit code of the difference d at step size y.
int quantize(int d, int y) {
  const int dqm = std::abs(d);
  const int exp = quan(dqm >> 1, kPower2, 15);
  const int mant = ((dqm << 7) >> exp) & 0x7F;
  const int dl = (exp << 7) + mant;
  const int dln = dl - (y >> 2);
  const int i = quan(dln, kQuantTable, 7);
  if (d < 0) return 15 - i;  // one's complement of i
  if (i == 0) return 15;     // a zero difference codes as the complement of 0
  return i;
}

// Quantised difference from a code's log magnitude; sign is bit 15 of the result.
int reconstruct(bool negative, int dqln, int y) {
  const int dql = dqln + (y >> 2);
  if (dql < 0) return negative ? -0x8000 : 0;
  const int dex = (dql >> 7) & 15;
  const int dqt = 128 + (dql & 127);
  // dex stays at or below 13 for any step size the update allows; the guard keeps the shift defined.
  const int dq = dex <= 14 ? (dqt << 7) >> (14 - dex) : (dqt << 8);
  return negative ? dq - 0x8000 : dq;
}

// Floating form of a magnitude: 4-bit exponent, 6-bit mantissa.
int floatForm(int mag) {
  const int exp = quan(mag, kPower2, 15);
  return (exp << 6) + ((mag << 6) >> exp);
}

struct Step {
  int y;
  int se;
  int sez;
};

Step predict(const G721State* s) {
  const int sezi = g721_predictorZero(s);
  Step st;
  st.sez = narrow16(sezi >> 1);
  st.se = narrow16((sezi + predictorPole(s)) >> 1);
  st.y = narrow16(stepSize(s));
  return st;
}

// Reconstruction and state update shared by encoder and decoder; returns sr (14-bit range).
int finish(int code, const Step& st, G721State* s) {
  const int dq = narrow16(reconstruct((code & 8) != 0, kDqlnTable[code], st.y));
  const int sr = narrow16(dq < 0 ? st.se - (dq & 0x3FFF) : st.se + dq);
  const int dqsez = narrow16(sr + st.sez - st.se);
  g721_update(st.y, kWiTable[code] * 32, kFiTable[code], dq, sr, dqsez, s);
  return sr;
}

}  // namespace

void g721_initState(G721State* s) {
  s->yl = 34816;
  s->yu = 544;
  s->dms = 0;
  s->dml = 0;
  s->ap = 0;
  for (int i = 0; i < 2; ++i) {
    s->a[i] = 0;
    s->pk[i] = 0;
    s->sr[i] = 32;
  }
  for (int i = 0; i < 6; ++i) {
    s->b[i] = 0;
    s->dq[i] = 32;
  }
  s->td = 0;
}

int g721_fmult(int an, int srn) {
  const int anmag = an > 0 ? an : ((-an) & 0x1FFF);
  const int anexp = quan(anmag, kPower2, 15) - 6;
  const int anmant = anmag == 0 ? 32 : anexp >= 0 ? anmag >> anexp : anmag << -anexp;
  const int wanexp = anexp + ((srn >> 6) & 0xF) - 13;
  const int wanmant = (anmant * (srn & 077) + 0x30) >> 4;
  const int retval = wanexp >= 0 ? ((wanmant << wanexp) & 0x7FFF) : (wanmant >> -wanexp);
  return (an ^ srn) < 0 ? -retval : retval;
}

int g721_predictorZero(const G721State* s) {
  int sezi = 0;
  for (int i = 0; i < 6; ++i) sezi += g721_fmult(s->b[i] >> 2, s->dq[i]);
  return sezi;
}

void g721_update(int y, int wi, int fi, int dq, int sr, int dqsez, G721State* s) {
  const int pk0 = dqsez < 0 ? 1 : 0;
  const int mag = dq & 0x7FFF;

  // Transition detector: a large difference after a data-like stretch.
  const int ylint = s->yl >> 15;
  const int ylfrac = (s->yl >> 10) & 0x1F;
  const int thr1 = (32 + ylfrac) << ylint;
  const int thr2 = ylint > 9 ? 31 << 10 : thr1;
  const int dqthr = (thr2 + (thr2 >> 1)) >> 1;
  const bool tr = s->td != 0 && mag > dqthr;

  // Quantiser scale factor adaptation.
  s->yu = narrow16(y + ((wi - y) >> 5));
  if (s->yu < 544)
    s->yu = 544;
  else if (s->yu > 5120)
    s->yu = 5120;
  s->yl += s->yu + ((-s->yl) >> 6);

  int a2p = 0;
  if (tr) {
    s->a[0] = s->a[1] = 0;
    for (int i = 0; i < 6; ++i) s->b[i] = 0;
  } else {
    const int pks1 = pk0 ^ s->pk[0];
    // Second pole coefficient.
    a2p = narrow16(s->a[1] - (s->a[1] >> 7));
    if (dqsez != 0) {
      const int fa1 = pks1 ? s->a[0] : -s->a[0];
      if (fa1 < -8191)
        a2p = narrow16(a2p - 0x100);
      else if (fa1 > 8191)
        a2p = narrow16(a2p + 0xFF);
      else
        a2p = narrow16(a2p + (fa1 >> 5));
      if (pk0 ^ s->pk[1]) {
        if (a2p <= -12160)
          a2p = -12288;
        else if (a2p >= 12416)
          a2p = 12288;
        else
          a2p -= 0x80;
      } else if (a2p <= -12416) {
        a2p = -12288;
      } else if (a2p >= 12160) {
        a2p = 12288;
      } else {
        a2p += 0x80;
      }
    }
    s->a[1] = narrow16(a2p);

    // First pole coefficient, limited by the second.
    s->a[0] = narrow16(s->a[0] - (s->a[0] >> 8));
    if (dqsez != 0) s->a[0] = narrow16(pks1 == 0 ? s->a[0] + 192 : s->a[0] - 192);
    const int a1ul = 15360 - a2p;
    if (s->a[0] < -a1ul)
      s->a[0] = narrow16(-a1ul);
    else if (s->a[0] > a1ul)
      s->a[0] = narrow16(a1ul);

    // Zero coefficients: leak, then move toward the sign agreement with dq.
    for (int i = 0; i < 6; ++i) {
      s->b[i] = narrow16(s->b[i] - (s->b[i] >> 8));
      if (mag != 0) s->b[i] = narrow16((dq ^ s->dq[i]) >= 0 ? s->b[i] + 128 : s->b[i] - 128);
    }
  }

  for (int i = 5; i > 0; --i) s->dq[i] = s->dq[i - 1];
  if (mag == 0)
    s->dq[0] = dq >= 0 ? 0x20 : narrow16(0xFC20);
  else
    s->dq[0] = narrow16(dq >= 0 ? floatForm(mag) : floatForm(mag) - 0x400);

  s->sr[1] = s->sr[0];
  if (sr == 0)
    s->sr[0] = 0x20;
  else if (sr > 0)
    s->sr[0] = narrow16(floatForm(sr));
  else if (sr > -32768)
    s->sr[0] = narrow16(floatForm(-sr) - 0x400);
  else
    s->sr[0] = narrow16(0xFC20);

  s->pk[1] = s->pk[0];
  s->pk[0] = static_cast<std::int16_t>(pk0);

  // Tone detector: a strongly negative second pole suggests a data signal.
  if (tr)
    s->td = 0;
  else
    s->td = a2p < -11776 ? 1 : 0;

  // Adaptation speed control.
  s->dms = narrow16(s->dms + ((fi - s->dms) >> 5));
  s->dml = narrow16(s->dml + ((fi * 4 - s->dml) >> 7));
  if (tr)
    s->ap = 256;
  else if (y < 1536 || s->td == 1 || std::abs(s->dms * 4 - s->dml) >= (s->dml >> 3))
    s->ap = narrow16(s->ap + ((0x200 - s->ap) >> 4));
  else
    s->ap = narrow16(s->ap + ((-s->ap) >> 4));
}

int g721_encodeSample(std::int16_t sample, G721State* s) {
  const int sl = sample >> 2;  // 14-bit dynamic range
  const Step st = predict(s);
  const int d = narrow16(sl - st.se);
  const int code = quantize(d, st.y);
  finish(code, st, s);
  return code;
}

std::int16_t g721_decodeCode(int code, G721State* s) {
  code &= 0x0F;
  const Step st = predict(s);
  const int sr = finish(code, st, s);
  return sat16(sr * 4);
}

std::uint8_t* g721_encodeBuffer(const std::int16_t* samples, std::uint64_t count, std::uint64_t* byteCount) {
  if (count == 0 || !samples) {
    if (byteCount) *byteCount = 0;
    return nullptr;
  }
  const std::uint64_t n = count / 2 + (count & 1);
  auto* out = DBAllocArray<std::uint8_t>(n);
  G721State state;
  g721_initState(&state);
  for (std::uint64_t i = 0; i < count; ++i) {
    const int code = g721_encodeSample(samples[i], &state);
    if (i & 1)
      out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | (code << 4));
    else
      out[i / 2] = static_cast<std::uint8_t>(code);
  }
  if (byteCount) *byteCount = n;
  return out;
}

std::int16_t* g721_decodeBuffer(const std::uint8_t* bytes, std::uint64_t n, std::uint64_t* count) {
  if (n == 0 || !bytes) {
    if (count) *count = 0;
    return nullptr;
  }
  auto* out = DBAllocArray<std::int16_t>(2 * n);
  G721State state;
  g721_initState(&state);
  for (std::uint64_t i = 0; i < n; ++i) {
    out[2 * i] = g721_decodeCode(bytes[i] & 0x0F, &state);
    out[2 * i + 1] = g721_decodeCode(bytes[i] >> 4, &state);
  }
  if (count) *count = 2 * n;
  return out;
}

}  // namespace kvr
