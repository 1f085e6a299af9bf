/*
 * Computes integer MFCC features in two stages: build() turns the parameters into tables and
 * sizes, and run() feeds overlapping frames through analyse() using only those tables. analyse()
 * takes one frame through pre-emphasis, window, scaled FFT, filter bank, logarithm and cosine
 * transform. run() then walks the finished frames again to remove a running mean and form
 * difference features. Rounding is part of the result, so the order of shifts, clamps and
 * divisions matters as much as the formulas. Constants is not changed after build(), while the
 * running mean lives only inside one run() call.
 */
#include "support/mfcc_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace kvrtest::mfccref {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Halves go towards plus infinity, also below zero: 2.5 gives 3 and -2.5 gives -2.
long roundHalfUp(double x) { return static_cast<long>(std::floor(x + 0.5)); }
// The range is symmetric, so -32768 is never produced; clampS16 below keeps the full 16-bit range
// for the FFT.
long clampOut(long long v) { return v < -32767 ? -32767 : v > 32767 ? 32767 : static_cast<long>(v); }
long clampS16(long long v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : static_cast<long>(v); }

double melOf(double f) { return 2595.0 * std::log10(1.0 + f / 700.0); }

}  // namespace

Constants build(const Params& p) {
  Constants c;
  const double rate = p.rate;
  c.S = roundHalfUp(double(p.shiftMs) * rate / 1000.0);
  c.L = roundHalfUp(double(p.windowMs) * rate / 1000.0);
  c.N = 0;
  // N becomes the smallest power of two that holds the window, so L = 400 gives N = 512. A window
  // of one sample or less leaves N at 0.
  if (c.L > 1) {
    c.N = 1;
    while (c.N < c.L) c.N *= 2;
  }
  c.numCep = p.numCep;
  c.D = p.deltaWindow;
  // W + 1 caps the divisor of the running mean in run(). A 10 ms shift gives W = 49, so the mean
  // settles to a weight of 1/50 per frame.
  c.W = roundHalfUp(500.0 / double(p.shiftMs)) - 1;
  c.numFilters = p.numFilters;

  // Edges are evenly spaced in mel from 0 Hz to half the rate, and edgeHz converts edge i back to
  // Hz. At 16 kHz with 24 filters the step is about 118.3 mel, which puts edge 1 near 77.5 Hz.
  const double step = melOf(rate / 2.0) / double(p.numFilters);
  auto edgeHz = [&](long i) { return 700.0 * (std::pow(10.0, double(i) * step / 2595.0) - 1.0); };
  c.first = -1;
  for (long i = 0; i < c.numFilters; ++i)
    if (std::floor(edgeHz(i)) > 0) {
      c.first = i;
      break;
    }
  c.last = -1;
  for (long i = c.numFilters - 1; i >= 0; --i)
    if (std::floor(edgeHz(i)) <= rate / 2.0) {
      c.last = i;
      break;
    }
  auto bin = [&](long i) { return static_cast<long>(std::ceil(edgeHz(i) * double(c.N) / rate)); };

  // Channel k spans bins bin(k-1) .. bin(k+1)-1; its weights are stored in a
  // run of bin(k+1) - bin(k-1) entries.
  long start = 0;
  // The loop includes c.last, so the ranges get one more entry than firstBin and the weights,
  // which stop before it. analyse() must therefore also stop before c.last.
  for (long k = c.first; k <= c.last; ++k) {
    const long count = bin(k + 1) - bin(k - 1);
    c.rangeStart.push_back(start);
    c.rangeEnd.push_back(start + count - 1);
    if (k < c.last) {
      const long lo = bin(k - 1), pk = bin(k), hi = bin(k + 1);
      c.firstBin.push_back(lo);
      // Triangle from 0 at lo up to 32768 at pk and down again, with hi left out because its
      // weight would be 0. For lo = 0, pk = 3, hi = 6 the weights are 0, 10923, 21845, 32768,
      // 21845, 10923. Neither division can be by zero, since j < pk needs pk > lo and j > pk needs
      // hi > pk.
      for (long j = lo; j < hi; ++j) {
        double w;
        if (j == pk)
          w = 32768.0;
        else if (j < pk)
          w = double(j - lo) * 32768.0 / double(pk - lo);
        else
          w = double(hi - j) * 32768.0 / double(hi - pk);
        c.weights.push_back(roundHalfUp(w));
      }
    }
    start += count;
  }

  for (long n = 0; n < c.L; ++n) {
    const double h = 0.54 - 0.46 * std::cos(2.0 * kPi * double(n) / double(c.L - 1));
    // Rounds in Q16 and then halves with truncation, which can differ from rounding straight to
    // Q15. A peak of h = 1 would give 32768, hence the cap.
    long w = roundHalfUp(65536.0 * h) / 2;
    if (w > 32767) w = 32767;
    c.window.push_back(w);
  }

  const long K = c.K();
  for (long q = 0; q < c.numCep; ++q) {
    if (q == 0) {
      c.lifter.push_back(roundHalfUp(256.0 / double(K)));
    } else {
      // Single precision is deliberate in effect: evaluating the power or the cosine below in
      // double could move a value across a rounding boundary. Dividing by K here normalises the
      // cosine sum in analyse().
      const float prod = 256.0f * std::pow(float(q), 0.6f);
      c.lifter.push_back(roundHalfUp(double(prod) / double(K)));
    }
  }
  const float piF = static_cast<float>(kPi);
  for (long q = 0; q < c.numCep; ++q)
    for (long j = 0; j < K; ++j) {
      const float arg = (float(j) + 0.5f) * float(q) * piF / float(K);
      c.dct.push_back(static_cast<long>(std::floor(256.0f * std::cos(arg) + 0.5f)));
    }

  // Direct cosines here (the engine uses a recurrence): the rounded values must agree.
  for (long i = 0; i <= c.N / 4; ++i) c.twiddles.push_back(roundHalfUp(256.0 * std::cos(2.0 * kPi * double(i) / double(c.N))));

  // x stays unrounded from step to step, and the logarithm is taken from it, not from the rounded
  // threshold. Small thresholds repeat (the first four are all 1), while the last is about 1.7e9
  // and so stays below 2^31.
  double x = 1.0;
  for (int i = 0; i < 180; ++i) {
    if (i > 0) x *= 1.126098090464291;
    c.logThresholds.push_back(i == 0 ? 1 : roundHalfUp(x));
    c.logValues.push_back(i == 0 ? 0 : clampOut(static_cast<long long>(std::trunc(1024.0 * std::log(x)))));
  }
  for (long i = 0; i < 24; ++i) c.expCorrections.push_back((22713 * i + 16) >> 5);
  return c;
}

namespace {

// Correction for 2^t in the log domain: t x ln 2 in Q10, odd in t.
long long lnTwoTimes(const Constants& c, long long t) {
  const long long a = t < 0 ? -t : t;
  const long long v = a < static_cast<long long>(c.expCorrections.size()) ? c.expCorrections[a] : (22713 * a + 16) >> 5;
  return t < 0 ? -v : v;
}

}  // namespace

FrameOut analyse(const Constants& c, const std::int16_t* x, long before) {
  const long L = c.L, N = c.N, M = N / 2;
  std::vector<long long> v(N, 0);
  long long peak = 0;
  // Pre-emphasis subtracts 31785/32768 of the previous sample, so a steady 1000 leaves 1000 - 970
  // = 30. The window is read up to its middle and mirrored. Shifting by 16 with a Q15 window also
  // halves the sample.
  for (long n = 0; n < L; ++n) {
    const long long prev = n == 0 ? before : x[n - 1];
    const long long y = clampOut(x[n] - ((prev * 31785) >> 15));
    const long w = n < L / 2 ? c.window[n] : c.window[L - 1 - n];
    v[n] = (y * w) >> 16;
    peak = std::max(peak, std::llabs(v[n]));
  }

  // Block exponent e: scale the peak into (10921/4, 10921/2], never up by more than 2^10.
  long e = -1;
  if (peak >= 1) {
    long j = 0;
    if (peak <= 10921) {
      while (double(peak) * std::ldexp(1.0, j + 1) <= 10921.0) ++j;
    } else {
      while (double(peak) * std::ldexp(1.0, j) > 10921.0) --j;
    }
    // Example: a peak of 1000 gives j = 3 (8000 fits, 16000 does not), so e = 2 and the peak
    // becomes 4000. A peak of 1 would give 12 and is held to 10. For a silent frame e stays -1 and
    // the zeros are left alone.
    e = std::min(j - 1, 10L);
    for (long n = 0; n < L; ++n) v[n] = e >= 0 ? v[n] * (1LL << e) : v[n] >> (-e);
  }

  // The N real samples are packed as M complex ones, even indexes in re and odd in im, so a
  // half-size FFT is enough.
  std::vector<long long> re(M), im(M);
  for (long i = 0; i < M; ++i) {
    re[i] = v[2 * i];
    im[i] = v[2 * i + 1];
  }
  int bits = 0;
  while ((1L << bits) < M) ++bits;
  for (long i = 0; i < M; ++i) {
    long r = 0;
    for (int b = 0; b < bits; ++b)
      if (i & (1L << b)) r |= 1L << (bits - 1 - b);
    // Swapping only when r > i handles each bit-reversed pair once; a second swap would undo the
    // first.
    if (r > i) {
      std::swap(re[i], re[r]);
      std::swap(im[i], im[r]);
    }
  }
  // Reads cosine and sine of 2 pi k / M from the quarter-wave table. Beyond N / 8 the cosine is
  // negative and is mirrored.
  auto cosSin = [&](long k, long long& wr, long long& wi) {
    if (k < N / 8) {
      wr = c.twiddles[2 * k];
      wi = c.twiddles[2 * (N / 8 - k)];
    } else {
      wr = -c.twiddles[2 * (N / 4 - k)];
      wi = c.twiddles[2 * (k - N / 8)];
    }
  };
  long g = 0;
  long long lastMax = 0;
  for (long sp = 1; sp < M; sp *= 2) {
    // A butterfly grows a component less than threefold, and 3 x 10922 = 32766 still fits 16 bits.
    // Above that limit the next pass halves its output, and g counts the halvings for the
    // logarithm to undo.
    const int s = (sp > 1 && lastMax > 10922) ? 1 : 0;
    g += s;
    long long mx = 0;
    for (long base = 0; base < M; base += 2 * sp)
      for (long m = 0; m < sp; ++m) {
        long long wr, wi;
        cosSin(m * M / (2 * sp), wr, wi);
        const long a = base + m, b = a + sp;
        const long long tr = clampS16((re[b] * wr - im[b] * wi) >> 8);
        const long long ti = clampS16((re[b] * wi + im[b] * wr) >> 8);
        const long long ar = re[a], ai = im[a];
        re[b] = clampS16((ar - tr) >> s);
        im[b] = clampS16((ai - ti) >> s);
        re[a] = clampS16((ar + tr) >> s);
        im[a] = clampS16((ai + ti) >> s);
        for (long long q : {re[a], im[a], re[b], im[b]}) mx = std::max(mx, std::llabs(q));
      }
    lastMax = mx;
  }
  const int f = lastMax > 8192 ? 1 : 0;
  g += f;

  const long long r0 = (re[0] + im[0]) >> f;
  const long long rn = (re[0] - im[0]) >> f;
  re[M / 2] >>= f;
  im[M / 2] >>= f;
  // Separates the packed spectrum into the bins m and M - m of the real signal. Both are read
  // before either is written. Here wr holds the sine and wi the cosine of 2 pi m / N.
  for (long m = 1; m < M / 2; ++m) {
    const long p = M - m;
    const long long a = (re[p] - re[m]) >> (f + 1);
    const long long b = (im[m] + im[p]) >> (f + 1);
    const long long cc = (re[m] + re[p]) >> (f + 1);
    const long long d = (im[m] - im[p]) >> (f + 1);
    const long long wr = c.twiddles[N / 4 - m], wi = c.twiddles[m];
    const long long u = clampS16((a * wr - b * wi) >> 8);
    const long long vv = clampS16((b * wr + a * wi) >> 8);
    re[m] = clampS16(cc - u);
    im[m] = clampS16(vv + d);
    re[p] = clampS16(cc + u);
    im[p] = clampS16(vv - d);
  }
  auto power = [&](long bin) -> unsigned long long {
    if (bin == 0) return static_cast<unsigned long long>(r0 * r0);
    if (bin >= M) return static_cast<unsigned long long>(rn * rn);
    return static_cast<unsigned long long>(re[bin] * re[bin] + im[bin] * im[bin]);
  };

  FrameOut out;
  for (long k = c.first; k < c.last; ++k) {
    const long i = k - c.first;
    unsigned long long acc = 0;
    long sh = 0;
    // acc x 2^sh stands for the channel energy. V x Wt / 32768 is summed from the low and high 16
    // bits of V, each truncated separately: V = 100000 with Wt = 16384 gives 17232 + 32768 =
    // 50000.
    for (long wIdx = c.rangeStart[i]; wIdx <= c.rangeEnd[i]; ++wIdx) {
      const unsigned long long Wt = static_cast<unsigned long long>(c.weights[wIdx]);
      const unsigned long long V = power(c.firstBin[i] + (wIdx - c.rangeStart[i]));
      unsigned long long term;
      if (Wt == 32768) {
        term = V;
      } else {
        acc += ((V % 65536) * Wt) >> (sh + 15);
        term = Wt * (V >> 16) * 2;
      }
      acc += term >> sh;
      while (acc >= (1ULL << 31)) {
        acc /= 2;
        ++sh;
      }
    }
    const unsigned long long top = static_cast<unsigned long long>(c.logThresholds[179]);
    // Bringing acc below the last threshold keeps hi at 179 or less in the search, so hi is a
    // valid index.
    while (acc >= top && acc > 2) {
      acc /= 2;
      ++sh;
    }
    long energy = 0;
    if (acc >= 2) {
      long lo = 0, hi = 180;
      while (hi - lo > 1) {
        const long mid = (lo + hi) / 2;
        if (acc < static_cast<unsigned long long>(c.logThresholds[mid]))
          hi = mid;
        else
          lo = mid;
      }
      unsigned long long dd = acc - c.logThresholds[lo];
      unsigned long long rr = c.logThresholds[hi] - c.logThresholds[lo];
      while (dd > 1048576) {
        dd /= 2;
        rr /= 2;
      }
      long long value = 0;
      if (rr != 0)
        value = static_cast<long long>(dd * static_cast<unsigned long long>(c.logValues[hi] - c.logValues[lo]) / rr) +
                c.logValues[lo];
      // Samples were scaled by 2^(e - g), so power carries twice that exponent, and sh was divided
      // out of acc. With e = 2, g = 1, sh = 3 the exponent is -1 and 710 is added.
      energy = clampOut(value - lnTwoTimes(c, 2LL * (e - g) - sh));
    }
    out.logEnergies.push_back(energy);
  }

  const long K = c.K();
  for (long q = 0; q < c.numCep; ++q) {
    long long sum = 0;
    for (long j = 0; j < K; ++j) sum += static_cast<long long>(out.logEnergies[j]) * c.dct[q * K + j];
    out.cepstra.push_back(K > 0 ? clampOut(((sum >> 8) * c.lifter[q]) >> 8) : 0);
  }
  return out;
}

Result run(const Constants& c, const std::vector<std::int16_t>& samples) {
  Result res;
  const long n = static_cast<long>(samples.size());
  // A trailing part shorter than a window is dropped: 16000 samples with L = 400 and S = 160 give
  // 98 frames. The early return below matters because cep() cannot clamp an index when there are
  // no frames.
  const long T = n >= c.L ? (n - c.L) / c.S + 1 : 0;
  for (long i = 0; i < T; ++i) res.frames.push_back(analyse(c, samples.data() + i * c.S, i == 0 ? 0 : samples[i * c.S - 1]));
  if (T == 0) return res;

  const long D = c.D, h = D / 2, nc = c.numCep;
  // Frame j of the padded stream: the first frame repeats before the start, the last after the end.
  auto cep = [&](long j, long q) -> long long { return res.frames[std::clamp(j, 0L, T - 1)].cepstra[q]; };
  std::vector<long long> mean(nc, 0);
  for (long F = h; F <= T - 1 + h; ++F) {
    const long centre = F - h;
    res.levels.push_back(static_cast<std::int16_t>(cep(centre, 0)));

    // The running mean reads ring slot (F + 1 - D) mod D, the difference taken
    // in unsigned 32 bits; that slot holds the latest frame j <= F with j = slot (mod D).
    const std::uint32_t u = static_cast<std::uint32_t>(F + 1 - D);
    const long slot = static_cast<long>(u % static_cast<std::uint32_t>(D));
    const long back = ((F - slot) % D + D) % D;
    const long jx = F - back;
    // With D = 5, F = 2 wraps u to a huge value, so k is W + 1. At F = 4, u is 0 and k is 1, which
    // discards the earlier mean and restarts it from frame 0. From then on k grows by one per
    // frame up to W + 1.
    const long long k = u <= static_cast<std::uint32_t>(c.W) ? static_cast<long long>(u) + 1 : c.W + 1;
    for (long q = 0; q < nc; ++q) mean[q] = clampOut((cep(jx, q) + mean[q] * (k - 1)) / k);

    std::vector<std::int16_t> vec(3 * nc);
    for (long q = 0; q < nc; ++q) {
      auto cc = [&](long j) { return cep(centre + j, q); };
      const long long m = mean[q];
      long long st, de, ac;
      // Each delta window has its own scaling, and the shifts round down while the divisions
      // truncate towards zero, so terms cannot be regrouped freely. Neighbours outside the
      // recording come from the padding in cep().
      switch (D) {
        case 3:
          st = cc(0) - m;
          de = cc(1) - cc(-1);
          ac = cc(1) + cc(-1) - 2 * cc(0);
          break;
        case 5:
          st = 2 * (cc(0) - m);
          de = cc(1) + cc(2) - cc(-1) - cc(-2);
          ac = cc(2) + cc(-2) - 2 * cc(0);
          break;
        case 7:
          st = 2 * (cc(0) - m);
          de = cc(1) + cc(2) - cc(-1) - cc(-2);
          ac = (2 * cc(-3) + cc(-2) - cc(-1) - 4 * cc(0) - cc(1) + cc(2) + 2 * cc(3)) >> 1;
          break;
        default:
          st = ((cc(0) - m) >> 5) * 128;
          de = ((cc(1) >> 5) + (cc(2) >> 4) - (cc(-1) >> 5) - (cc(-2) >> 4)) * 128 / 10;
          ac = ((cc(-4) >> 3) + (cc(-3) >> 3) + (cc(-2) >> 5) - (cc(-1) >> 3) - 5 * (cc(0) >> 4) - (cc(1) >> 3) +
                (cc(2) >> 5) + (cc(3) >> 3) + (cc(4) >> 3)) *
               128 / 100;
          break;
      }
      vec[q] = static_cast<std::int16_t>(clampOut(st));
      vec[nc + q] = static_cast<std::int16_t>(clampOut(de));
      vec[2 * nc + q] = static_cast<std::int16_t>(clampOut(ac));
    }
    res.vectors.push_back(std::move(vec));
  }
  return res;
}

}  // namespace kvrtest::mfccref
