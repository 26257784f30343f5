#pragma once

#include <string_view>

#include "platform/ui/dialogs.h"
#include "platform/ui/qt_text.h"

namespace tolva {

// A plain message with its OK button (a lone CR breaks the line).
inline void ShowText(std::u16string_view Text) {
  ui::ShowMessage(ui::QStr(Text));
}

// A question with Yes and No; true for Yes.
inline bool Confirmed(std::u16string_view Question) {
  return ui::MessageDlg(ui::QStr(Question), ui::mtConfirmation, {ui::mbYes, ui::mbNo}) == ui::mrYes;
}

}  // namespace tolva
