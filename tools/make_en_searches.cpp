// Writes the English searches, made by the engine's own search-creation calls
// over the committed English models (models/en/acoustic.raw, pronun.raw):
//
//   make-en-searches --model models/en/acoustic.raw --pronun models/en/pronun.raw --out models/en
//                    [--params PRIOR,GARBAGE,DURW,RIVAL]
//
//   spot-hey-computer.raw  a phrase-spotting search for "hey computer", then
//                          the `raw` pair of spot parameter and decision delay
//   list-commands.raw      a word-list search of the command words
//
// The searches are built by examples/text_search.c, which kvr-spot uses for
// --phrase and --words, so a phrase typed there spots as the committed file
// does. The spotting search is a grammar search with explicit values
// (kTextSpotParams): the automatic ones of the phrase-list call miss and
// false-spot far more on this model. --params writes it with other values
// instead, to compare them (tools/README.md). Nothing depends on time or
// randomness: the same models give the same bytes, which CI checks against
// the committed files.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/container.h"
#include "kvr.h"
#include "recog/search.h"
#include "text_search.h"

namespace {

constexpr const char* kPhrase = "hey computer";
constexpr const char* kCommands[] = {"call",       "stop",        "play music", "next",      "previous",  "pause",
                                     "volume up", "volume down", "lights on",  "lights off", "answer",   "cancel"};
constexpr std::uint16_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

int usage() {
  std::fprintf(stderr,
               "usage: make-en-searches --model ACOUSTIC.raw --pronun PRONUN.raw --out DIR"
               " [--params PRIOR,GARBAGE,DURW,RIVAL]\n");
  return 2;
}

int fail(kvrSession_t* s, const std::string& what) {
  std::fprintf(stderr, "make-en-searches: %s: %s\n", what.c_str(), kvrGetLastError(s));
  return 1;
}

// The spotting search with its spot parameter and delay, as a search file.
int writeSpotting(kvrSession_t* s, kvrRecog_t* recog, pronuns_t* pronun, const TextSpotParams& params,
                  const std::string& path) {
  const char* why = nullptr;
  kvrSearch_t* search = textPhraseSearch(s, recog, pronun, kPhrase, &params, &why);
  if (!search && why) {
    std::fprintf(stderr, "make-en-searches: %s\n", why);
    return 1;
  }
  if (!search) return fail(s, std::string("cannot build the search for \"") + kPhrase + "\"");
  ObjListNode* list = kvr::searchToObjects(s, search, TEXT_SEARCH_SPOT_PARAM, TEXT_SEARCH_DELAY_MS);
  kvrSearchDestroy(search);
  if (!list) return fail(s, "cannot list the search's records");
  const int rc = kvrObjWrite(s, list, path.c_str());
  kvr::objListDestroy(s, list);
  return rc == 0 ? 0 : fail(s, "cannot write " + path);
}

int writeList(kvrSession_t* s, kvrRecog_t* recog, pronuns_t* pronun, const std::string& path) {
  kvrSearch_t* search = textWordSearch(s, recog, pronun, kCommands, kCommandCount);
  if (!search) return fail(s, "cannot build the command list");
  const int ok = kvrSearchSaveToFile(s, search, path.c_str());
  kvrSearchDestroy(search);
  return ok ? 0 : fail(s, "cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  const char* model = nullptr;
  const char* pronunPath = nullptr;
  const char* out = nullptr;
  TextSpotParams params = kTextSpotParams;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--model") && i + 1 < argc)
      model = argv[++i];
    else if (!std::strcmp(argv[i], "--pronun") && i + 1 < argc)
      pronunPath = argv[++i];
    else if (!std::strcmp(argv[i], "--out") && i + 1 < argc)
      out = argv[++i];
    else if (!std::strcmp(argv[i], "--params") && i + 1 < argc) {
      char tail = 0;
      if (std::sscanf(argv[++i], "%d,%d,%d,%d%c", &params.prior, &params.garbage, &params.durationWeight,
                      &params.rivalMargin, &tail) != 4)
        return usage();
    }
    else
      return usage();
  }
  if (!model || !pronunPath || !out) return usage();

  kvrSession_t* s = kvrSessionCreate();
  // The recogniser as kvr-spot makes it (no speech detector, 30 ms buffers at
  // up to 48 kHz): the searches depend only on its model.
  kvrRecog_t* recog = kvrRecogCreateFromFile(s, model, 1440, 0, 0);
  pronuns_t* pronun = recog ? kvrPronunCreateFromFile(s, pronunPath, 0) : nullptr;
  int rc = !recog ? fail(s, std::string("cannot load ") + model)
           : !pronun ? fail(s, std::string("cannot load ") + pronunPath)
                     : 0;
  const std::string dir = out;
  if (rc == 0) rc = writeSpotting(s, recog, pronun, params, dir + "/spot-hey-computer.raw");
  if (rc == 0) rc = writeList(s, recog, pronun, dir + "/list-commands.raw");
  kvrPronunDestroy(pronun);
  kvrRecogDestroy(recog);
  kvrSessionDestroy(s);
  return rc;
}
