// The pronunciation object: the model parts of one language through which
// words are normalised and pronounced. Each part joins the object with the
// code that reads it; so far the text normaliser.
#pragma once

#include "core/records.h"
#include "kvr.h"
#include "pronun/textnorm.h"

struct pronuns {
  kvr::textnorm_regexpC4* textnormRules;   // text-normaliser rules, or NULL
  kvr::TextnormMatcher* textnormMatcher;   // owned; over textnormRules, NULL without them
};
