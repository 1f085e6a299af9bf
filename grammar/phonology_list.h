// A grammar's phonology statements applied to a rule selection.
#pragma once

#include "core/errstatus.h"
#include "grammar/compile.h"
#include "pronun/phonology.h"

namespace kvr {

// For each entry in order: type kPhonologyIgnore selects the name as the only
// ignored name, kPhonologyRewrite as the only rewrite name, kPhonologyOptional
// as the only optional name (no keyword); other types are skipped and a name
// that no rule carries changes nothing. Stops at the first error status. A
// NULL list does nothing; a NULL context sets kStatusParameter.
void phonology_applyList(PhonologyContext* context, const PhonologyList* list, ErrorStatus* status);

}  // namespace kvr
