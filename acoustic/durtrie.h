// The duration model (`nn/durmodel`): a phone trie of minimum and maximum
// durations (milliseconds) per model of one names object, refined by the
// neighbouring models to the left and, in a second tree, to the right.
//
// Nodes 0 .. nModels-1 are the roots of the left-context tree (root m stands
// for model m alone), nodes nModels .. 2*nModels-1 those of the right-context
// tree; further nodes follow in order of creation in one growing array. A path
// root m -> m1 -> m2 ... is m preceded (left tree) or followed (right tree) by
// m1, then m2, going outward. Children are kept sorted by id, one per id.
//
// The operations below expect a trie that PhoneTrie_validate accepted or that
// they made themselves; walks are iterative, so depth costs no stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"

namespace kvr {

inline constexpr std::uint32_t kTrieNotFound = 0xFFFFFFFFu;
inline constexpr std::uint16_t kDurNotSet = 65535;

// A new trie for the names object (NULL for NULL): its signature and model count, 2 x nModels
// roots with unset values and no children.
nn_durmodel* PhoneTrie_create(const nn_descript3* names);
// Frees every children array, the node array and the trie. NULL does nothing.
void PhoneTrie_destroy(nn_durmodel* trie);

// The node of the exact sequence ids[0..length-1] (ids[0] the model, then its
// neighbours going outward) in the left (rightContext 0) or right tree, or
// kTrieNotFound. A shorter stored prefix does not count.
std::uint32_t PhoneTrie_find(int rightContext, const std::uint16_t* ids, std::uint32_t length,
                             const nn_durmodel* trie);
// The child of `node` with this id, or kTrieNotFound (also for a node that
// is not in the trie).
std::uint32_t PhoneTrie_child(const nn_durmodel* trie, std::uint32_t node, std::uint16_t id);
// Stores the two values at the node of the sequence, creating missing nodes
// (values unset). Returns 1, or 0 when an id is not below nModels (nodes made
// before it stay) or the sequence is empty.
int PhoneTrie_insert(int rightContext, const std::uint16_t* ids, std::uint32_t length, std::uint16_t minDur,
                     std::uint16_t maxDur, nn_durmodel* trie);

// Fills nodes whose both values are unset from their children, bottom up:
// each becomes the truncated mean of its children's values (an unset child
// counts as 65535). From one node, or from every root in index order.
void PhoneTrie_fillAverages(nn_durmodel* trie, std::uint32_t node);
void PhoneTrie_fillAllAverages(nn_durmodel* trie);

// A new trie for newNames holding the paths of `trie` whose models exist in
// newNames by name (the first equal name); other subtrees are dropped and the
// result is averaged. NULL when the trie's signature is not that of oldNames
// or its model count differs from oldNames'. The trie given is not changed.
nn_durmodel* PhoneTrie_retarget(const nn_durmodel* trie, const nn_descript3* oldNames,
                                const nn_descript3* newNames);
// Copies the subtree under oldNode to newTrie: path (the new models up to
// this node) gets the old node's values, and each child whose model maps
// (oldToNew[id] != 65535; oldToNew has oldTrie->nModels entries) extends the
// path. Returns 1.
int PhoneTrie_copyMapped(std::uint32_t oldNode, int rightContext, const std::uint16_t* path,
                         std::uint32_t pathLength, const nn_durmodel* oldTrie, const std::uint16_t* oldToNew,
                         nn_durmodel* newTrie);

// Checks a trie from outside before anything walks it: at least 2 x nModels
// nodes; every id below nModels; child indices in range and never a root;
// children sorted by strictly increasing id; no node with two parents and no
// cycle. Iterative. Returns true, or false with a short reason in `reason`
// (may be NULL).
bool PhoneTrie_validate(const nn_durmodel* trie, char* reason, std::size_t reasonSize);

}  // namespace kvr
