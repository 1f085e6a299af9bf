/*
 * Replays a grammar's phonology statements onto one rule selection, a single phonology_selectRules
 * call per recognised entry, in list order until a call reports an error.
 */
#include "grammar/phonology_list.h"

namespace kvr {

void phonology_applyList(PhonologyContext* context, const PhonologyList* list, ErrorStatus* status) {
  ErrorStatus local;
  if (!status) status = &local;
  if (!phonology_checkContext(context, status)) return;
  for (std::uint32_t i = 0; list && i < list->count && status->code == 0; ++i) {
    const char* const name[] = {list->names[i]};
    switch (list->types[i]) {
      case kPhonologyIgnore:
        phonology_selectRules(context, nullptr, 0, nullptr, 0, nullptr, 1, name, status);
        break;
      case kPhonologyRewrite:
        phonology_selectRules(context, nullptr, 1, name, 0, nullptr, 0, nullptr, status);
        break;
      case kPhonologyOptional:
        phonology_selectRules(context, nullptr, 0, nullptr, 1, name, 0, nullptr, status);
        break;
      default: break;
    }
  }
}

}  // namespace kvr
