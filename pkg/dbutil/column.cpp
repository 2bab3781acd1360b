/*
 * Turns a row's instant column into a Time; ReadOptTime settles NULL first, then ReadTime picks
 * the engine's path.
 */
#include "pkg/dbutil/column.h"

namespace zeltra::dbutil {

Result<timeutil::Time> ParseTimeText(const std::string& text) {
  ZELTRA_ASSIGN_OR_RETURN(timeutil::Time t, timeutil::ParseRFC3339(text));
  return t.UTC();
}

Result<timeutil::Time> ReadTime(const Row& r, int c, bool pg, TimeParser parse) {
  if (pg) return r.Time(c);
  return parse(r.Text(c));
}

Result<timeutil::Time> ReadOptTime(const Row& r, int c, bool pg, TimeParser parse) {
  // Must come before `parse`, which would get empty text.
  if (r.IsNull(c)) return timeutil::Time();
  return ReadTime(r, c, pg, parse);
}

}  // namespace zeltra::dbutil
