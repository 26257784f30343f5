/*
 * A row of buttons that drives a dataset and mirrors its state. A click runs through BtnClick and
 * Act to the dataset; the dataset's notifications come back through FLink to UpdateButtons, which
 * works out every button's enabled state afresh. The values of TNavigateBtn index the faces, the
 * hints and FButtons alike, so all of them must keep the same order.
 */
#include "platform/ui/navigator.h"

#include <QHBoxLayout>
#include <QStyle>

#include "platform/dataset/dataset.h"
#include "platform/ui/application.h"
#include "platform/ui/dialogs.h"

namespace ui {

namespace {

// The button faces: small symbols that need no icon theme.
const char16_t* const Faces[NavigateButtonCount] = {u"|◀", u"◀", u"▶", u"▶|", u"+",
                                                    u"−",  u"▲", u"✔", u"✖",  u"↻"};

}  // namespace

QString TDBNavigator::Hint(TNavigateBtn Which) {
  static const char* const hints[NavigateButtonCount] = {"Første",  "Forrige", "Næste", "Sidste",
                                                         "Opret",   "Slet",    "Rette", "Godkende",
                                                         "Fortryd", "Genlæs"};
  return QString::fromUtf8(hints[Which]);
}

TDBNavigator::TDBNavigator(QWidget* Parent) : QWidget(Parent), FLink(*this) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  for (int i = 0; i < NavigateButtonCount; ++i) {
    // For example, i = 5 is nbDelete, with the face "−" and the hint "Slet".
    const auto which = static_cast<TNavigateBtn>(i);
    auto* button = new QToolButton(this);
    button->setText(QString::fromUtf16(Faces[i]));
    button->setToolTip(Hint(which));
    button->setObjectName(Hint(which));
    button->setFixedSize(28, 24);
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QToolButton::clicked, this, [this, which] { BtnClick(which); });
    layout->addWidget(button);
    FButtons[static_cast<std::size_t>(i)] = button;
  }
  // Must follow the loop, since UpdateButtons dereferences every entry of FButtons. With no source
  // yet, it disables them all.
  UpdateButtons();
}

TDBNavigator::~TDBNavigator() {
  // Detached while the buttons still exist, so a notification raised by this call can still run
  // UpdateButtons.
  FLink.SetDataSource(nullptr);
}

void TDBNavigator::SetDataSource(dataset::TDataSource* Source) {
  FLink.SetDataSource(Source);
  UpdateButtons();
}

// Hides all buttons before showing the listed ones, so an empty list leaves none. The argument's
// order does not matter: {nbNext, nbFirst} still shows nbFirst to the left.
void TDBNavigator::SetVisibleButtons(std::initializer_list<TNavigateBtn> Buttons) {
  for (QToolButton* button : FButtons)
    button->hide();
  for (TNavigateBtn b : Buttons)
    FButtons[b]->show();
}

// Without an active dataset, ds is null and the "active" tests keep it from being dereferenced.
// While a modifiable record is being edited, moving, nbEdit and nbRefresh are off and nbPost and
// nbCancel are on; nbInsert stays on, as does nbDelete unless the dataset is empty.
void TDBNavigator::UpdateButtons() {
  dataset::TDataSet* ds = FLink.Active() ? FLink.DataSet() : nullptr;
  const bool active = ds != nullptr;
  const bool editing = active && dataset::IsEditState(ds->State());
  const bool browsing = active && !editing;
  const bool canModify = active && ds->CanModify() && !FLink.ReadOnly();
  const bool empty = !active || ds->IsEmpty();
  const bool bof = !active || ds->Bof();
  const bool eof = !active || ds->Eof();
  FButtons[nbFirst]->setEnabled(browsing && !bof);
  FButtons[nbPrior]->setEnabled(browsing && !bof);
  FButtons[nbNext]->setEnabled(browsing && !eof);
  FButtons[nbLast]->setEnabled(browsing && !eof);
  FButtons[nbInsert]->setEnabled(canModify);
  FButtons[nbDelete]->setEnabled(canModify && !empty);
  FButtons[nbEdit]->setEnabled(canModify && !editing && !empty);
  FButtons[nbPost]->setEnabled(canModify && editing);
  FButtons[nbCancel]->setEnabled(canModify && editing);
  FButtons[nbRefresh]->setEnabled(active && !editing);
}

void TDBNavigator::Act(TNavigateBtn Which) {
  dataset::TDataSet* ds = FLink.DataSet();
  if (ds == nullptr || !ds->Active()) return;
  switch (Which) {
    case nbFirst:
      ds->First();
      break;
    case nbPrior:
      ds->Prior();
      break;
    case nbNext:
      ds->Next();
      break;
    case nbLast:
      ds->Last();
      break;
    case nbInsert:
      ds->Insert();
      break;
    case nbDelete:
      // Any answer but Yes returns from the method, so OnClick is not told of a deletion that did
      // not happen.
      if (ConfirmDelete &&
          MessageDlg(QStringLiteral("Slet record?"), mtConfirmation, {mbYes, mbNo}) != mrYes)
        return;
      ds->Delete();
      break;
    case nbEdit:
      ds->Edit();
      break;
    case nbPost:
      ds->Post();
      break;
    case nbCancel:
      ds->Cancel();
      break;
    case nbRefresh:
      ds->Refresh();
      break;
  }
  if (OnClick) OnClick(this, Which);
}

void TDBNavigator::BtnClick(TNavigateBtn Which) {
  // Calls from code obey the same state rules as clicks: for a disabled button neither the action
  // nor OnClick runs.
  if (!FButtons[Which]->isEnabled()) return;
  Guarded([&] { Act(Which); });
}

}  // namespace ui
