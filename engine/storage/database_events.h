#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace morvat {

class TMORVATCursor;
enum TDataLossCause : std::uint8_t;

// The handlers through which the events of a session's open databases, of
// their cursors and of their statements reach whoever serves the session: a
// server passes each on to its client as a callback. Each has the form of
// the event it stands for (the cursor's filter callback, progress with an
// abort answer, the question on lost data, progress, a log line, progress
// with a step's text).
//
// TMORVATSessionManager::SetDatabaseEventHandlers hands them to everything
// the session has open. There they take the place of the events that are
// installed (by a filter that asks its judge, or by a request that runs),
// so that these answer through the new handlers from then on; an event that
// is not installed stays so, since nobody asked for it. A filter that asks
// a judge takes a new one only when one is given.
struct TMORVATDatabaseEventHandlers {
  std::function<bool(TMORVATCursor& Cursor, std::int32_t RecordSize,
                     const std::uint8_t* RecordBuffer, std::int32_t RecordNum)>
      Filter;
  std::function<void(std::uint8_t PercentDone, bool& Abort)> AbortProgress;
  std::function<void(TDataLossCause Cause, const std::string& ContextInfo, bool& Continue,
                     bool& StopAsking)>
      DataLost;
  std::function<void(std::uint8_t PercentDone)> Progress;
  std::function<void(const std::string& Line)> Log;
  std::function<void(const std::string& Status, std::uint8_t PercentDone)> SteppedProgress;
};

// An installed event takes the given handler's place; one not installed
// stays empty.
template <class TEvent, class THandler>
void ReplaceInstalledEvent(TEvent& Event, const THandler& Handler) {
  if (Event) Event = Handler;
}

}  // namespace morvat
