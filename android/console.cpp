/*
 * Runs speech demos on a data directory: builders compile a search from a word list, a grammar or
 * incremental changes and save it there, and recognition flows load a saved search and print
 * results. A flow keeps its engine objects in a Build or Recog, whose fail() prints the panic line
 * and gives everything back, so the flow simply returns after a failed step. The live demo uses
 * Recog only to open its engine, then moves the objects into a DemoHandle that lives across calls.
 * Each buffer piped through that handle either leaves the utterance open, finishes it and resets
 * the recogniser, or fails and destroys the handle.
 */
#include "android/console.h"

#include <cstdio>
#include <cstring>

#include "android/byteorder.h"
#include "android/demolog.h"
#include "core/fixed.h"
#include "platform/platform.h"

namespace kvr {

namespace {

// Paths are built in buffers of this size.
constexpr std::size_t kPathBytes = 512;
using Path = char[kPathBytes];

// The settings of the flows.
constexpr std::uint64_t kBuildBuffer = 250;  // the build recogniser never sees audio
// In samples; it matches the 131070 bytes that Console_pipePipe accepts at most, at 2 bytes a
// sample.
constexpr std::uint64_t kListBuffer = 65535;
// Both the recogniser's buffer size and the number of samples read from the file at a time (4000
// bytes).
constexpr std::uint64_t kGrammarBlock = 2000;
constexpr std::uint16_t kBackoffDefault = 65535;
constexpr std::uint16_t kNbest = 3;
constexpr std::uint16_t kNormaliseConditions = 0x3800;
constexpr std::uint8_t kPipeMode = 3;  // detector and search
constexpr std::uint8_t kInitPlain = 0;
constexpr std::uint8_t kInitKeepAll = 3;  // RECOG_KEEP_WAVE_WORD_PHONEME
// Equal to kNbest, the number of results the searches are created for; the result loops stop here
// even if the engine had more.
constexpr std::uint16_t kResultsShown = 3;
// Alignment files begin with this header (38 bytes).
constexpr char kAlignmentHeader[] = "MillisecondsPerFrame: 1\nEND OF HEADER\n";
static_assert(sizeof kAlignmentHeader - 1 == 38);

// Directory text + name; false when it does not fit (the callers check the
// directory's length first, so that this holds for every demo file).
bool makePath(Path& path, const char* dir, const char* name) {
  // No separator is put in between, so the directory text has to end with its own: "data/" and
  // "a.raw" give "data/a.raw". snprintf's count leaves out the terminator, hence a count of 512
  // already means a cut path.
  const int n = std::snprintf(path, kPathBytes, "%s%s", dir, name);
  return n >= 0 && static_cast<std::size_t>(n) < kPathBytes;
}

// The directory check every flow makes before anything else.
bool checkDirectory(const DemoPrinter& out, const char* method, const char* dir) {
  if (!dir) {
    demoPrintf(out, "Panic - %s: missing data directory\n\n", method);
    return false;
  }
  if (std::strlen(dir) > kConsoleLongestDirectory) {
    demoPrintf(out, "Panic - %s: data directory longer than %zu bytes\n\n", method, kConsoleLongestDirectory);
    return false;
  }
  return true;
}

// Returns null on failure, with the reason in the log and not on the caller's printer. Flows call
// it before they hold anything else that needs giving back, or free that themselves.
kvrSession_t* openSession() {
  kvrSession_t* s = kvrSessionCreate();
  if (!s) plat_logPrint(kLogInfo, kDemoLogTag, "%s - %s", "kvrSessionCreate", kvrGetLastError(nullptr));
  return s;
}

bool canRead(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// The directory check of a recognition flow, then whether the build demo
// saved `search` there; prints `missing` when it did not.
bool searchSaved(const DemoPrinter& out, const char* method, const char* dir, const char* search, const char* missing) {
  // A bad directory gets its own panic line here, and `missing` is then not printed. Passing this
  // check is also what lets the flows ignore makePath's result later.
  if (!checkDirectory(out, method, dir)) return false;
  Path path;
  makePath(path, dir, search);
  if (canRead(path)) return true;
  // Printed through "%s" so that a percent sign in the text is not taken as a format.
  demoPrintf(out, "%s", missing);
  return false;
}

// "Found speech from %ld to %ld ms": the detector's range, truncated.
void printSpeechRange(const DemoPrinter& out, kvrSession_t* s, kvrRecog_t* r) {
  float start = 0.0f, end = 0.0f;
  kvrRecogGetSpeechRange(s, r, &start, &end);
  demoPrintf(out, "Found speech from %ld to %ld ms", satTrunc<long>(start), satTrunc<long>(end));
}

// A growing list of text copies (system allocator), at most 65535 entries.
struct TextList {
  char** items = nullptr;
  std::uint32_t count = 0, capacity = 0;

  // Copies the text, so the caller may free or reuse its own at once. On false, whether from the
  // limit or from lack of memory, the entries already held stay as they were and release() still
  // frees them.
  bool add(const char* text) {
    if (count == 65535) return false;
    if (count == capacity) {
      // Capacities run 16, 32, 64 and so on up to 65536, which is enough for the 65535 entries
      // allowed.
      const std::uint32_t grown = capacity ? 2 * capacity : 16;
      // The result goes to a separate pointer first: when realloc fails the old array is still
      // valid and must stay reachable through items.
      auto* more = static_cast<char**>(plat_sysRealloc(items, grown * sizeof(char*)));
      if (!more) return false;
      items = more;
      capacity = grown;
    }
    const std::size_t n = std::strlen(text) + 1;
    char* copy = static_cast<char*>(plat_sysMalloc(n));
    if (!copy) return false;
    std::memcpy(copy, text, n);
    items[count++] = copy;
    return true;
  }
  // Leaves an empty list behind, so a second release, as Build::destroy makes after
  // Console_buildList has released the pronunciations, finds no entries to free again.
  void release() {
    for (std::uint32_t i = 0; i < count; ++i) plat_sysFree(items[i]);
    plat_sysFree(items);
    *this = TextList{};
  }
  // The array stays valid until the next add(), which may move it, or release().
  const char* const* list() const { return items; }
  // The cast loses nothing because add() stops at 65535.
  std::uint16_t size() const { return static_cast<std::uint16_t>(count); }
};

// What a search-building flow holds; fail() gives it all back.
struct Build {
  explicit Build(const DemoPrinter& printer) : out(printer) {}
  // A reference: the printer must outlive the Build.
  const DemoPrinter& out;
  kvrSession_t* session = nullptr;
  kvrRecog_t* recog = nullptr;
  pronuns_t* pronun = nullptr;
  kvrSearch_t* search = nullptr;
  TextList words, pronunciations;

  // The session goes last because the other objects were created from it. The fields are cleared
  // so that a later destroy() cannot give the same object back twice.
  void destroy() {
    words.release();
    pronunciations.release();
    kvrPronunDestroy(pronun);
    kvrRecogDestroy(recog);
    kvrSearchDestroy(search);
    kvrSessionDestroy(session);
    pronun = nullptr;
    recog = nullptr;
    search = nullptr;
    session = nullptr;
  }
  // The panic line with `label` and `reason` (the session's text when NULL).
  void fail(const char* label, const char* reason = nullptr) {
    // The session's text is copied first, then the session is set aside so that destroy() sees
    // null in its place. It is destroyed at the very end, after the panic line.
    char text[256];
    demoTakeError(session, text);
    kvrSession_t* s = session;
    session = nullptr;
    destroy();
    demoPrintf(out, "Panic - %s: %s\n\n", label, reason ? reason : text);
    kvrSessionDestroy(s);
  }
  void done() {
    destroy();
    demoPrintf(out, "Done");
  }
  // Steps 3 and 4 of every build: the recogniser (for its acoustic model
  // only) and the pronunciation object.
  bool openModels(const char* dir, const char* recogLabel) {
    // A false return means fail() has already run, so the caller must only return and not touch
    // the session again. The same holds for save().
    Path path;
    makePath(path, dir, kConsoleAcousticModel);
    // The session must already be open. This recogniser is later handed to the search-building
    // calls and is never initialised or piped to.
    recog = kvrRecogCreateFromFile(session, path, kBuildBuffer, kBackoffDefault, 0);
    if (!recog) {
      fail(recogLabel);
      return false;
    }
    demoPrintf(out, "Loading pronunciation model: %s", kConsolePronunModel);
    makePath(path, dir, kConsolePronunModel);
    pronun = kvrPronunCreateFromFile(session, path, 0);
    if (!pronun) {
      fail("pronunCreateFromFile");
      return false;
    }
    return true;
  }
  bool save(const char* dir, const char* name, const char* label) {
    Path path;
    makePath(path, dir, name);
    // Prints the bare file name, while the file is written under the directory.
    demoPrintf(out, "Saving search: %s", name);
    if (kvrSearchSaveToFile(session, search, path)) return true;
    fail(label);
    return false;
  }
};

// One line of the vocabulary file, as the list demo reads it: the line ends
// cut (never the first character), "*nota" as it is, anything else
// normalised; a non-empty text joins the word list. False after a printed
// failure.
bool readVocabularyLine(Build& b, char* line) {
  plat_logPrint(kLogInfo, kDemoLogTag, "line=(%s)", line);
  std::size_t n = std::strlen(line);
  // A bare line feed has length 1 and is skipped without an error, so blank lines in the
  // vocabulary add no word.
  if (n < 2) return true;
  while (n > 1 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
  char* normalised = nullptr;
  // text points either at the line itself or at the normalised copy. For "John\r\n" the cut takes
  // the length from 6 to 4 and "John" is what gets normalised.
  const char* text = line;
  // "*nota" is a special word and not ordinary text, so it must reach the list unchanged.
  if (std::strcmp(line, "*nota") != 0) {
    normalised = kvrTextNormalize(b.session, b.pronun, line, kNormaliseConditions);
    if (!normalised) {
      b.fail("kvrTextNormalize failed");
      return false;
    }
    plat_logPrint(kLogInfo, kDemoLogTag, "tnorm=(%s)", line);
    text = normalised;
  }
  bool ok = true;
  // Normalising may leave nothing of a line; that is no failure, and the line simply adds no word.
  if (*text) {
    plat_logPrint(kLogInfo, kDemoLogTag, "vocab %i=(%s)", static_cast<int>(b.words.count), text);
    ok = b.words.add(text);
  }
  // The list holds its own copy by now. The engine's text is given back before b.fail can destroy
  // the session it was obtained with; for "*nota" the pointer is null.
  kvrFree(normalised);
  // The word count is 16 bits wide.
  if (!ok) b.fail(kConsoleVocabulary, b.words.count == 65535 ? "more than 65535 words" : "out of memory");
  return ok;
}

// ---- Recognition ----

// What a recognition flow holds; fail() gives it all back.
struct Recog {
  explicit Recog(const DemoPrinter& printer) : out(printer) {}
  const DemoPrinter& out;
  kvrSession_t* session = nullptr;
  kvrRecog_t* recog = nullptr;
  kvrSearch_t* search = nullptr;
  // Two fields because the buffers come from different allocators and each must go back to its
  // own.
  std::int16_t* engineSamples = nullptr;  // from the engine: kvrFree
  std::int16_t* ownSamples = nullptr;     // system allocator

  // Leaves the session alone, unlike Build::destroy; fail() and done() destroy it afterwards.
  void destroy() {
    kvrFree(engineSamples);
    plat_sysFree(ownSamples);
    engineSamples = nullptr;
    ownSamples = nullptr;
    kvrSearchDestroy(search);
    kvrRecogDestroy(recog);
    search = nullptr;
    recog = nullptr;
  }
  // The label is printed after destroy(), so it must not point into anything the engine objects
  // own. A literal or a buffer on the caller's stack will do.
  void fail(const char* label) {
    char text[256];
    demoTakeError(session, text);
    destroy();
    demoPrintf(out, "Panic - %s: %s\n\n", label, text);
    kvrSessionDestroy(session);
    session = nullptr;
  }
  void done() {
    destroy();
    kvrSessionDestroy(session);
    session = nullptr;
    demoPrintf(out, "Done");
  }
  // As with the other bool steps of this struct, false means that fail() has run and the session
  // is gone: the caller may only return.
  bool openRecogniser(const char* dir, std::uint64_t bufferSamples, const char* label) {
    Path path;
    makePath(path, dir, kConsoleAcousticModel);
    demoPrintf(out, "Loading recognizer: %s", kConsoleAcousticModel);
    recog = kvrRecogCreateFromFile(session, path, bufferSamples, kBackoffDefault, 1);
    if (recog) return true;
    fail(label);
    return false;
  }
  // Needs the recogniser opened before it, since the search is created against it.
  bool openSearch(const char* dir, const char* name, const char* label) {
    Path path;
    makePath(path, dir, name);
    demoPrintf(out, "Loading search: %s", name);
    search = kvrSearchCreateFromFile(session, recog, path, kNbest);
    if (search) return true;
    fail(label);
    return false;
  }
  // The search settings, in order: beam, garbage, any and, when withNota,
  // nota.
  bool configureSearch(float beam, bool withNota) {
    // The order of the table matters: the loop leaves at the nota entry when withNota is false, so
    // an entry placed after it would be skipped as well.
    struct Setting {
      std::uint32_t key;
      float value;
      const char* label;
    };
    const Setting settings[] = {{SEARCH_BEAM, beam, "searchConfigSet: beam"},
                                {SEARCH_GARBAGE_WEIGHT, 0.5f, "searchConfigSet: garbage"},
                                {SEARCH_ANY_WEIGHT, 0.5f, "searchConfigSet: any"},
                                {SEARCH_NOTA_WEIGHT, 0.5f, "searchConfigSet: nota"}};
    for (const Setting& s : settings) {
      if (s.key == SEARCH_NOTA_WEIGHT && !withNota) break;
      if (!kvrSearchConfigSet(session, recog, search, s.key, s.value)) {
        fail(s.label);
        return false;
      }
    }
    return true;
  }
  // Up to three results, "Result %i: %s (%.3f)"; false after a failure.
  bool printResults(const char* label) {
    // Asks once per result, and a null text marks the end. With two results the third call ends
    // the loop and the method still returns true; with none, nothing is printed and that is no
    // failure either.
    for (int i = 1; i <= kResultsShown; ++i) {
      float score = 0.0f;
      char* text = nullptr;
      // The null arguments stand for the alignments and audio that finishUtterance asks for and
      // these flows do not use.
      if (!kvrRecogResult(session, recog, &score, &text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        fail(label);
        return false;
      }
      if (!text) break;
      demoPrintf(out, "Result %i: %s (%.3f)", i, text, static_cast<double>(score));
    }
    return true;
  }
};

// Plain speech counts too: audio from a file can run out while the speaker is still talking, and
// what was heard so far is then worth asking for.
bool hasSpeechResult(std::uint16_t state) {
  return state == KVR_PIPE_SPEECH || state == KVR_PIPE_RESULT || state == KVR_PIPE_TOO_MUCH_SPEECH;
}

void printState(const DemoPrinter& out, ConsoleStateColumn column, std::uint16_t state) {
  // A null text, such as that of state 6 in the first three columns, prints nothing.
  if (const char* text = Console_stateText(column, state)) demoPrintf(out, "%s", text);
}

// ---- The live demo ----

ConsolePipeOutcome tearDown(DemoHandle** handle, const DemoPrinter& out, const char* label, const char* reason) {
  DemoHandle* h = *handle;
  char text[256];
  // Copied before the session goes, even when `reason` is given and wins over it. The handle is
  // cleared at the end and the outcome is fixed, so a caller can return this call's value directly
  // and must not use its own copy of the handle afterwards.
  demoTakeError(h->session, text);
  kvrSearchDestroy(h->search);
  kvrRecogDestroy(h->recog);
  demoPrintf(out, "Panic - %s: %s", label, reason ? reason : text);
  kvrSessionDestroy(h->session);
  plat_sysFree(h);
  *handle = nullptr;
  return kConsolePipeFailed;
}

// An alignment text to result_<n>_best.<ext>: the header, then the text as
// it is. False when the file cannot be written.
bool writeAlignment(const char* dir, int n, const char* ext, const char* text) {
  Path path;
  char name[32];
  // For n = 1 and ext = "wrd" the name is "result_1_best.wrd".
  std::snprintf(name, sizeof name, "result_%i_best.%s", n, ext);
  if (!makePath(path, dir, name)) return false;
  std::FILE* f = std::fopen(path, "w");
  if (!f) return false;
  const std::size_t len = std::strlen(text);
  bool ok = std::fputs(kAlignmentHeader, f) >= 0;
  ok = ok && std::fwrite(text, 1, len, f) == len;
  // The file is closed first and the earlier outcome tested second, so a failed write does not
  // leave it open. A failing close counts as well, because buffered text may reach the disk only
  // then.
  return std::fclose(f) == 0 && ok;
}

// The results of a finished utterance, with the first one's audio and every
// shown one's alignments written. Resets the recogniser.
ConsolePipeOutcome finishUtterance(DemoHandle** handle, const DemoPrinter& out, const char* dir) {
  // A local copy of the handle: after a tearDown it points at freed memory, which is why each
  // tearDown here is returned at once.
  DemoHandle* h = *handle;
  printSpeechRange(out, h->session, h->recog);
  float clipped = 0.0f;
  if (!kvrRecogGetClipping(h->session, h->recog, &clipped)) return tearDown(handle, out, "kvrRecogGetClipping", nullptr);
  if (clipped > 0.0f) demoPrintf(out, "WARNING: Audio is clipped");
  demoPrintf(out, "Recognition results...");
  // Console_pipePipe converts buffers to this rate before piping them, so the recorded and
  // detected audio is saved with it and not with the caller's rate.
  const std::uint32_t rate = static_cast<std::uint32_t>(kvrRecogGetSampleRate(h->session, h->recog));
  for (int i = 1; i <= kResultsShown; ++i) {
    float score = 0.0f;
    // Declared inside the loop so that each result starts from null pointers and zero counts, with
    // nothing left over from the one before.
    char *text = nullptr, *words = nullptr, *phones = nullptr;
    std::int16_t *recorded = nullptr, *detected = nullptr;
    std::uint64_t recordedCount = 0, detectedCount = 0;
    if (!kvrRecogResult(h->session, h->recog, &score, &text, &words, &phones, &recorded, &recordedCount, &detected,
                        &detectedCount))
      return tearDown(handle, out, "kvrRecogResult", nullptr);
    if (!text) break;
    demoPrintf(out, "Result %i: %s (%.3f)", i, text, static_cast<double>(score));
    if (i == 1) {
      Path path;
      makePath(path, dir, "recorded.wav");
      // The two names are fixed, so the next utterance writes to the same files. Null audio skips
      // its file and is not a failure.
      if (recorded && !kvrWaveSaveToFile(h->session, path, recorded, recordedCount, rate))
        return tearDown(handle, out, "kvrWaveSaveToFile Recorded", nullptr);
      makePath(path, dir, "detected.wav");
      if (detected && !kvrWaveSaveToFile(h->session, path, detected, detectedCount, rate))
        return tearDown(handle, out, "kvrWaveSaveToFile Detected", nullptr);
    }
    const struct {
      const char* text;
      const char* ext;
      const char* shown;
      const char* missing;
    } alignments[] = {{words, "wrd", "word alignment:", "No word alignment"},
                      {phones, "phn", "phoneme alignment:", "No phoneme alignment"}};
    // An alignment the result lacks gets its "No ..." line and the loop goes on; one that exists
    // but cannot be written ends the engine.
    for (const auto& a : alignments) {
      if (!a.text) {
        demoPrintf(out, "%s", a.missing);
        continue;
      }
      if (!writeAlignment(dir, i, a.ext, a.text)) return tearDown(handle, out, "Opening word alignment file", nullptr);
      demoPrintf(out, "%s", a.shown);
      demoPrintf(out, "%s", a.text);
    }
  }
  // Comes after the last use of the result's texts and audio, and makes the recogniser ready for
  // the next utterance on the same handle.
  kvrRecogReset(h->session, h->recog);
  return kConsolePipeFinished;
}

}  // namespace

// Returns static text that the caller must not free, or null where there is nothing to print. The
// table's rows are picked by the column's numeric value, so they have to stay in the order of the
// enum.
const char* Console_stateText(ConsoleStateColumn column, std::uint16_t state) {
  // Rows: states 0 to 6; state 6 and others print nothing but in the live demo.
  static const char* const kTexts[4][7] = {
      {"No speech detected", "Time out--No speech detected", "Truncated speech", "Speech detected",
       "Too much speech", "Non speech sound detected", nullptr},
      {"quiet", "silence", "speech", "done", "maxrec", "ignore", nullptr},
      {"No speech detected", "Time out -- not speech detected", "Truncated speech", "Speech detected",
       "Too much speech", "Non speech sound detected", nullptr},
      {"quiet", "timeout: silence", "sound", "end-of-speech", "timeout: maxrecord", "ignored", "no audio data"},
  };
  // As unsigned, a negative column becomes a huge number, so this one comparison rejects both
  // ends. It relies on kConsolePipeBuffer being the last column.
  if (static_cast<unsigned>(column) > kConsolePipeBuffer) return nullptr;
  if (state < 7) return kTexts[column][state];
  return column == kConsolePipeBuffer ? "other" : nullptr;
}

void Console_buildList(const DemoPrinter& out, const char* dir) {
  if (!checkDirectory(out, "buildList", dir)) return;
  Build b{out};
  // Nothing else is held yet, so a failed session needs no fail().
  if (!(b.session = openSession())) return;
  demoPrintf(out, "Loading recognizer: %s", kConsoleAcousticModel);
  if (!b.openModels(dir, "recogCreateFromFile")) return;

  demoPrintf(out, "Reading vocab file: %s", kConsoleVocabulary);
  Path path;
  makePath(path, dir, kConsoleVocabulary);
  std::FILE* f = std::fopen(path, "r");
  if (!f) return b.fail(kConsoleVocabulary, "Could not open file");
  char line[1024];
  while (std::fgets(line, sizeof line, f)) {
    // The Build does not know about the file, so it is closed here; the panic line has been
    // printed by the reader.
    if (!readVocabularyLine(b, line)) {
      std::fclose(f);
      return;
    }
  }
  // A read error ends the file as its end does.
  std::fclose(f);

  demoPrintf(out, "Generating pronunciations...");
  // Words and pronunciations are matched by position in the call below, so exactly one
  // pronunciation must be added for each word, in the same order.
  for (std::uint32_t i = 0; i < b.words.count; ++i) {
    demoPrintf(out, "%s", b.words.items[i]);
    const char* p = kvrPronunCompute(b.session, b.pronun, b.words.items[i], 1, nullptr, nullptr);
    if (!p) return b.fail("pronunCompute");
    // add() copies the text, so it no longer matters what the next kvrPronunCompute call does with
    // p.
    if (!b.pronunciations.add(p)) return b.fail("pronunCompute", "out of memory");
    demoPrintf(out, "%s", p);
  }
  demoPrintf(out, "Compiling search...");
  b.search = kvrSearchCreateFromList(b.session, b.recog, b.pronun, b.words.list(), b.pronunciations.list(),
                                     b.words.size(), kNbest);
  if (!b.search) return b.fail("searchCreateFromList");
  // The compiled search is all that the remaining steps need; the words stay until done().
  b.pronunciations.release();
  if (!b.save(dir, kConsoleListSearch, "searchSaveToFile")) return;
  b.done();
}

namespace {

// The time-of-day grammar; its words and their pronunciations.
constexpr const char* kTimeGrammar =
    "hour    = one | two | three | four | five | six |                           seven | eight | nine | ten | "
    "eleven | twelve;                ampm    = am | pm;                halfday = noon | midnight;                "
    "subhour = thirty | oclock;                gra     = *sil%% (*nota | [twelve] $halfday | $hour [$subhour] "
    "[$ampm]) *sil%%;";
// Holds each word the grammar above uses: twelve hours, am and pm, noon and midnight, thirty and
// oclock, *sil and *nota, which makes 20.
constexpr const char* kTimeWords[] = {"oclock", "am",     "pm",     "one",  "two",      "three",  "four",
                                      "five",   "six",    "seven",  "eight", "nine",    "ten",    "eleven",
                                      "twelve", "noon",   "midnight", "thirty", "*sil", "*nota"};
// Entry i is the pronunciation of kTimeWords[i]. The assertions below compare the counts alone, so
// a swap within one list would go unnoticed by them.
constexpr const char* kTimePronunciations[] = {
    ". oU . k l A1 k .", ". eI1 . E1 m .", ". p i1 . E1 m .", ". w ^1 n .",     ". t u1 .",
    ". T 9 i1 .",        ". f >1 9 .",     ". f aI1 v .",     ". s I1 k s .",   ". s E1 . v ix n .",
    ". eI1 t .",         ". n aI1 n .",    ". t E1 n .",      ". I . l E1 . v ix n .", ". t w E1 l v .",
    ". n u1 n .",        ". m I1 d . n aI t .", ". T 3r1 . t i .", ". .pau .",   ". .nota ."};
constexpr std::uint16_t kTimeWordCount = 20;
static_assert(sizeof kTimeWords / sizeof kTimeWords[0] == kTimeWordCount);
static_assert(sizeof kTimePronunciations / sizeof kTimePronunciations[0] == kTimeWordCount);

// The incremental demo's grammars and word lists.
constexpr const char* kFirstAdded[] = {"g=*sil call John Smith [at (cell | home | work)] *sil;",
                                       "g=*sil call Mary Johnson [at home] *sil;"};
// Ten entries. The count is written out as 10 in Console_buildIncremental and no assertion ties
// the two together, so they have to be changed together; the same goes for the 8 of kSecondWords.
constexpr const char* kFirstWords[] = {"call", "John", "Smith", "Mary", "Johnson", "at", "cell", "home", "work", "*sil"};
// One of the phrases that the first grammar's optional (cell | home | work) allows.
constexpr const char* kSecondRemoved[] = {"g=*sil call John Smith at work *sil;"};
constexpr const char* kSecondAdded[] = {"g=*sil call Mary Johnson [at work] *sil;"};
// Covers the words of the removed grammar as well as the added one: John and Smith occur only in
// the former.
constexpr const char* kSecondWords[] = {"call", "John", "Smith", "Mary", "Johnson", "at", "work", "*sil"};

}  // namespace

void Console_buildGrammar(const DemoPrinter& out, const char* dir) {
  if (!checkDirectory(out, "buildGrammar", dir)) return;
  Build b{out};
  if (!(b.session = openSession())) return;
  demoPrintf(out, "Loading recognizer: %s", kConsoleAcousticModel);
  if (!b.openModels(dir, "kvrRecogCreateFromFile")) return;
  demoPrintf(out, "Compiling search...");
  // The pronunciations are passed in ready-made, so there is no kvrPronunCompute step as in
  // Console_buildList.
  b.search = kvrSearchCreateFromGrammar(b.session, b.recog, b.pronun, kTimeGrammar, kTimeWords, kTimePronunciations,
                                        kTimeWordCount, kNbest, 0);
  if (!b.search) return b.fail("kvrSearchCreateFromGrammar");
  if (!b.save(dir, kConsoleGrammarSearch, "kvrSearchSaveToFile")) return;
  b.done();
}

void Console_buildIncremental(const DemoPrinter& out, const char* dir) {
  if (!checkDirectory(out, "buildIncremental", dir)) return;
  Build b{out};
  if (!(b.session = openSession())) return;
  demoPrintf(out, "Loading recognizer: nn_en_us_mfcc_16k_15_250_v5.1.1.raw");
  if (!b.openModels(dir, "recogCreateFromFile")) return;
  // The first call starts from nothing: no earlier search and no grammars to remove, hence the
  // null pointers and the 0.
  b.search = kvrSearchCreateIncremental(b.session, b.recog, nullptr, b.pronun, nullptr, 0, kFirstAdded, 2, kFirstWords,
                                        nullptr, 10, kNbest);
  if (!b.search) return b.fail("searchCreateIncremental");
  // The call consumes the search it is given. It could refuse one before
  // taking it only for arguments the first call took already, so a failure
  // here leaves nothing of ours.
  kvrSearch_t* first = b.search;
  // Cleared before the call, or else fail() would destroy the consumed search a second time
  // through destroy().
  b.search = nullptr;
  b.search = kvrSearchCreateIncremental(b.session, b.recog, first, b.pronun, kSecondRemoved, 1, kSecondAdded, 1,
                                        kSecondWords, nullptr, 8, kNbest);
  if (!b.search) return b.fail("searchCreateIncremental");
  if (!b.save(dir, kConsoleIncrementalSearch, "searchSaveToFile")) return;
  b.done();
}

void Console_recogList(const DemoPrinter& out, const char* dir) {
  if (!searchSaved(out, "recogList", dir, kConsoleListSearch,
                   "Panic - Missing file: Use 'BuildList' Sample to create file: names.raw: \n\n"))
    return;
  Recog r{out};
  if (!(r.session = openSession())) return;

  demoPrintf(out, "Reading wavefile: %s", kConsoleListRecording);
  Path path;
  makePath(path, dir, kConsoleListRecording);
  std::uint64_t count = 0;
  std::uint32_t rate = 0;
  // This failure prints a fixed reason in place of the session's, so it does its own cleanup and
  // does not go through fail(). Only the session and the samples exist at this point.
  if (!kvrWaveFromFile(r.session, path, &r.engineSamples, &count, &rate)) {
    kvrFree(r.engineSamples);
    r.engineSamples = nullptr;
    demoPrintf(out, "Panic - %s: %s\n\n", "kvrWaveFromFile", "Failed to load wavefile");
    kvrSessionDestroy(r.session);
    return;
  }
  if (!r.openRecogniser(dir, kListBuffer, "kvrRecogCreateFromFile")) return;
  if (!r.openSearch(dir, kConsoleListSearch, "kvrSearchCreateFromFile")) return;
  if (!r.configureSearch(200.0f, true)) return;
  demoPrintf(out, "Initializing recognizer...");
  if (!kvrRecogInit(r.session, r.recog, r.search, kInitPlain)) return r.fail("kvrRecogInit");

  // The recogniser knows the rate it wants, so the comparison has to wait until it is open,
  // although the recording was read first.
  if (rate != kvrRecogGetSampleRate(r.session, r.recog)) {
    std::int16_t* converted = nullptr;
    std::uint64_t convertedCount = 0;
    if (!kvrRecogSampleConvert(r.session, r.recog, rate, r.engineSamples, count, &converted, &convertedCount))
      return r.fail("recogSampleConvert");
    // The original is given back only after the conversion succeeded; had it failed, fail() would
    // still have found it in this field. The count must change along with the buffer.
    kvrFree(r.engineSamples);
    r.engineSamples = converted;
    count = convertedCount;
    demoPrintf(out, "Converted samplerate");
  }
  demoPrintf(out, "Speech detection and wave recognition...");
  std::uint16_t state = 0;
  // The whole recording goes through in a single call, so this one state decides what is printed.
  if (!kvrRecogPipe(r.session, r.recog, count, r.engineSamples, kPipeMode, &state)) return r.fail("kvrRecogPipe");
  printState(out, kConsoleListFinal, state);
  if (hasSpeechResult(state)) {
    demoPrintf(out, "Recognition result...");
    printSpeechRange(out, r.session, r.recog);
    float clipped = 0.0f;
    if (!kvrRecogGetClipping(r.session, r.recog, &clipped)) return r.fail("recogGetClipping");
    if (clipped > 1.0f) demoPrintf(out, "WARNING: Speech is clipped");
    // printResults has already cleaned up when it returns false, so done() must not run after it.
    if (!r.printResults("kvrRecogResult")) return;
  } else {
    demoPrintf(out, "No recognition result");
  }
  r.done();
}

void Console_recogGrammar(const DemoPrinter& out, const char* dir) {
  if (!searchSaved(out, "recogGrammar", dir, kConsoleGrammarSearch,
                   "Panic - Missing data file: Use 'BuildGrammar' Sample to create file:time.raw: \n\n"))
    return;
  Recog r{out};
  if (!(r.session = openSession())) return;
  if (!r.openRecogniser(dir, kGrammarBlock, "recogCreateFromFile")) return;
  if (!r.openSearch(dir, kConsoleGrammarSearch, "searchCreateFromFile")) return;
  demoPrintf(out, "Initializing recognizer...");
  if (!kvrRecogInit(r.session, r.recog, r.search, kInitPlain)) return r.fail("kvrRecogInit");
  if (!r.configureSearch(200.0f, false)) return;

  demoPrintf(out, "Recognizing...");
  Path path;
  makePath(path, dir, kConsoleGrammarAudio);
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    char label[kDemoLineBytes];
    // Built in a local buffer because the label carries the file name; fail() adds the session's
    // reason behind it.
    std::snprintf(label, sizeof label, "Failed to open audio file: %s", kConsoleGrammarAudio);
    return r.fail(label);
  }
  r.ownSamples = static_cast<std::int16_t*>(plat_sysMalloc(kGrammarBlock * sizeof(std::int16_t)));
  if (!r.ownSamples) {
    // The file is not part of Recog, so each early return from here on closes it itself.
    std::fclose(f);
    return r.fail("recogGrammar: out of memory");
  }
  const std::uint32_t modelRate = static_cast<std::uint32_t>(kvrRecogGetSampleRate(r.session, r.recog));
  std::uint16_t state = 0;
  // feof turns true only after a read has met the end. An 8000-byte file takes two full reads and
  // a third that returns 0 bytes, which the check on n below sends back to this test.
  while (!std::feof(f)) {
    // Whole samples only: an odd last byte of the file is not one.
    const std::size_t bytes = std::fread(r.ownSamples, 1, kGrammarBlock * sizeof(std::int16_t), f);
    const std::uint64_t n = bytes / 2;
    if (n == 0) {
      // A read error would come back on every read: it ends the audio.
      if (std::ferror(f)) {
        demoPrintf(out, "Failed to read audio file: %s", kConsoleGrammarAudio);
        break;
      }
      continue;
    }
    checkEndian(static_cast<std::int32_t>(n), r.ownSamples);
    // Points at the raw block or at its converted form, so that the pipe call below is the same
    // for both.
    const std::int16_t* block = r.ownSamples;
    std::uint64_t blockCount = n;
    // The samples are read straight from the first byte of the file, with no header to give a
    // rate, so the source rate is a constant.
    if (modelRate != kConsoleGrammarAudioRate) {
      if (!kvrRecogSampleConvert(r.session, r.recog, kConsoleGrammarAudioRate, r.ownSamples, n, &r.engineSamples,
                                 &blockCount)) {
        std::fclose(f);
        return r.fail("recogSampleConvert");
      }
      demoPrintf(out, "Converted samplerate");
      block = r.engineSamples;
    }
    // The outcome is kept so that the converted block can be given back before it is tested.
    // Clearing the field keeps fail() and done() from freeing that block again.
    const bool piped = kvrRecogPipe(r.session, r.recog, blockCount, block, kPipeMode, &state);
    kvrFree(r.engineSamples);
    r.engineSamples = nullptr;
    if (!piped) {
      std::fclose(f);
      return r.fail("recogPipe");
    }
    printState(out, kConsoleGrammarBlock, state);
    // In these two states the utterance is still open and wants more audio. Any other one settles
    // it, and the rest of the file is not read.
    if (state != KVR_PIPE_NO_SPEECH && state != KVR_PIPE_SPEECH) break;
    // A read can deliver some samples and then fail. Those have been piped by now, and the loop
    // stops with the state they led to.
    if (std::ferror(f)) {
      demoPrintf(out, "Failed to read audio file: %s", kConsoleGrammarAudio);
      break;
    }
  }
  std::fclose(f);
  // The state of the last block piped. If the file ended in the middle of speech it is still
  // KVR_PIPE_SPEECH, and results are asked for.
  printState(out, kConsoleGrammarFinal, state);
  if (hasSpeechResult(state)) {
    printSpeechRange(out, r.session, r.recog);
    if (!r.printResults("recogResult")) return;
  } else {
    demoPrintf(out, "No recognition result");
  }
  r.done();
}

DemoHandle* Console_pipeInit(const DemoPrinter& out, const char* dir) {
  if (!searchSaved(out, "recogPipeInit", dir, kConsoleListSearch,
                   "Missing data file: Use 'BuildList' Sample to create file: names.raw"))
    return nullptr;
  // Allocated before the engine is opened, so that once kvrRecogInit has succeeded nothing is left
  // that could fail.
  auto* h = static_cast<DemoHandle*>(plat_sysMalloc(sizeof(DemoHandle)));
  if (!h) {
    demoPrintf(out, "Panic - recogPipeInit: out of memory\n\n");
    return nullptr;
  }
  *h = {};
  Recog r{out};
  if (!(r.session = openSession())) {
    plat_sysFree(h);
    return nullptr;
  }
  // The && stops at the first failure, and the step that failed has already released what r held.
  // Below, ok is false exactly in those cases, and only the handle memory remains to be freed.
  bool ok = r.openRecogniser(dir, kListBuffer, "kvrRecogCreateFromFile") &&
            r.openSearch(dir, kConsoleListSearch, "kvrSearchCreateFromFile");
  if (ok) {
    demoPrintf(out, "Setting parameters...");
    ok = r.configureSearch(100.0f, true);
  }
  if (ok) {
    const struct {
      std::uint32_t key;
      float value;
      const char* label;
    } settings[] = {{REC_NO_SPEECH_TIMEOUT, 20000.0f, "kvrRecogConfigSet: lsil"},
                    {REC_MAX_SPEECH, 10000.0f, "kvrRecogConfigSet: maxrec"}};
    for (const auto& s : settings) {
      if (!kvrRecogConfigSet(r.session, r.recog, s.key, s.value)) {
        r.fail(s.label);
        ok = false;
        break;
      }
    }
  }
  if (ok) {
    demoPrintf(out, "Initializing recognizer...");
    // This mode, unlike the plain one of the file flows, goes with finishUtterance, which asks
    // each result for its alignments and audio.
    if (!kvrRecogInit(r.session, r.recog, r.search, kInitKeepAll)) {
      r.fail("kvrRecogInit");
      ok = false;
    }
  }
  if (!ok) {
    plat_sysFree(h);
    return nullptr;
  }
  *h = {r.session, r.recog, r.search};
  // Ownership has moved from r to the handle. This works because Recog has no destructor; giving
  // it one that calls destroy() would free the objects just handed out.
  return h;
}

// Lets a caller refuse a buffer before it is piped. The refusal is final: the engine is destroyed
// and *handle cleared, so the caller must open a new one. A null reason means the session's own
// text.
ConsolePipeOutcome Console_pipeRefuse(DemoHandle** handle, const DemoPrinter& out, const char* reason) {
  if (!handle || !*handle) {
    demoPrintf(out, "Panic - recogPipePipe: no handle");
    return kConsolePipeFailed;
  }
  return tearDown(handle, out, "recogPipePipe", reason);
}

ConsolePipeOutcome Console_pipePipe(DemoHandle** handle, const DemoPrinter& out, const void* buffer,
                                    std::int64_t capacity, std::int64_t rate, const char* dir) {
  if (!handle || !*handle) return Console_pipeRefuse(handle, out, nullptr);
  if (capacity < 0) return Console_pipeRefuse(handle, out, "buffer capacity below 0");
  // 131070 bytes are 65535 samples, the size the recogniser was opened with in Console_pipeInit.
  if (capacity > kConsoleLargestBufferBytes) return Console_pipeRefuse(handle, out, "buffer of more than 131070 bytes");
  if (!buffer && capacity > 0) return Console_pipeRefuse(handle, out, "no buffer address");
  // The upper bound is what a 32-bit unsigned rate can hold, so the narrowing below changes
  // nothing.
  if (rate <= 0 || rate > 0xFFFFFFFFll) return Console_pipeRefuse(handle, out, "sample rate outside 1 .. 4294967295");
  if (!dir) return Console_pipeRefuse(handle, out, "missing data directory");
  // finishUtterance builds its .wav paths without checking that they fit; this test, made on each
  // buffer, is what it relies on.
  if (std::strlen(dir) > kConsoleLongestDirectory) return Console_pipeRefuse(handle, out, "data directory too long");

  DemoHandle* h = *handle;
  const auto* samples = static_cast<const std::int16_t*>(buffer);
  // An odd last byte is not a whole sample and is left out: 5 bytes count as 2 samples.
  const std::uint64_t count = static_cast<std::uint64_t>(capacity) / 2;
  const std::uint32_t from = static_cast<std::uint32_t>(rate);
  const std::uint32_t to = static_cast<std::uint32_t>(kvrRecogGetSampleRate(h->session, h->recog));
  std::uint16_t state = 0;
  // With equal rates the caller's buffer is piped directly, without a copy made here.
  if (from == to) {
    if (!kvrRecogPipe(h->session, h->recog, count, samples, kPipeMode, &state))
      return tearDown(handle, out, "recogPipe", nullptr);
  } else {
    std::int16_t* converted = nullptr;
    std::uint64_t convertedCount = 0;
    if (!kvrRecogSampleConvert(h->session, h->recog, from, samples, count, &converted, &convertedCount))
      return tearDown(handle, out, "recogSampleConvert", nullptr);
    // Both rates passed the converter, whose ratio limit keeps them far below 2^31.
    demoPrintf(out, "Converted samplerate: %d -> %d", static_cast<int>(from), static_cast<int>(to));
    const bool piped = kvrRecogPipe(h->session, h->recog, convertedCount, converted, kPipeMode, &state);
    // Freed before the outcome is looked at, so that the failing path does not lose the converted
    // samples.
    kvrFree(converted);
    if (!piped) return tearDown(handle, out, "recogPipe", nullptr);
  }
  printState(out, kConsolePipeBuffer, state);
  switch (state) {
    // The utterance goes on: the recogniser is not reset, and the next buffer continues where this
    // one ended.
    case KVR_PIPE_NO_SPEECH:
    case KVR_PIPE_SPEECH:
    case KVR_PIPE_NON_SPEECH:
    case KVR_PIPE_NO_INPUT:
      return kConsolePipeOpen;
    case KVR_PIPE_RESULT:
    // Speech that ran over the limit still has results, so it is finished like a normal one.
    case KVR_PIPE_TOO_MUCH_SPEECH:
      return finishUtterance(handle, out, dir);
    default:
      // The utterance is over without a result, a timeout for example. The reset lets the next
      // buffer start a new one, and the handle stays open.
      demoPrintf(out, "No recognition result");
      kvrRecogReset(h->session, h->recog);
      return kConsolePipeFinished;
  }
}

// Prints "Done" for a null handle too, as after a failed pipe call that has already destroyed the
// engine. The pointer comes by value, so the caller has to forget its own copy.
void Console_pipeClose(DemoHandle* handle, const DemoPrinter& out) {
  if (handle) {
    kvrRecogDestroy(handle->recog);
    kvrSearchDestroy(handle->search);
    kvrSessionDestroy(handle->session);
    plat_sysFree(handle);
  }
  demoPrintf(out, "Done");
}

}  // namespace kvr
