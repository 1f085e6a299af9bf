// Grammar expressions: the sub-language that grammar rule bodies and
// pronunciation texts share. Words (or phone tokens) are separated by
// whitespace (TAB, LF, CR, blank), alternatives by "|"; ( ... ) groups,
// [ ... ] makes its content optional, and in extended mode { ... } repeats it
// zero or more times and < ... > one or more times. A backslash makes the
// next character literal (a literal backslash does so again) and stays in the
// name of the node it belongs to.
//
// grammar_parseExpression turns one expression into an editable graph (ends
// in nodeCount form): one named node (kNodeNamed) per token, alternatives in
// parallel, groups replaced by the graph of their content, optional groups
// with a bypass node, repetitions with a loop from the group's final nodes
// back to its entry nodes. Nodes stand in text order: alternatives, then
// tokens, each group's nodes where its token stood. Null nodes (kNodeNull)
// that optional or empty groups leave are removed by grammar_removeNullNodes,
// which also rejects an expression that accepts the empty sequence.
//
// Expressions are outside input. Every walk is iterative except the parse of
// a group's content, which nests at most kMaxExpressionDepth levels; the
// parse fails with a status instead. Cost: linear in the text per level,
// plus one subgraph insertion (linear in the level's graph) per group.
//
// Failures set the status (codes of grammar/errtext.h):
//   1, empty text: a NULL text or status;
//   2, the text from the offending byte on: a byte sequence that is not UTF-8;
//   3, "No matching \"<c>\" in: <text after the opening bracket>": an opening
//      bracket without its closing one (the innermost such bracket);
//   3, "Empty statement": the expression accepts the empty sequence;
//   3, "Nesting deeper than <n> levels in: <group>": groups nested too deeply;
//   13, empty text: a group's graph could not be inserted.
#pragma once

#include <cstdint>

#include "core/errstatus.h"
#include "core/records.h"

namespace kvr {

// Parse levels a group's content may nest (each bracket costs one or two).
inline constexpr std::uint32_t kMaxExpressionDepth = 200;

// The character at text (NUL-terminated): its length 1 to 6 (the historic 5-
// and 6-byte forms included; a NUL is code point 0 of length 1) and its code
// point in *codePoint. 0 on an invalid sequence or a NULL codePoint, with code
// 2 and the text from text on when a status is given.
std::uint32_t grammar_decodeUtf8(const char* text, std::uint32_t* codePoint, ErrorStatus* status);

// Writes codePoint's bytes to out and returns their number: 1 below 0x80, 2
// below 0x800, 3 below 0x10000, 4 up to 0x1FFFFF; 0 (nothing written) above.
std::uint32_t grammar_encodeUtf8(std::int32_t codePoint, char* out);

// 1 when text begins with "(", "[", "{" or "<", or holds a blank or a "|"
// anywhere (escaped or not); else 0.
int grammar_isGroupToken(const char* text);

// text starts just after an opening bracket. The bytes up to and including
// the `close` character that ends the group (nested groups skipped), or 0
// with the status set (code 3 when it is missing, 2 on bad UTF-8). The text
// ends at length or at a NUL byte.
std::uint32_t grammar_findClosing(const char* text, std::uint32_t length, char close, int extended,
                                  ErrorStatus* status);

// A new graph of the expression text[0..length) (the text also ends at a NUL
// byte), or NULL with the status set. The status is cleared first. With a rule
// name, the name is appended to the pool and becomes the graph's name; else
// nameOffset is kGraphNoName. extended (0/1) enables { } and < > groups. An
// expression without tokens gives one bypass node. Null nodes stay: callers
// run grammar_removeNullNodes next.
usearch_graph5* grammar_parseExpression(const char* text, std::uint32_t length, const char* name, int extended,
                                        ErrorStatus* status);

// Bypasses and deletes every null node (in index order, each one's
// predecessors linked to its successors), taking a named one's name out of the
// pool. Returns the graph, or NULL with code 3 "Empty statement" when a null
// node links the start to the end (the graph is then destroyed); NULL with
// code 1 for a NULL graph.
usearch_graph5* grammar_removeNullNodes(usearch_graph5* graph, ErrorStatus* status);

// Takes the names at the given pool offsets out of the pool (an offset that is
// no terminated pool string, or a repeat, removes nothing); the names after
// each, the named nodes' ids and the graph's name move down with them. Sorts
// the offsets. Cost: n log n in the offsets plus one pass over pool and nodes.
void graph_removePoolNames(usearch_graph5* g, std::uint32_t* offsets, std::uint32_t count);

// The offset of the first byte of text[0..length) (ending also at a NUL) that
// starts no valid character as expressions decode them, or length (or the
// NUL's offset) when every character is valid.
std::uint64_t grammar_firstBadChar(const char* text, std::uint64_t length);

// 0 when token, read up to its end or its first "," (backslashes dropped; a
// "," ends it even after a backslash), equals name; else 1, also when a
// character of either does not decode. *rest (rest may be NULL) becomes the
// text after that ",", NULL when the token has none.
int grammar_matchName(const char* token, const char* name, const char** rest);

}  // namespace kvr
