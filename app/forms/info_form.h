#pragma once

#include <string_view>

#include "platform/ui/forms.h"

namespace tolva {

// The notice window of the imports and exports (TInfoForm): borderless,
// white, 617 x 43 pixels, centred, one label in bold 19-pixel Tahoma,
// "Vent..." until a text is shown. It blocks nothing and takes no focus;
// the other windows go on working while it shows.
ui::TInfoForm& InfoForm();

// Shows the notice with the text and paints it at once.
void ShowNotice(std::u16string_view Text);
// Closes the notice (nothing when it is not shown).
void CloseNotice();

// Closes the notice when it goes out of scope, on every path.
class TNoticeShown {
 public:
  explicit TNoticeShown(std::u16string_view Text) { ShowNotice(Text); }
  ~TNoticeShown() { CloseNotice(); }
  TNoticeShown(const TNoticeShown&) = delete;
  TNoticeShown& operator=(const TNoticeShown&) = delete;
};

}  // namespace tolva
