/*
 * Each dialog here is built on the stack, run modally with exec() and reduced to a plain answer: a
 * TModalResult, a bool, or an optional path that is empty on cancel. Texts pass through LineBreaks
 * and button captions come from MsgDlgButtonText, so the message, input and file dialogs share one
 * wording. The file dialogs first translate their inputs: NameFiltersOf turns a "|"-separated
 * filter into Qt name filters, and StartPlaceOf splits a start path into a folder and a name,
 * falling back to ProgramFolder(). The application's active window becomes the parent of each
 * dialog.
 */
#include "platform/ui/dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <vector>

#include "platform/ui/application.h"

namespace ui {

// mtCustom has no caption of its own: it leaves the switch and takes the application's title, as
// does a value outside the enum.
QString MsgDlgCaption(TMsgDlgType Type) {
  switch (Type) {
    case mtWarning:
      return QStringLiteral("Advarsel");
    case mtError:
      return QStringLiteral("Fejl");
    case mtInformation:
      return QStringLiteral("Information");
    case mtConfirmation:
      return QStringLiteral("Bekræft");
    case mtCustom:
      break;
  }
  return ApplicationTitle();
}

// An "&" marks the letter after it as the button's shortcut key in Qt. A value outside the enum
// gives a null string.
QString MsgDlgButtonText(TMsgDlgBtn Button) {
  switch (Button) {
    case mbYes:
      return QStringLiteral("Ja");
    case mbNo:
      return QStringLiteral("Nej");
    case mbOK:
      return QStringLiteral("OK");
    case mbCancel:
      return QStringLiteral("Afbryd");
    case mbAbort:
      return QStringLiteral("&Abort");
    case mbRetry:
      return QStringLiteral("&Retry");
    case mbIgnore:
      return QStringLiteral("&Ignore");
    case mbAll:
      return QStringLiteral("Alle");
    case mbNoToAll:
      return QStringLiteral("Nej til alle");
    case mbYesToAll:
      return QStringLiteral("Ja til alle");
    case mbHelp:
      return QStringLiteral("Hjælp");
  }
  return {};
}

// CR LF pairs must go first. Were lone CRs replaced before them, "a\r\nb" would become "a\n\nb", a
// blank line too many.
QString LineBreaks(const QString& Text) {
  QString result = Text;
  result.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return result;
}

namespace {

// The table is indexed by the button's enum value, so its order must follow TMsgDlgBtn: mbOK is 2
// and results[2] is mrOk. A button inserted in the enum needs its result at the same position
// here.
constexpr TModalResult ResultOf(TMsgDlgBtn Button) {
  constexpr TModalResult results[] = {mrYes,    mrNo,  mrOk,      mrCancel,   mrAbort, mrRetry,
                                      mrIgnore, mrAll, mrNoToAll, mrYesToAll, mrHelp};
  return results[Button];
}

QMessageBox::Icon IconOf(TMsgDlgType Type) {
  switch (Type) {
    case mtWarning:
      return QMessageBox::Warning;
    case mtError:
      return QMessageBox::Critical;
    case mtInformation:
      return QMessageBox::Information;
    case mtConfirmation:
      return QMessageBox::Question;
    case mtCustom:
      break;
  }
  return QMessageBox::NoIcon;
}

bool Has(const std::vector<TMsgDlgBtn>& Buttons, TMsgDlgBtn Button) {
  for (TMsgDlgBtn b : Buttons)
    if (b == Button) return true;
  return false;
}

}  // namespace

// The pressed widget is matched back to its button through the pairs in made, and ResultOf turns
// that button into the answer.
TModalResult MessageDlg(const QString& Text, TMsgDlgType Type,
                        const std::vector<TMsgDlgBtn>& Buttons) {
  QMessageBox box(IconOf(Type), MsgDlgCaption(Type), LineBreaks(Text), QMessageBox::NoButton,
                  QApplication::activeWindow());
  // Without this Qt guesses the format, and a text that looks like markup would be rendered as
  // rich text.
  box.setTextFormat(Qt::PlainText);
  // The box owns the widgets; these pointers are good only while box lives.
  std::vector<std::pair<QPushButton*, TMsgDlgBtn>> made;
  // In the order of the set, whatever the desktop's usual order of roles.
  for (int b = mbYes; b <= mbHelp; ++b) {
    const auto button = static_cast<TMsgDlgBtn>(b);
    // Walking the enum instead of Buttons also drops duplicates: {mbNo, mbYes, mbNo} gives one
    // "Ja" followed by one "Nej".
    if (!Has(Buttons, button)) continue;
    made.emplace_back(box.addButton(MsgDlgButtonText(button), QMessageBox::ActionRole), button);
  }
  // An empty set still gets an OK button in the application's wording, and made.front() below
  // relies on at least one entry.
  if (made.empty())
    made.emplace_back(box.addButton(MsgDlgButtonText(mbOK), QMessageBox::ActionRole), mbOK);
  auto find = [&](TMsgDlgBtn Button) -> QPushButton* {
    for (const auto& [widget, b] : made)
      if (b == Button) return widget;
    return nullptr;
  };
  // For {mbAbort, mbRetry, mbIgnore} neither OK nor Yes is found, so Enter presses Abort.
  QPushButton* defaultButton = find(mbOK);
  if (defaultButton == nullptr) defaultButton = find(mbYes);
  if (defaultButton == nullptr) defaultButton = made.front().first;
  // Stays null for a set such as {mbAbort, mbRetry, mbIgnore}. With several buttons that all have
  // ActionRole, Qt then finds no escape button itself and Esc does nothing.
  QPushButton* escape = find(mbCancel);
  if (escape == nullptr) escape = find(mbNo);
  if (escape == nullptr) escape = find(mbOK);
  box.setDefaultButton(defaultButton);
  if (escape != nullptr) box.setEscapeButton(escape);
  box.exec();
  QAbstractButton* clicked = box.clickedButton();
  // A box ended without a click, by done() for instance, counts as its escape button. If there is
  // none, no pair matches and the answer is mrCancel.
  if (clicked == nullptr) clicked = escape;
  for (const auto& [widget, b] : made)
    if (widget == clicked) return ResultOf(b);
  return mrCancel;
}

void ShowMessage(const QString& Text) {
  QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(), LineBreaks(Text), QMessageBox::NoButton,
                  QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);
  QPushButton* ok = box.addButton(MsgDlgButtonText(mbOK), QMessageBox::AcceptRole);
  box.setDefaultButton(ok);
  // OK is both default and escape button, so Enter, Esc and closing the window all end the message
  // alike.
  box.setEscapeButton(ok);
  box.exec();
}

// Value is written only after OK; on cancel the caller's text stays as it was.
bool InputQuery(const QString& Caption, const QString& Prompt, QString& Value) {
  QInputDialog dialog(QApplication::activeWindow());
  dialog.setWindowTitle(Caption);
  dialog.setLabelText(LineBreaks(Prompt));
  dialog.setTextValue(Value);
  dialog.setOkButtonText(MsgDlgButtonText(mbOK));
  dialog.setCancelButtonText(MsgDlgButtonText(mbCancel));
  // Keeps the input a one-line edit, not a multi-line text box.
  dialog.setOption(QInputDialog::UsePlainTextEditForTextInput, false);
  if (dialog.exec() != QDialog::Accepted) return false;
  Value = dialog.textValue();
  return true;
}

QString InputBox(const QString& Caption, const QString& Prompt, const QString& Default) {
  QString value = Default;
  return InputQuery(Caption, Prompt, value) ? value : Default;
}

namespace {

// A mask with every letter matched in either case ("*.L*" -> "*.[lL]*");
// "*.*" matches every name, with or without a dot.
QString CaseBlindMask(const QString& Mask) {
  // Trimming comes first so that "*.* " is still recognised as the mask for every name.
  const QString mask = Mask.trimmed();
  if (mask == QStringLiteral("*.*")) return QStringLiteral("*");
  QString result;
  for (QChar c : mask) {
    const QChar lower = c.toLower();
    const QChar upper = c.toUpper();
    // Only characters with two cases get a bracket pair; digits, "*", "?" and "." pass through.
    // "*.L1" becomes "*.[lL]1".
    if (lower != upper) {
      result += QLatin1Char('[');
      result += lower;
      result += upper;
      result += QLatin1Char(']');
    } else {
      result += c;
    }
  }
  return result;
}

}  // namespace

QStringList NameFiltersOf(const QString& Filter) {
  QStringList filters;
  const QStringList parts = Filter.split(QLatin1Char('|'));
  // Takes text and mask in pairs. A last text without a mask is dropped, and an empty Filter
  // splits into a single empty part, so the result is an empty list.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QStringList masks;
    for (const QString& mask : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts))
      if (!mask.trimmed().isEmpty()) masks << CaseBlindMask(mask);
    // An entry with no usable mask, as in "Alle|;", shows every file.
    if (masks.isEmpty()) masks << QStringLiteral("*");
    QString text = parts[i].trimmed();
    // Brackets of the text itself would be taken for the masks' list.
    text.replace(QLatin1Char('('), QLatin1Char('[')).replace(QLatin1Char(')'), QLatin1Char(']'));
    filters << text + QStringLiteral(" (") + masks.join(QLatin1Char(' ')) + QLatin1Char(')');
  }
  return filters;
}

// "\" and "/" both separate folders in the application's settings.
QString SlashPath(const QString& Path) {
  QString path = Path.trimmed();
  path.replace(QLatin1Char('\\'), QLatin1Char('/'));
  return path;
}

TStartPlace StartPlaceOf(const QString& StartPath) {
  const QString path = SlashPath(StartPath);
  TStartPlace place;
  if (path.isEmpty()) {
    place.Folder = ProgramFolder();
    return place;
  }
  const QFileInfo info(path);
  if (info.isDir()) {
    place.Folder = info.absoluteFilePath();
    return place;
  }
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  place.Name = slash >= 0 ? path.mid(slash + 1) : path;
  place.Folder = slash >= 0 ? path.left(slash + 1) : QString();
  // Only the folder is replaced when it is missing, and the name is kept. A bare "fil.txt" has no
  // folder part and also lands here.
  if (place.Folder.isEmpty() || !QFileInfo(place.Folder).isDir()) place.Folder = ProgramFolder();
  return place;
}

std::optional<QString> OpenFileDialog(const TOpenDialogOptions& Options) {
  QFileDialog dialog(QApplication::activeWindow(), Options.Title);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  // Hides the bracketed masks, so the list shows "Nets Filer" and not "Nets Filer (*.[lL]*)".
  dialog.setOption(QFileDialog::HideNameFilterDetails, true);
  dialog.setAcceptMode(Options.Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setLabelText(QFileDialog::Accept,
                      Options.Save ? QStringLiteral("Gem") : QString::fromUtf8("Åbn"));
  dialog.setLabelText(QFileDialog::Reject, MsgDlgButtonText(mbCancel));
  const QStringList filters = NameFiltersOf(Options.Filter);
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    // FilterIndex counts from 1 and is forced into range: with two filters, 0 selects the first
    // and 9 the second. The empty check above is needed because clamp requires its upper bound not
    // to be below 1.
    const qsizetype index = std::clamp<qsizetype>(Options.FilterIndex, 1, filters.size()) - 1;
    dialog.selectNameFilter(filters[index]);
  }
  const TStartPlace place = StartPlaceOf(Options.StartPath);
  dialog.setDirectory(place.Folder);
  if (!place.Name.isEmpty()) dialog.selectFile(place.Name);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.first();
}

std::optional<QString> SelectDirectory(const QString& Caption, const QString& StartFolder) {
  QFileDialog dialog(QApplication::activeWindow(), Caption);
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setFileMode(QFileDialog::Directory);
  QString start = SlashPath(StartFolder);
  if (start.isEmpty() || !QFileInfo(start).isDir()) start = ProgramFolder();
  dialog.setDirectory(start);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  QString folder = chosen.first();
  // The length check keeps the root folder "/" from becoming an empty string.
  while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
    folder.chop(1);
  return folder;
}

}  // namespace ui
