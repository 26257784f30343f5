/*
 * Wraps the one shared notice window so that showing and closing it both first fix its size.
 */
#include "app/forms/info_form.h"

#include "platform/ui/qt_text.h"

namespace tolva {

namespace {

constexpr int NoticeWidth = 617;
constexpr int NoticeHeight = 43;

}  // namespace

ui::TInfoForm& InfoForm() {
  ui::TInfoForm& form = ui::InfoForm();
  if (form.width() != NoticeWidth || form.height() != NoticeHeight)
    form.setFixedSize(NoticeWidth, NoticeHeight);
  return form;
}

void ShowNotice(std::u16string_view Text) {
  InfoForm().ShowText(ui::QStr(Text));
}

void CloseNotice() {
  ui::TInfoForm& form = InfoForm();
  // Qt sends a close event even to a hidden widget.
  if (form.isVisible()) form.close();
}

}  // namespace tolva
