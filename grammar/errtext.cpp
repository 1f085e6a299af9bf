#include "grammar/errtext.h"

#include "kvr.h"

namespace kvr {

void grammarErrorText(char* text, const ErrorStatus* status) {
  text[0] = '\0';
  const StatusTextRow& row = statusTextRow(status->code);
  // Each piece goes in on its own, so a detail too long for the text costs
  // only itself: the pieces after it still land in the emptied text.
  strcat_s(text, kErrorTextCapacity, row.before);
  if (row.withDetail) strcat_s(text, kErrorTextCapacity, status->text);
  strcat_s(text, kErrorTextCapacity, row.after);
}

}  // namespace kvr
