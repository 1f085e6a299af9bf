// Pronunciation objects and model variants for building tone-task searches
// on the device.
//
// The tone language: letters a, b, c pronounced as the phones of the same
// name (letter rules), the words "abc", "cba" and "bac" in the exception
// dictionary (". a b c ." and so on, as every generated pronunciation is
// framed by the boundary "."), upper case folded to lower case by the text
// normaliser, and phonology rules of two groups: "tone" (dialect 0) runs no
// rule, "swapped" (dialect 1) runs the rule "swap" (a b -> b a).
#pragma once

#include <cstdint>
#include <string>

#include "kvr.h"
#include "support/model_builder.h"

namespace kvrtest::tone {

// The pronunciation file's records; withLts false leaves out the
// letter-to-sound model.
kvrtest::ModelFile tonePronunFile(bool withLts = true);

// A pronunciation object of tonePronunFile (NULL fails the test).
pronuns_t* makeTonePronun(kvrSession_t* session, bool withLts = true, std::uint16_t dialect = 0);

// The committed tone model without its boundary phone "." (so generated
// pronunciations do not compile on it), written to path; false when it cannot
// be written.
bool writeToneModelWithoutBoundary(const std::string& path);

}  // namespace kvrtest::tone
