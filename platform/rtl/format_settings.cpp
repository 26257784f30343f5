#include "platform/rtl/format_settings.h"

#include <mutex>

namespace rtl {

namespace {

// The mutex guards only the exchange of the pointer; the settings behind a
// pointer are never changed.
struct ProcessFormatSettings {
  std::mutex Lock;
  std::shared_ptr<const TFormatSettings> Current = std::make_shared<const TFormatSettings>();
};

ProcessFormatSettings& Process() {
  static ProcessFormatSettings settings;
  return settings;
}

}  // namespace

std::shared_ptr<const TFormatSettings> FormatSettings() {
  ProcessFormatSettings& process = Process();
  std::lock_guard<std::mutex> guard(process.Lock);
  return process.Current;
}

void SetFormatSettings(const TFormatSettings& Settings) {
  auto replacement = std::make_shared<const TFormatSettings>(Settings);
  ProcessFormatSettings& process = Process();
  std::lock_guard<std::mutex> guard(process.Lock);
  process.Current.swap(replacement);
}

}  // namespace rtl
