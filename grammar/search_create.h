// The search-creation calls: word lists, grammar texts, phrase lists and
// pronunciation graphs become search objects for a recogniser, through the
// pipeline of grammar/search_build.h.
#pragma once

#include <cstdint>

#include "core/records.h"
#include "kvr.h"

// A caller's pronunciation of one word as a phone graph (kvrPronunToGraph).
struct PronunGraph {
  char* name;                  // owned heap copy of the caller's name
  kvr::usearch_graph5* graph;  // owned: buildWord's phone graph
};

namespace kvr {

// The largest N-best size of a search built on the device (MAXBEST).
inline constexpr std::uint16_t kMaxBuiltNbest = 5;

// The shared body of the grammar and phrase-spotting calls; names, when not
// NULL, replaces every model's names object for the pronunciation graphs
// (tuning builds with its own). Messages are kvrSearchCreateFromGrammar's.
SearchObject* searchCreateFromGrammarCore(kvrSession_t* session, RecogObject* recog, pronuns_t* pronun,
                                          const char* grammar, const char* const* words,
                                          const char* const* pronunciations, std::uint16_t wordCount,
                                          std::uint16_t nbest, std::uint8_t spotting, std::uint8_t levelBits,
                                          std::uint8_t markPlosives, std::uint16_t autoParamVariant,
                                          const nn_descript3* names);

// Appends piece to the growable heap text (*text, *length characters, a
// capacity of *capacity bytes, doubled until the piece and a terminator fit).
void grammarText_append(char** text, std::uint64_t* length, std::uint64_t* capacity, const char* piece);

// One grammar of grammars[0 .. count): grammar i's statement names and
// references get the prefix "gram<i>__", every ';' is followed by a line
// feed, and "gramTot__" (the new top rule) is the alternative of each
// grammar's last statement. A new heap text.
char* mergeGrammarTexts(const char* const* grammars, std::uint16_t count);

// 1 when text ends with end (an empty end always), else 0.
int text_endsWith(const char* text, const char* end);

}  // namespace kvr
