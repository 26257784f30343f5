#pragma once

// A server host for the tests of the configuration and the scheduled events:
// it keeps the log records it is given and runs scheduled events through a
// handler the test sets.

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/server/server_host.h"

namespace mtest {

struct TLogLine {
  morvat::TLogCategory Category;
  morvat::TLogEventType EventType;
  std::string Text;
};

class TRecordingHost : public morvat::TMORVATServerHost {
 public:
  void LogServerEvent(morvat::TLogCategory Category, morvat::TLogEventType EventType,
                      const std::string& Text) override {
    std::lock_guard<std::mutex> lock(FLock);
    FLines.push_back({Category, EventType, Text});
  }
  void ServerScheduledEvent(const std::string& EventName, bool& Completed) override {
    std::function<void(const std::string&, bool&)> handler;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FEventsRun.push_back(EventName);
      handler = OnScheduledEvent;
    }
    if (handler) handler(EventName, Completed);
  }

  std::vector<TLogLine> Lines() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FLines;
  }
  // The lines whose text begins with Prefix.
  std::vector<TLogLine> LinesStarting(std::string_view Prefix) const {
    std::vector<TLogLine> lines = Lines();
    std::erase_if(lines, [&](const TLogLine& Line) { return !Line.Text.starts_with(Prefix); });
    return lines;
  }
  std::vector<std::string> EventsRun() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FEventsRun;
  }

  // Set before events run.
  std::function<void(const std::string& EventName, bool& Completed)> OnScheduledEvent;

 private:
  mutable std::mutex FLock;  // guards the lists
  std::vector<TLogLine> FLines;
  std::vector<std::string> FEventsRun;
};

}  // namespace mtest
