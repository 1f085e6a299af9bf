/*
 * Drives a recogniser through a session, from opening the model to collecting results, and scores
 * reported spots against a scene's known items. Samples go through pipe calls; a call that ends in
 * state 3 leads to a result read, which becomes a Spot with text, times and pipe position. The
 * end-of-input flush comes last and can report one more spot. A failing step stores its reason in
 * error_ and returns false, and callers pass that straight up.
 */
#include "support/tone_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/tone_model.h"

namespace kvrtest::tone {

namespace {

// kvrRecogResult past the end of an N-best list gives no text; a list that
// never ends is a fault, reported after this many entries.
constexpr int kMaxHypotheses = 16;

}  // namespace

std::string committedSearchPath(const std::string& name) {
  return std::string(KVR_SOURCE_DIR) + "/models/tone/" + name;
}

std::size_t SpotMatch::falseSpots() const {
  return static_cast<std::size_t>(std::count(itemOfSpot.begin(), itemOfSpot.end(), -1));
}

// Expects the same spots and scene that matchSpots was given, because itemOfSpot is read by spot
// position and missed holds item indices.
std::string SpotMatch::describe(const Scene& scene, const std::vector<Spot>& spots) const {
  std::string out;
  char line[256];
  for (std::size_t i = 0; i < spots.size(); ++i) {
    if (itemOfSpot[i] >= 0) continue;
    const Spot& s = spots[i];
    std::snprintf(line, sizeof line, "false spot \"%s\" %lld..%lld ms (score %.1f) over:", s.text.c_str(),
                  static_cast<long long>(s.startMs), static_cast<long long>(s.endMs), s.score);
    out += line;
    // Item times are in samples and spot times in milliseconds, so items are converted first. Both
    // comparisons are strict: an item that merely touches the spot's edge is not listed.
    for (const Item& item : scene.items)
      if (taskMs(item.start) < s.endMs && taskMs(item.end) > s.startMs) {
        std::snprintf(line, sizeof line, " \"%s\" %.1f..%.1f", item.text.c_str(), taskMs(item.start),
                      taskMs(item.end));
        out += line;
      }
    out += "\n";
  }
  for (const std::size_t k : missed) {
    const Item& item = scene.items[k];
    std::snprintf(line, sizeof line, "missed \"%s\" %.1f..%.1f ms\n", item.text.c_str(), taskMs(item.start),
                  taskMs(item.end));
    out += line;
  }
  return out;
}

SpotMatch matchSpots(const Scene& scene, const std::vector<Spot>& spots, const std::string& phrase,
                     double toleranceMs) {
  SpotMatch m;
  std::vector<bool> found(scene.items.size(), false);
  // Spots are served in the order given, and each takes the nearest item still free, so an item
  // claimed by an earlier spot is out of reach for later ones.
  for (const Spot& s : spots) {
    long best = -1;
    // Starting at the tolerance and comparing with <= admits a gap of exactly the tolerance. With
    // a tolerance of 100, a spot ending at 1080 ms and items ending at 1000 and 1150 ms, the gaps
    // are 80 and 70, so the second item wins.
    double bestGap = toleranceMs;
    for (std::size_t k = 0; k < scene.items.size(); ++k) {
      if (found[k] || scene.items[k].text != phrase || s.text != phrase) continue;
      const double gap = std::abs(static_cast<double>(s.endMs) - taskMs(scene.items[k].end));
      if (gap <= bestGap) {
        best = static_cast<long>(k);
        bestGap = gap;
      }
    }
    if (best >= 0) found[static_cast<std::size_t>(best)] = true;
    // Pushed for false spots too, as -1, which keeps itemOfSpot parallel to spots.
    m.itemOfSpot.push_back(best);
  }
  for (std::size_t k = 0; k < scene.items.size(); ++k) {
    if (scene.items[k].text != phrase) continue;
    ++m.phrases;
    if (!found[k]) m.missed.push_back(k);
  }
  return m;
}

// One malformed line, a blank one included, fails the whole text, and the spot may by then hold
// times from earlier lines. "0 120 a 1.5\n120 300 b 2.0\n" gives start 0 and end 300. Null or
// empty text gives false.
bool parseWordTimes(const char* text, Spot* spot) {
  bool any = false;
  for (const char* p = text; p && *p;) {
    const char* eol = p;
    while (*eol && *eol != '\n') ++eol;
    const std::string line(p, eol);
    long start = 0, end = 0;
    char label[64];
    float score = 0.0f;
    // The width 63 leaves room for the terminator in label.
    if (std::sscanf(line.c_str(), "%ld %ld %63s %f", &start, &end, label, &score) != 4) return false;
    if (!any) spot->startMs = start;
    spot->endMs = end;
    any = true;
    p = *eol ? eol + 1 : eol;
  }
  return any;
}

ToneRun::ToneRun() : session_(kvrSessionCreate()) {}

// The recogniser goes before the search bound to it, and the session they were both made with goes
// last.
ToneRun::~ToneRun() {
  kvrRecogDestroy(recog_);
  kvrSearchDestroy(search_);
  kvrSessionDestroy(session_);
}

// Returns false in every case, so a caller can record the error and leave in one statement.
bool ToneRun::fail(const char* call) {
  error_ = std::string(call) + ": " + kvrGetLastError(session_);
  return false;
}

// Meant for a fresh ToneRun. The recogniser must exist before the search, since loading the search
// takes it as an argument.
bool ToneRun::open(const std::string& name, std::uint16_t nbest, std::uint64_t bufferSamples) {
  bufferSamples_ = bufferSamples;
  recog_ = kvrRecogCreateFromFile(session_, committedModelPath().c_str(), bufferSamples, 0, 0);
  if (!recog_) return fail("kvrRecogCreateFromFile");
  search_ = kvrSearchCreateFromFile(session_, recog_, committedSearchPath(name).c_str(), nbest);
  if (!search_) return fail("kvrSearchCreateFromFile");
  if (kvrRecogInit(session_, recog_, search_, 0) != 1) return fail("kvrRecogInit");
  piped_ = 0;
  return true;
}

bool ToneRun::openModel(const std::string& modelPath, std::uint64_t bufferSamples) {
  bufferSamples_ = bufferSamples;
  const std::string path = modelPath.empty() ? committedModelPath() : modelPath;
  recog_ = kvrRecogCreateFromFile(session_, path.c_str(), bufferSamples, 0, 0);
  if (!recog_) return fail("kvrRecogCreateFromFile");
  piped_ = 0;
  return true;
}

bool ToneRun::bind(kvrSearch_t* search) {
  if (!search) {
    error_ = "no search to bind";
    return false;
  }
  // The new search is bound before the old one is destroyed, so the recogniser is not left bound
  // to a destroyed search. On failure the new search is destroyed here as well: the caller must
  // not free it in either case, and search_ keeps its old value.
  if (kvrRecogInit(session_, recog_, search, 0) != 1) {
    kvrSearchDestroy(search);
    return fail("kvrRecogInit");
  }
  kvrSearchDestroy(search_);
  search_ = search;
  piped_ = 0;
  return true;
}

// piped_ restarts together with the recogniser, so that reportedAt counts from the start of the
// new stream.
bool ToneRun::reset() {
  if (kvrRecogReset(session_, recog_) != 1) return fail("kvrRecogReset");
  piped_ = 0;
  return true;
}

bool ToneRun::readSpot(std::uint64_t reportedAt, std::vector<Spot>* spots) {
  Spot s;
  s.reportedAt = reportedAt;
  char* text = nullptr;
  char* times = nullptr;
  if (kvrRecogResult(session_, recog_, &s.score, &text, &times, nullptr, nullptr, nullptr, nullptr, nullptr) != 1)
    return fail("kvrRecogResult");
  if (!text) {
    error_ = "state 3 without a spot text";
    return false;
  }
  // A "nota#" word is a phrase's rival that won: the phrase was not said.
  if (std::strncmp(text, "nota#", 5) == 0) return true;
  s.text = text;
  // Only a spot whose timing parses is appended; a winning rival has already returned true above
  // and leaves the list as it was.
  if (!parseWordTimes(times, &s)) {
    error_ = std::string("spot \"") + text + "\" without word timing: \"" + (times ? times : "(null)") + "\"";
    return false;
  }
  spots->push_back(s);
  return true;
}

bool ToneRun::pipe(const std::int16_t* samples, std::size_t n, std::vector<Spot>* spots) {
  std::uint16_t state = 0;
  if (kvrRecogPipe(session_, recog_, n, samples, 2, &state) != 1) return fail("kvrRecogPipe");
  // Counted before the spot is read, so reportedAt includes the current piece: a spot reported by
  // the third call of 160 samples gets 480.
  piped_ += n;
  return state != 3 || readSpot(piped_, spots);
}

bool ToneRun::flush(std::vector<Spot>* spots) {
  std::uint16_t state = 0;
  if (kvrRecogPipeFlush(session_, recog_, 2, &state) != 1) return fail("kvrRecogPipeFlush");
  // With null spots a final state 3 is left unread; recognise() relies on this because it fetches
  // the results itself.
  return state != 3 || !spots || readSpot(kReportedByFlush, spots);
}

bool ToneRun::spot(const std::vector<std::int16_t>& samples, std::size_t piece, std::vector<Spot>* spots) {
  for (std::size_t at = 0; at < samples.size(); at += piece)
    if (!pipe(samples.data() + at, std::min(piece, samples.size() - at), spots)) return false;
  return flush(spots);
}

bool ToneRun::convertAndPipe(std::uint32_t inputRate, const std::int16_t* samples, std::size_t n,
                             std::vector<Spot>* spots) {
  std::int16_t* out = nullptr;
  std::uint64_t outCount = 0;
  if (kvrRecogSampleConvert(session_, recog_, inputRate, samples, n, &out, &outCount) != 1)
    return fail("kvrRecogSampleConvert");
  // A failed pipe ends the loop instead of returning, so the converted buffer is still freed.
  bool ok = true;
  // Converting to a higher rate can give more samples than one pipe call takes. With a buffer of
  // 4000, an output of 9000 is piped as 4000, 4000 and 1000.
  for (std::uint64_t k = 0; ok && k < outCount; k += bufferSamples_)
    ok = pipe(out + k, static_cast<std::size_t>(std::min(bufferSamples_, outCount - k)), spots);
  kvrFree(out);
  return ok;
}

bool ToneRun::spotConverted(const std::vector<std::int16_t>& samples, std::uint32_t inputRate, std::size_t piece,
                            std::vector<Spot>* spots) {
  for (std::size_t at = 0; at < samples.size(); at += piece)
    if (!convertAndPipe(inputRate, samples.data() + at, std::min(piece, samples.size() - at), spots)) return false;
  // The converter's flush takes no samples, but a valid pointer.
  const std::int16_t none = 0;
  // The order matters: the converter's last samples must be piped before the recogniser is told
  // that the input has ended.
  return convertAndPipe(inputRate, &none, 0, spots) && flush(spots);
}

// Pipes directly instead of through pipe(), so state 3 triggers no spot read and piped_ does not
// advance.
bool ToneRun::recognise(const std::vector<std::int16_t>& samples, std::size_t piece, std::vector<Hypothesis>* list) {
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    std::uint16_t state = 0;
    const std::size_t n = std::min(piece, samples.size() - at);
    if (kvrRecogPipe(session_, recog_, n, samples.data() + at, 2, &state) != 1) return fail("kvrRecogPipe");
  }
  if (!flush(nullptr)) return false;
  // Each call fetches the next entry, and the call without text that ends the list must fall
  // within the limit. On failure the entries read so far stay in *list.
  for (int i = 0; i < kMaxHypotheses; ++i) {
    Hypothesis h;
    char* text = nullptr;
    if (kvrRecogResult(session_, recog_, &h.score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 1)
      return fail("kvrRecogResult");
    if (!text) return true;
    h.text = text;
    list->push_back(h);
  }
  error_ = "the N-best list does not end";
  return false;
}

}  // namespace kvrtest::tone
