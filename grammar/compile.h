// The grammar compiler: a grammar text of rule definitions and attribute
// statements becomes the word graph of its top rule (the last definition).
//
//   digit = one | two ;          definitions first ("$" before a name dropped)
//   g = call $digit $digit%2 ;   "$name" copies an earlier rule, "%x" a suffix
//   prior: $g/$digit 5 ;         attribute statements follow
//
// A rule body is a grammar expression (grammar/expression.h, extended mode).
// Each reference copies the rule's graph and appends ",rule" to every word of
// the copy (after "%suffix" when the reference has one), so a word's name is
// its instance path word,innermost rule,...,outermost rule. Attribute
// statements select words by that path; unless the caller keeps the paths the
// finished names are cut back to their first ","-field. Commas are therefore
// not allowed in a grammar text.
//
// Grammar texts are outside input: every scan is a single forward pass, and a
// grammar whose references would expand past kMaxGrammarNodes words or
// kMaxGrammarPool name bytes fails with code 7 instead of growing without end.
// Failures set the status with the codes and texts of grammar/errtext.h.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"
#include "pronun/phonology.h"  // the rule modes phonology statements select

namespace kvr {

// Bounds on what reference expansion may build, over all rules together.
inline constexpr std::uint32_t kMaxGrammarNodes = 200000;
inline constexpr std::uint32_t kMaxGrammarPool = 1u << 24;

// Attribute kinds, in keyword order.
enum GrammarAttributeKind : std::uint16_t {
  kAttrAcousticModel = 0,
  kAttrWidorder = 1,
  kAttrGarbage = 2,
  kAttrPrior = 3,
  kAttrDurW = 4,
  kAttrPhonology = 5,
  kAttrKindCount = 6,
  kAttrNone = 0xFFFF
};

// One parsed attribute statement.
struct GrammarAttribute {
  std::uint16_t kind;
  std::uint16_t selectorCount;
  char** selector;  // selectorCount owned strings: the $rule/... path the statement names
  std::uint16_t model;
  std::uint16_t widorderCount;
  std::uint16_t widorderChars;
  std::uint16_t* widorderOffsets;  // widorderCount offsets into widorderText
  char* widorderText;              // the words, each NUL-terminated
  std::int16_t garbage;
  std::int16_t prior;
  std::uint16_t durW;
  std::uint16_t phonologyType;
};

// The grammar's word-order list (owned by the caller, widorder_free).
struct WidorderList {
  std::uint16_t count;
  std::uint16_t charCount;
  std::uint16_t* offsets;  // count offsets into chars
  char* chars;             // the words, each NUL-terminated, in statement order
};

// The grammar's phonology statements (owned by the caller, phonologyList_destroy).
struct PhonologyList {
  std::uint32_t count;
  char** names;          // count owned rule names
  std::uint16_t* types;  // kPhonologyIgnore, kPhonologyRewrite or kPhonologyOptional
};

// Per node of the top graph and per kind, the specificity of the statement
// that set the value (0xFFFFFFFF: none yet). slots has nodeCount * 6 entries.
struct AttributeBook {
  std::uint32_t nodeCount;
  std::uint32_t* slots;
};

// The word graph of the text's top rule, or NULL with the status set. Both
// out pointers (each may be NULL) are set to NULL first. With a NULL
// widorder or phonology pointer those statements are checked and dropped.
// keepInstancePaths 1 leaves the names as full instance paths. On failure a
// phonology list already made stays in *phonology for the caller to free.
usearch_graph5* compileGrammar(const char* text, int keepInstancePaths, WidorderList** widorder,
                               PhonologyList** phonology, ErrorStatus* status);

// The kind of the keyword text[0..length), or kAttrNone.
std::uint16_t grammar_attributeKind(const char* text, std::uint32_t length);
// Reads the value text[0..length) of attribute's kind into it: 1, or 0 for an
// invalid value (and for kinds above 5).
int grammar_parseAttributeValue(GrammarAttribute* attribute, const char* text, std::uint32_t length);
// Sets the attribute's value on every node its selector names, unless a more
// specific earlier statement set it. 1, or 0 with code 3 when nothing changed.
int grammar_applyAttribute(usearch_graph5* graph, const GrammarAttribute* attribute, const char* topName,
                           AttributeBook* book, ErrorStatus* status);
// Frees the statement's owned parts (not the struct) and zeroes them.
void grammarAttribute_clear(GrammarAttribute* attribute);

// A deep copy of graph whose named nodes are renamed n,rule (n%suffix,rule
// with a suffix, n%%,rule with an empty one; n cut at its first "%" when there
// is a suffix; no ",rule" with a NULL rule). The copy's pool holds only these
// names and it has no name of its own. NULL for a NULL graph.
usearch_graph5* graph_copyWithInstanceName(const usearch_graph5* graph, const char* rule, const char* suffix);
// Cuts every pool string at its first ","; 1, or 0 with the graph unchanged
// and the status set (code 2: a string does not decode; code 1: a node id or
// the graph's name is not the start of a pool string).
int graph_keepFirstNameField(usearch_graph5* graph, ErrorStatus* status);
// Rebuilds the pool as the graph's name and one copy of each distinct first
// ","-field of the node names; nameOffset becomes 0. 1, or 0 (code 1) for a
// graph without a name or with a name outside the pool.
int graph_compactNames(usearch_graph5* graph, ErrorStatus* status);

// 1 when a and b decode to the same characters (two empty texts are equal).
int utf8_equal(const char* a, const char* b);
// The byte length of text when every character decodes, else 0xFFFFFFFF.
std::uint32_t utf8_length(const char* text);
// Splits text at separator into *count new strings plus a terminating NULL
// (no list for an empty text). A separator at the very end adds no empty
// part. cutAtPercent ends each part before its first "%" that is not its
// first character. 1, or 0 (code 2, nothing returned) on bad UTF-8.
int utf8_split(const char* text, char separator, char*** list, std::uint32_t* count, int cutAtPercent,
               ErrorStatus* status);
// Frees the non-NULL strings and the array.
void stringArray_free(char** array, std::uint32_t count);
// Frees a selector component list and clears the pointer.
void stringList_free(std::uint16_t count, char*** array);

void widorder_free(WidorderList* list);
void phonologyList_destroy(PhonologyList* list);

}  // namespace kvr
