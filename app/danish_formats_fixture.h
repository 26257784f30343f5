#pragma once

// The process's formats as the program's Danish users have them (dates
// "dd.mm.yyyy", times "hh:nn:ss", "," for decimals and "." for thousands),
// for the life of the object; the formats before come back at its end.

#include "app/app_helpers.h"
#include "platform/rtl/format_settings.h"

namespace mtest {

class TDanishFormatsInUse {
 public:
  TDanishFormatsInUse() : FSaved(*rtl::FormatSettings()) {
    rtl::SetFormatSettings(tolva::DanishFormatSettings(FSaved));
  }
  ~TDanishFormatsInUse() { rtl::SetFormatSettings(FSaved); }
  TDanishFormatsInUse(const TDanishFormatsInUse&) = delete;
  TDanishFormatsInUse& operator=(const TDanishFormatsInUse&) = delete;

 private:
  rtl::TFormatSettings FSaved;
};

}  // namespace mtest
