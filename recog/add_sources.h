// The argument checks kvrRecogAdd and kvrSearchAdd share: both join two
// optionally tagged sources, and refuse the same mistakes in the same order.
#pragma once

#include "core/session.h"

namespace kvr {

struct AddSource {
  bool present;   // the source is not NULL
  bool tagged;    // it carries its tags already
  bool multiple;  // it holds two or more phrases or sub-searches
  const char* tag;  // the tag the caller gives for it, or NULL
};

// True, with "<call> failed: <reason>" in the session, when the arguments
// are refused.
inline bool addSourcesRefused(kvrSession_t* session, const char* call, bool hasOutput, const AddSource& s1,
                              const AddSource& s2) {
  const char* reason = nullptr;
  if (!hasOutput)
    reason = " failed: output pointer must not be NULL";
  else if (!s1.present && !s2.present)
    reason = " failed: at least one of source1 and source2 must be non-NULL";
  else if (s1.present && !s1.tagged && !s1.tag)
    reason = " failed: source1 is not tagged yet; must supply a tag";
  else if (s2.present && !s2.tagged && !s2.tag)
    reason = " failed: source2 is not tagged yet; must supply a tag";
  else if (s1.present && s1.multiple && s1.tag)
    reason = " failed: cannot tag source1 because it contains multiple recognizers";
  else if (s2.present && s2.multiple && s2.tag)
    reason = " failed: cannot tag source2 because it contains multiple recognizers";
  else if (s1.tag && !s1.present)
    reason = " failed: cannot supply a tag to a NULL source1";
  else if (s2.tag && !s2.present)
    reason = " failed: cannot supply a tag to a NULL source2";
  if (reason) reportFailure(session, {call, reason});
  return reason != nullptr;
}

}  // namespace kvr
