// Measures how well a phrase-spotting search spots its phrase, beside
// PocketSphinx's keyword spotter on the same audio (scripts/eval runs it).
//
//   eval-en-spot [--model FILE] [--search FILE] [--out DIR] [--jobs N]
//                [--offsets LIST] [--thresholds LIST] [--no-pocketsphinx]
//                [--conditions LIST] [--streams N] [--training-voices]
//                [WAVE LABELS]...
//
// Input: pairs of a WAVE file (any rate; converted to 16 kHz) and its label
// file, one line "<start ms> <end ms> <phrase>" per instance of the phrase
// (the format of models/en/demo.txt). Without input it synthesises its own
// held-out set (en_spot_eval.h): eval voices of tools/en/voices.txt, at least
// 200 phrase instances and 2 hours of distractor speech, in five conditions:
// clean, white noise at 15 and 5 dB SNR, babble at 15 and 5 dB; the set is
// kept in DIR/set and made again only when missing. --conditions keeps some
// of them (clean, white15, white5, babble15, babble5), --streams the first N
// streams of the set. --training-voices makes a set of another seed in the
// training voices instead (DIR/set-train), on which the search's parameters
// are chosen (tools/README.md).
//
// Per condition the search runs at its own setting and at every paramA
// offset of LIST (phrase-spotting key 0, 1/32 natural-log units; each point
// on a freshly loaded search), and PocketSphinx (pocketsphinx_continuous
// -kws, Debian's US English model) with the same phrase at every threshold of
// its LIST. For each: miss rate, false spots per hour of audio outside the
// phrases, and CPU seconds per second of audio. The table goes to standard
// output and DIR/results.txt, the DET curves (miss rate against false spots
// per hour) of both engines to DIR/det.svg, and the false spots and misses of
// the search's own setting, with the text around them, to DIR/errors.txt.
// Progress goes to standard error.
//
// Defaults: the committed models/en/acoustic.raw and spot-hey-computer.raw,
// DIR build/eval, jobs = the processors, offsets
// -800,-400,-200,-100,100,200,400,800,1600, thresholds
// 1e-50,1e-40,1e-30,1e-20,1e-10,1e-5,1.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acoustic/resample.h"
#include "acoustic/wave.h"
#include "core/gstring.h"
#include "core/heap.h"
#include "en_corpus.h"
#include "en_spot_eval.h"
#include "kvr.h"

using namespace enspot;

namespace {

constexpr std::size_t kPiece = 480;  // samples per pipe call (30 ms)

// Defaults that depend on the machine or the source tree are not set here: main replaces an empty
// model or search path and a job count of 0 after reading the command line.
struct Options {
  std::string model, search, out = "build/eval";
  std::uint32_t jobs = 0;
  std::vector<float> offsets = {-800, -400, -200, -100, 100, 200, 400, 800, 1600};
  std::vector<std::string> thresholds = {"1e-50", "1e-40", "1e-30", "1e-20", "1e-10", "1e-5", "1"};
  bool pocketsphinx = true;
  bool trainingVoices = false;
  std::uint32_t streams = 0;            // 0: all of the set
  std::vector<std::string> conditions;  // keys; empty: all
  std::vector<std::pair<std::string, std::string>> inputs;  // WAVE, LABELS
};

int usage() {
  std::fprintf(stderr,
               "usage: eval-en-spot [--model FILE] [--search FILE] [--out DIR] [--jobs N] [--offsets LIST]"
               " [--thresholds LIST] [--no-pocketsphinx] [--conditions LIST] [--streams N] [--training-voices]"
               " [WAVE LABELS]...\n");
  // Status 2 marks a wrong command line; failures while running end with 1.
  return 2;
}

std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// ---- Progress ----

class Progress {
 public:
  explicit Progress(std::string what) : what_(std::move(what)), start_(std::chrono::steady_clock::now()) {}
  // Shown at most twice a second on a terminal (once in 10 s into a file or
  // pipe), and at the end.
  void show(double done, double total) {
    const auto now = std::chrono::steady_clock::now();
    const double el = std::chrono::duration<double>(now - start_).count();
    // last_ is negative until something has been shown, so the first call gets through at once.
    // After the final line finished_ silences further calls, which lets parallel close with one
    // more call without printing that line twice. There is no lock in here: callers on several
    // threads must hold their own.
    if (finished_ || (done < total && last_ >= 0.0 && el - last_ < (tty_ ? 0.5 : 10.0))) return;
    finished_ = done >= total;
    last_ = el;
    char line[256];
    // The time left assumes the work goes on at the average pace so far: 3 of 12 done after 30 s
    // gives 30 * 9 / 3 = 90 s.
    if (done >= total)
      std::snprintf(line, sizeof line, "%s: done in %.0f s", what_.c_str(), el);
    else if (done > 0)
      std::snprintf(line, sizeof line, "%s: %.0f %%, %.0f s, about %.0f s left", what_.c_str(), 100.0 * done / total,
                    el, el * (total - done) / done);
    else
      std::snprintf(line, sizeof line, "%s: starting", what_.c_str());
    // On a terminal the line is rewritten in place, and padding to 78 columns wipes the rest of a
    // longer line before it. Into a file each report is a line of its own.
    std::fprintf(stderr, tty_ ? "\r%-78s" : "%s\n", line);
    if (tty_ && done >= total) std::fputc('\n', stderr);
    std::fflush(stderr);
  }

 private:
  std::string what_;
  std::chrono::steady_clock::time_point start_;
  double last_ = -1.0;
  bool tty_ = isatty(2) != 0;
  bool finished_ = false;
};

// Runs job(i) for i in [0, n) on `threads` threads, with progress.
template <class Job>
void parallel(std::size_t n, std::uint32_t threads, Progress& progress, Job job) {
  // Results must go into slots that belong to the index i, because jobs run side by side without a
  // lock. A job must not throw either: an exception that leaves a thread's function ends the
  // program.
  std::atomic<std::size_t> next{0}, done{0};
  std::mutex m;
  std::vector<std::thread> pool;
  for (std::uint32_t t = 0; t < std::max<std::uint32_t>(1, threads); ++t)
    pool.emplace_back([&] {
      // The atomic increment hands each index to exactly one thread, so a long job does not hold
      // up the rest. The counter runs past n by one for each thread, as that is how the threads
      // learn that they are finished.
      for (std::size_t i; (i = next++) < n;) {
        job(i);
        ++done;
        // Only the printing is serialised; the job has already run outside the lock.
        std::lock_guard<std::mutex> lock(m);
        progress.show(static_cast<double>(done), static_cast<double>(n));
      }
    });
  for (std::thread& t : pool) t.join();
  // With n = 0 no job reports anything, and this call alone prints the final line. Otherwise it is
  // normally ignored, since the last job has reported the end already.
  progress.show(static_cast<double>(n), static_cast<double>(n));
}

// ---- Input ----

// A label file: one "<start ms> <end ms> <text>" line per phrase instance.
bool readLabels(const std::string& path, std::vector<Span>* phrases, std::string* text, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read " + path;
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Blank lines are skipped but still counted, so the line number in an error message matches
    // the file.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream l(line);
    double a = 0, b = 0;
    std::string t, w;
    if (!(l >> a >> b) || a < 0 || b < a) {
      *why = path + ":" + std::to_string(number) + ": expected \"<start ms> <end ms> <phrase>\"";
      return false;
    }
    while (l >> w) t += (t.empty() ? "" : " ") + w;
    // The first text that is not empty wins. As main passes the same string for all label files,
    // it names the phrase for the whole run; texts that differ later on are not compared.
    if (text->empty()) *text = t;
    // 16 samples make a millisecond at 16 kHz, so 1250 ms becomes sample 20000. Fractions of a
    // sample are cut off.
    phrases->push_back({static_cast<std::uint64_t>(a * 16.0), static_cast<std::uint64_t>(b * 16.0)});
  }
  return true;
}

// Fills in the samples and the phrase spans only. The utterance lists stay empty, so error reports
// on recordings give times without any text around them.
bool readInput(const std::string& wave, const std::string& labels, Stream* s, std::string* text, std::string* why) {
  kvrSession_t* session = kvrSessionCreate();
  std::int16_t* raw = nullptr;
  std::uint64_t count = 0;
  std::uint32_t rate = 0;
  bool ok = kvrWaveFromFile(session, wave.c_str(), &raw, &count, &rate) == 1;
  // The message has to be copied now, while the session it comes from still exists.
  if (!ok) *why = wave + ": " + kvrGetLastError(session);
  if (ok && rate == kRate) {
    s->samples.assign(raw, raw + count);
  } else if (ok) {
    kvr::SampleRateConverter* c = kvr::createRateConverter(kRate, rate);
    ok = c != nullptr;
    if (!ok) *why = wave + ": cannot convert " + std::to_string(rate) + " Hz to 16 kHz";
    std::uint64_t n = 0;
    // Without samples the processing call is skipped, but the flush below still runs. What the
    // flush returns is appended after the converted samples, and both buffers are released here
    // once copied.
    if (ok && count) {
      std::int16_t* a = kvr::rateConverterProcess(c, raw, count, &n);
      s->samples.assign(a, a + n);
      kvr::DBFree(a);
    }
    if (ok) {
      std::int16_t* b = kvr::rateConverterFlush(c, &n);
      s->samples.insert(s->samples.end(), b, b + n);
      kvr::DBFree(b);
    }
    kvr::freeRateConverter(&c);
  }
  // Failures above only clear ok instead of returning, so that the buffer and the session are
  // released on this one path whatever happened.
  kvrFree(raw);
  kvrSessionDestroy(session);
  if (!ok) return false;
  if (!readLabels(labels, &s->phrases, text, why)) return false;
  // A label may end a little after the audio does; its end is pulled back to the last sample so
  // that the span stays inside the stream.
  for (Span& p : s->phrases) p.end = std::min<std::uint64_t>(p.end, s->samples.size());
  return true;
}

// ---- PocketSphinx ----

struct PsRun {
  std::vector<Spot> spots;
  double cpuSeconds = 0.0;
  // True only when the program ran and exited with status 0. Callers must test it before they use
  // the spots, because a failed run may look like one that found nothing.
  bool ok = false;
};

// pocketsphinx_continuous -kws over one WAVE file (16 kHz): with -time yes it
// prints "<phrase> <start s> <end s> <posterior>" for each detection.
PsRun runPocketsphinx(const std::string& wave, const std::string& phrase, const std::string& threshold,
                      const std::string& outPath) {
  PsRun r;
  const pid_t pid = fork();
  if (pid == 0) {
    // The redirections are done in the child before the program is replaced, which then inherits
    // them. The parent's own output streams are untouched.
    std::FILE* o = std::freopen(outPath.c_str(), "wb", stdout);
    std::FILE* e = std::freopen("/dev/null", "wb", stderr);
    if (o && e)
      execlp("pocketsphinx_continuous", "pocketsphinx_continuous", "-infile", wave.c_str(), "-keyphrase",
             phrase.c_str(), "-kws_threshold", threshold.c_str(), "-time", "yes", "-logfn", "/dev/null",
             static_cast<char*>(nullptr));
    // Reached only when a redirection or the exec failed. _exit skips the exit handlers and stream
    // buffers copied from the parent, which exit would run and flush a second time; the parent
    // sees 127 and leaves ok false.
    _exit(127);
  }
  if (pid < 0) return r;
  int status = 0;
  rusage usage{};
  // wait4 reports the CPU time of this one child. A total over all children would mix in the other
  // runs that go on at the same time. The time covers the whole process, its start-up included.
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::ifstream in(outPath);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::vector<std::string> t;
    for (std::string w; l >> w;) t.push_back(w);
    // Fields are counted from the end because the phrase may have any number of words. "hey
    // computer 1.250 1.980 0.97" has five fields: the start is field 2, the end field 3, and the
    // two before them the text, which gives a spot at 1250..1980 ms.
    if (t.size() < 4) continue;
    char* e1 = nullptr;
    char* e2 = nullptr;
    const double a = std::strtod(t[t.size() - 3].c_str(), &e1), b = std::strtod(t[t.size() - 2].c_str(), &e2);
    // Characters left over after either number mean that the line is not a detection, so it is
    // skipped.
    if (*e1 || *e2) continue;
    Spot s;
    s.startMs = std::llround(a * 1000.0);
    s.endMs = std::llround(b * 1000.0);
    for (std::size_t k = 0; k + 3 < t.size(); ++k) s.text += (k ? " " : "") + t[k];
    r.spots.push_back(s);
  }
  std::remove(outPath.c_str());
  return r;
}

bool writeWave(const std::string& path, const std::vector<std::int16_t>& samples) {
  kvr::GS_String* err = kvr::GS_create();
  const int rc = kvr::riffWriteWave(err, path.c_str(), samples.data(), samples.size(), kRate, kvr::kWaveFormatPcm);
  kvr::GS_destroy(err);
  return rc == 0;
}

// ---- Results ----

struct Point {
  // One row of the table and one point of a DET curve, summed over the streams of a condition.
  // detSvg and main pick points by comparing these strings, so condition must equal an entry of
  // the conditions list and engine must be "kvr" or "pocketsphinx".
  std::string condition, engine, setting;
  bool own = false;  // the search's own setting
  Score score;
  double cpuSeconds = 0.0, audioSeconds = 0.0;
};

std::string pct(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", 100.0 * x);
  return b;
}

std::string table(const std::vector<Point>& points) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-14s %-13s %-12s %8s %9s %8s %9s %12s\n", "condition", "engine", "setting",
                "phrases", "missed %", "false", "false/h", "cpu s/audio s");
  out += line;
  for (const Point& p : points) {
    std::snprintf(line, sizeof line, "%-14s %-13s %-12s %8zu %9s %8zu %9.2f %12.5f\n", p.condition.c_str(),
                  p.engine.c_str(), p.setting.c_str(), p.score.phrases, pct(p.score.missRate()).c_str(),
                  p.score.falseSpots, p.score.falsePerHour(), p.audioSeconds > 0 ? p.cpuSeconds / p.audioSeconds : 0.0);
    out += line;
  }
  return out;
}

// The DET curves: miss rate (linear, 0 to 100 %) against false spots per
// hour (logarithmic, 0.01 to 1000; none per hour drawn at the left edge),
// one colour per condition, the search solid, PocketSphinx dashed, the
// search's own setting a dot.
std::string detSvg(const std::vector<Point>& points, const std::vector<std::string>& conditions,
                   const std::string& title) {
  const double W = 820, H = 560, L = 70, R = 200, T = 40, B = 60;
  // The plot itself is 550 wide and 460 high; the wide right margin holds the legend.
  const double pw = W - L - R, ph = H - T - B;
  const double xmin = -2.0, xmax = 3.0;
  const auto X = [&](double fph) {
    // Zero has no logarithm and goes to the left edge; rates outside the axis are clamped to its
    // ends. One false spot per hour lands at 70 + 550 * 2 / 5 = 290.
    const double lx = fph > 0.0 ? std::log10(fph) : xmin;
    return L + pw * (std::clamp(lx, xmin, xmax) - xmin) / (xmax - xmin);
  };
  // SVG's y grows downwards, so a miss rate of 1 is at the top of the plot and 0 at the bottom:
  // 0.25 gives 40 + 460 * 0.75 = 385.
  const auto Y = [&](double miss) { return T + ph * (1.0 - miss); };
  const char* colours[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2"};
  std::ostringstream s;
  s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << W << "\" height=\"" << H
    << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  s << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s << "<text x=\"" << L << "\" y=\"24\" font-size=\"15\">" << title << "</text>\n";
  for (int e = -2; e <= 3; ++e) {
    const double x = X(std::pow(10.0, e));
    s << "<line x1=\"" << x << "\" y1=\"" << T << "\" x2=\"" << x << "\" y2=\"" << T + ph
      << "\" stroke=\"#ddd\"/>\n<text x=\"" << x << "\" y=\"" << T + ph + 18 << "\" text-anchor=\"middle\">"
      << (e < 0 ? (e == -2 ? "0.01" : "0.1") : std::to_string(static_cast<int>(std::pow(10.0, e)))) << "</text>\n";
  }
  for (int m = 0; m <= 100; m += 10) {
    const double y = Y(m / 100.0);
    s << "<line x1=\"" << L << "\" y1=\"" << y << "\" x2=\"" << L + pw << "\" y2=\"" << y
      << "\" stroke=\"#ddd\"/>\n<text x=\"" << L - 8 << "\" y=\"" << y + 4 << "\" text-anchor=\"end\">" << m
      << "</text>\n";
  }
  s << "<rect x=\"" << L << "\" y=\"" << T << "\" width=\"" << pw << "\" height=\"" << ph
    << "\" fill=\"none\" stroke=\"black\"/>\n";
  s << "<text x=\"" << L + pw / 2 << "\" y=\"" << H - 20 << "\" text-anchor=\"middle\">false spots per hour</text>\n";
  s << "<text transform=\"translate(20," << T + ph / 2 << ") rotate(-90)\" text-anchor=\"middle\">phrases missed (%)</text>\n";
  double ly = T + 10;
  for (std::size_t c = 0; c < conditions.size(); ++c) {
    // Colours repeat after seven conditions.
    const char* colour = colours[c % 7];
    for (const char* engine : {"kvr", "pocketsphinx"}) {
      std::vector<const Point*> curve;
      for (const Point& p : points)
        if (p.condition == conditions[c] && p.engine == engine) curve.push_back(&p);
      // An engine that did not run, as with --no-pocketsphinx, gets neither a curve nor a legend
      // entry.
      if (curve.empty()) continue;
      // The points arrive in the order of the settings, own setting first. Joined like that the
      // line would run back and forth, so they are sorted by false spots from left to right.
      std::sort(curve.begin(), curve.end(),
                [](const Point* a, const Point* b) { return a->score.falsePerHour() < b->score.falsePerHour(); });
      const bool dashed = std::string(engine) != "kvr";
      s << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\""
        << (dashed ? " stroke-dasharray=\"6,4\"" : "") << " points=\"";
      for (const Point* p : curve) s << X(p->score.falsePerHour()) << "," << Y(p->score.missRate()) << " ";
      s << "\"/>\n";
      for (const Point* p : curve)
        if (p->own)
          s << "<circle cx=\"" << X(p->score.falsePerHour()) << "\" cy=\"" << Y(p->score.missRate())
            << "\" r=\"5\" fill=\"" << colour << "\"/>\n";
      s << "<line x1=\"" << L + pw + 15 << "\" y1=\"" << ly << "\" x2=\"" << L + pw + 45 << "\" y2=\"" << ly
        << "\" stroke=\"" << colour << "\" stroke-width=\"2\"" << (dashed ? " stroke-dasharray=\"6,4\"" : "")
        << "/>\n<text x=\"" << L + pw + 50 << "\" y=\"" << ly + 4 << "\">" << conditions[c] << ", " << engine
        << "</text>\n";
      ly += 18;
    }
  }
  s << "<text x=\"" << L + pw + 15 << "\" y=\"" << ly + 14 << "\">dot: the search's own setting</text>\n";
  s << "</svg>\n";
  return s.str();
}

// What the search's own setting got wrong, with the utterances around each.
// *sharing counts the false spots on utterances that share the phrase's sounds.
std::string errorReport(const std::string& condition, const Stream& s, std::size_t index,
                        const std::vector<Spot>& spots, std::size_t* sharing) {
  std::string out;
  char line[512];
  std::vector<std::size_t> falses;
  // Scored again with the tolerance main's own call uses by default, this time to learn which
  // spots were false. A different value here would make the report disagree with the table.
  scoreSpots(s.phrases, s.samples.size(), spots, kMatchToleranceMs, &falses);
  const auto around = [&](double a, double b) {
    std::string t;
    // Sample positions over 16 are milliseconds. An utterance is listed when it overlaps the
    // interval; merely touching its edge is not enough.
    for (std::size_t u = 0; u < s.speech.size() && u < s.texts.size(); ++u)
      if (s.speech[u].start / 16.0 < b && s.speech[u].end / 16.0 > a) t += " [" + s.texts[u] + "]";
    return t;
  };
  for (std::size_t k : falses) {
    // A false spot counts once even when it overlaps several such utterances. Only the part of the
    // text after the first colon is searched, so that the voice name cannot match; without a
    // colon, npos + 1 wraps to 0 and the whole text is used.
    bool shares = false;
    for (std::size_t u = 0; u < s.speech.size() && u < s.texts.size(); ++u)
      if (s.speech[u].start / 16.0 < spots[k].endMs && s.speech[u].end / 16.0 > spots[k].startMs)
        shares = shares || sharesPhraseSounds(s.texts[u].substr(s.texts[u].find(':') + 1));
    *sharing += shares;
    std::snprintf(line, sizeof line, "%s, stream %zu: false spot %lld..%lld ms, score %.0f:", condition.c_str(), index,
                  static_cast<long long>(spots[k].startMs), static_cast<long long>(spots[k].endMs), spots[k].score);
    out += line + around(static_cast<double>(spots[k].startMs), static_cast<double>(spots[k].endMs)) + "\n";
  }
  for (const Span& p : s.phrases) {
    bool found = false;
    for (const Spot& sp : spots) {
      // The spot's midpoint decides, not its overlap: an instance at 1000..1800 ms is matched by
      // midpoints from 850 to 1950 ms.
      const double mid = 0.5 * static_cast<double>(sp.startMs + sp.endMs);
      found = found || (mid >= p.start / 16.0 - kMatchToleranceMs && mid <= p.end / 16.0 + kMatchToleranceMs);
    }
    if (found) continue;
    std::snprintf(line, sizeof line, "%s, stream %zu: missed %.0f..%.0f ms:", condition.c_str(), index, p.start / 16.0,
                  p.end / 16.0);
    out += line + around(p.start / 16.0, p.end / 16.0) + "\n";
  }
  return out;
}

bool writeText(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // The file is closed whether or not the write succeeded, and the result of closing counts too,
  // since buffered data may fail to reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that needs a value but comes last matches none of the branches that ask for one.
    // It falls through to the test for unknown options and ends in the usage message.
    const bool more = i + 1 < argc;
    if (a == "--model" && more) {
      o.model = argv[++i];
    } else if (a == "--search" && more) {
      o.search = argv[++i];
    } else if (a == "--out" && more) {
      o.out = argv[++i];
    } else if (a == "--jobs" && more) {
      if (!entrain::parseCount(argv[++i], &o.jobs) || o.jobs == 0) return usage();
    } else if (a == "--offsets" && more) {
      o.offsets.clear();
      for (const std::string& v : splitCommas(argv[++i])) {
        char* end = nullptr;
        const float x = std::strtof(v.c_str(), &end);
        // Text after the number, as in "100x", infinities, NaN and values beyond 30000 either way
        // are refused before any work starts.
        if (*end || !std::isfinite(x) || std::fabs(x) > 30000.0f) return usage();
        o.offsets.push_back(x);
      }
    } else if (a == "--thresholds" && more) {
      o.thresholds = splitCommas(argv[++i]);
    } else if (a == "--no-pocketsphinx") {
      o.pocketsphinx = false;
    } else if (a == "--training-voices") {
      o.trainingVoices = true;
    } else if (a == "--streams" && more) {
      if (!entrain::parseCount(argv[++i], &o.streams) || o.streams == 0) return usage();
    } else if (a == "--conditions" && more) {
      o.conditions = splitCommas(argv[++i]);
      // Checked here because a misspelt key would otherwise silently drop a condition from the
      // run.
      for (const std::string& k : o.conditions) {
        bool known = false;
        for (const Condition& c : kConditions) known = known || k == c.key;
        if (!known) return usage();
      }
    } else if (a.rfind("--", 0) == 0) {
      return usage();
    } else {
      rest.push_back(a);
    }
  }
  // Inputs come in pairs, so an odd count means a recording without its label file.
  if (rest.size() % 2 != 0) return usage();
  for (std::size_t i = 0; i < rest.size(); i += 2) o.inputs.emplace_back(rest[i], rest[i + 1]);
  const std::string source = KVR_SOURCE_DIR;
  if (o.model.empty()) o.model = source + "/models/en/acoustic.raw";
  if (o.search.empty()) o.search = source + "/models/en/spot-hey-computer.raw";
  // hardware_concurrency may return 0 when the number is unknown; at least one job is needed.
  if (o.jobs == 0) o.jobs = std::max(1u, std::thread::hardware_concurrency());
  mkdir(o.out.c_str(), 0755);

  // The conditions and their streams.
  std::vector<std::string> conditions;
  // Runs parallel to conditions: sets[c] holds the streams of conditions[c], and both are extended
  // together.
  std::vector<std::vector<Stream>> sets;
  std::string phrase = kPhrase;
  std::string why;
  if (!o.inputs.empty()) {
    std::vector<Stream> given(o.inputs.size());
    std::string text;
    for (std::size_t i = 0; i < o.inputs.size(); ++i)
      if (!readInput(o.inputs[i].first, o.inputs[i].second, &given[i], &text, &why)) {
        std::fprintf(stderr, "eval-en-spot: %s\n", why.c_str());
        return 1;
      }
    // The labels' phrase goes to PocketSphinx and into the plot's title. The search file decides
    // by itself what the search listens for.
    if (!text.empty()) phrase = text;
    conditions.push_back("recordings");
    sets.push_back(std::move(given));
  } else {
    entrain::VoiceList voices;
    if (!entrain::readVoiceList(entrain::voiceListPath(), &voices, &why)) {
      std::fprintf(stderr, "eval-en-spot: %s\n", why.c_str());
      return 1;
    }
    SetShape shape = o.trainingVoices ? trainingSet(voices.training()) : heldOutSet(voices.eval);
    // --streams can only shrink the set: asking for 20 of 14 streams gives 14.
    if (o.streams) shape.streams = std::min(shape.streams, o.streams);
    const std::string setDir = o.out + (o.trainingVoices ? "/set-train" : "/set");
    mkdir(setDir.c_str(), 0755);
    std::vector<Stream> clean(shape.streams);
    bool cached = true;
    // Stops at the first stream that cannot be read, and then the whole set is made again. A run
    // with --streams 3 leaves three files, so a later full run finds the fourth missing and
    // remakes them all. The shape is not passed to readStream or put into the file name, so a
    // changed seed or length takes effect only once the old files are gone.
    for (std::uint32_t i = 0; i < shape.streams && cached; ++i)
      cached = readStream(setDir + "/stream-" + std::to_string(i), &clean[i]);
    if (cached) {
      std::fprintf(stderr, "synthesis: the held-out set in %s is made already\n", setDir.c_str());
    } else {
      Progress p("synthesis of " + std::to_string(shape.streams) + (o.trainingVoices ? " training-voice" : " held-out") +
                 " streams");
      if (!makeStreams(shape, o.jobs, &clean, &why,
                       [&](std::uint32_t d, std::uint32_t t) { p.show(d, t); })) {
        std::fprintf(stderr, "eval-en-spot: %s\n", why.c_str());
        return 1;
      }
      for (std::uint32_t i = 0; i < shape.streams; ++i)
        if (!writeStream(setDir + "/stream-" + std::to_string(i), clean[i])) {
          std::fprintf(stderr, "eval-en-spot: cannot write %s\n", setDir.c_str());
          return 1;
        }
    }
    std::vector<const Condition*> chosen;
    // Walking kConditions rather than the user's list keeps the order of the conditions fixed and
    // runs a key that was given twice only once.
    for (const Condition& c : kConditions)
      if (o.conditions.empty() || std::find(o.conditions.begin(), o.conditions.end(), c.key) != o.conditions.end())
        chosen.push_back(&c);
    Progress p("noise for " + std::to_string(chosen.size()) + " conditions");
    for (const Condition* c : chosen) {
      p.show(static_cast<double>(sets.size()), static_cast<double>(chosen.size()));
      conditions.push_back(c->name);
      // The noisy copies of all chosen conditions are held in memory together. An hour of 16-bit
      // samples at 16 kHz takes about 115 MB, in each condition.
      sets.push_back(setInCondition(clean, *c));
    }
    p.show(static_cast<double>(sets.size()), static_cast<double>(sets.size()));
  }

  double phraseCount = 0, hours = 0, distractorHours = 0;
  for (const Stream& s : sets[0]) {
    phraseCount += static_cast<double>(s.phrases.size());
    hours += s.hours();
    distractorHours += static_cast<double>(s.distractorSamples) / kRate / 3600.0;
  }
  std::fprintf(stderr, "per condition: %zu streams, %.0f phrases, %.2f h of audio%s\n", sets[0].size(), phraseCount,
               hours,
               o.inputs.empty() ? (", " + std::to_string(distractorHours).substr(0, 4) + " h of distractor speech").c_str()
                                : "");

  std::vector<Point> points;
  std::string errors;
  std::vector<std::size_t> sharing(conditions.size(), 0);  // per condition, see errorReport
  // The own setting must stay at index 0: the tests for k == 0 below take the label, the dot in
  // the plot and the error report from it. An offset of 0 in the list would be a further row, not
  // the own one.
  std::vector<float> settings = {0.0f};
  settings.insert(settings.end(), o.offsets.begin(), o.offsets.end());
  for (std::size_t c = 0; c < conditions.size(); ++c) {
    const std::vector<Stream>& set = sets[c];
    // The search: its own setting and each offset, every stream on its own thread.
    const std::size_t jobs = settings.size() * set.size();
    // The result vectors get their full size before the threads start. Each job then writes only
    // to its own element j, which needs no lock.
    std::vector<std::vector<Spot>> spots(jobs);
    std::vector<double> cpu(jobs, 0.0);
    std::vector<std::string> failures(jobs);
    Progress p("decoding, " + conditions[c] + " (" + std::to_string(settings.size()) + " settings)");
    parallel(jobs, o.jobs, p, [&](std::size_t j) {
      // Jobs are numbered setting by setting: with 14 streams, job 17 is setting 1 on stream 3.
      // The sums below find the results again as k * set.size() + i.
      const std::size_t k = j / set.size(), i = j % set.size();
      if (!spotStream(o.model, o.search, settings[k], set[i].samples, kPiece, &spots[j], &cpu[j], &failures[j]) &&
          failures[j].empty())
        failures[j] = "decoding failed";
    });
    for (const std::string& f : failures)
      if (!f.empty()) {
        std::fprintf(stderr, "eval-en-spot: %s\n", f.c_str());
        return 1;
      }
    for (std::size_t k = 0; k < settings.size(); ++k) {
      Point pt;
      pt.condition = conditions[c];
      pt.engine = "kvr";
      pt.own = k == 0;
      char name[32];
      std::snprintf(name, sizeof name, "%+.0f", settings[k]);
      pt.setting = k == 0 ? "own" : std::string("paramA ") + name;
      for (std::size_t i = 0; i < set.size(); ++i) {
        // Spots are matched within their own stream, and the counts and hours are then added up.
        // The rates in the table therefore come from the totals and are not averages of the
        // streams' rates.
        pt.score += scoreSpots(set[i].phrases, set[i].samples.size(), spots[k * set.size() + i]);
        pt.cpuSeconds += cpu[k * set.size() + i];
        pt.audioSeconds += static_cast<double>(set[i].samples.size()) / kRate;
        if (k == 0) errors += errorReport(conditions[c], set[i], i, spots[i], &sharing[c]);
      }
      points.push_back(pt);
    }

    if (o.pocketsphinx) {
      // PocketSphinx reads files: the condition's streams as WAVE files.
      const std::string dir = o.out + "/wav";
      mkdir(dir.c_str(), 0755);
      std::vector<std::string> waves;
      for (std::size_t i = 0; i < set.size(); ++i) {
        waves.push_back(dir + "/" + std::to_string(c) + "-" + std::to_string(i) + ".wav");
        if (!writeWave(waves.back(), set[i].samples)) {
          std::fprintf(stderr, "eval-en-spot: cannot write %s\n", waves.back().c_str());
          return 1;
        }
      }
      const std::size_t psJobs = o.thresholds.size() * set.size();
      std::vector<PsRun> runs(psJobs);
      Progress q("PocketSphinx, " + conditions[c] + " (" + std::to_string(o.thresholds.size()) + " thresholds)");
      parallel(psJobs, o.jobs, q, [&](std::size_t j) {
        const std::size_t k = j / set.size(), i = j % set.size();
        // Several thresholds read the same WAVE file at the same time, so the threshold's index
        // goes into the output name to keep their detections apart.
        runs[j] = runPocketsphinx(waves[i], phrase, o.thresholds[k], waves[i] + "." + std::to_string(k) + ".out");
      });
      for (std::size_t k = 0; k < o.thresholds.size(); ++k) {
        Point pt;
        pt.condition = conditions[c];
        pt.engine = "pocketsphinx";
        pt.setting = "kws " + o.thresholds[k];
        for (std::size_t i = 0; i < set.size(); ++i) {
          const PsRun& r = runs[k * set.size() + i];
          // A failed run has to end the evaluation: scored as it is, it would pass for an engine
          // that missed every phrase.
          if (!r.ok) {
            std::fprintf(stderr, "eval-en-spot: pocketsphinx_continuous failed on %s (is it installed? scripts/setup)\n",
                         waves[i].c_str());
            return 1;
          }
          pt.score += scoreSpots(set[i].phrases, set[i].samples.size(), r.spots);
          pt.cpuSeconds += r.cpuSeconds;
          pt.audioSeconds += static_cast<double>(set[i].samples.size()) / kRate;
        }
        points.push_back(pt);
      }
      // Removed before the next condition writes its own, so that the files of one condition at
      // most take up space at a time.
      for (const std::string& w : waves) std::remove(w.c_str());
    }
    // The condition's rows as soon as they are known (the whole table follows at the end).
    std::vector<Point> done;
    for (const Point& pt : points)
      if (pt.condition == conditions[c]) done.push_back(pt);
    std::fprintf(stderr, "%s", table(done).c_str());
  }

  std::string result = table(points);
  for (std::size_t c = 0; c < conditions.size(); ++c)
    for (const Point& p : points)
      if (p.own && p.condition == conditions[c]) {
        // Only the search has a point marked as its own setting, so a condition gets one such
        // line. For recordings the first count stays 0, as they carry no utterance texts to test.
        char line[256];
        std::snprintf(line, sizeof line, "%s: %zu of the %zu false spots at the own setting on speech that shares"
                      " the phrase's sounds (\"hey\", \"comput\")\n", conditions[c].c_str(), sharing[c],
                      p.score.falseSpots);
        result += line;
      }
  // The table alone goes to standard output, so it can be redirected without the progress lines
  // and messages.
  std::fputs(result.c_str(), stdout);
  // For a search path without a slash, rfind gives npos, npos + 1 wraps to 0, and the whole name
  // is shown.
  const std::string title = "\"" + phrase + "\": " + o.search.substr(o.search.rfind('/') + 1) +
                            (o.pocketsphinx ? " and PocketSphinx" : "");
  if (!writeText(o.out + "/results.txt", result) || !writeText(o.out + "/det.svg", detSvg(points, conditions, title)) ||
      !writeText(o.out + "/errors.txt", errors)) {
    std::fprintf(stderr, "eval-en-spot: cannot write the results into %s\n", o.out.c_str());
    return 1;
  }
  std::fprintf(stderr, "wrote %s/results.txt, %s/det.svg and %s/errors.txt\n", o.out.c_str(), o.out.c_str(),
               o.out.c_str());
  return 0;
}
