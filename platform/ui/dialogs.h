#pragma once

#include <QString>
#include <optional>
#include <vector>

class QWidget;

namespace ui {

// The message dialogs of the application, with the Danish captions and
// button texts the application's users know: captions "Advarsel", "Fejl",
// "Information", "Bekræft"; buttons "Ja", "Nej", "OK", "Afbryd", "Hjælp",
// "Alle", "Nej til alle", "Ja til alle", while "&Abort", "&Retry" and
// "&Ignore" keep their English texts. Buttons stand in the order of
// TMsgDlgBtn. A lone carriage return in a text is a line break. Esc (and
// closing the window) answers Cancel when the dialog has it, else No, else
// OK; Enter answers OK when there, else Yes, else the first button.
enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn {
  mbYes,
  mbNo,
  mbOK,
  mbCancel,
  mbAbort,
  mbRetry,
  mbIgnore,
  mbAll,
  mbNoToAll,
  mbYesToAll,
  mbHelp,
};
enum TModalResult {
  mrNone = 0,
  mrOk = 1,
  mrCancel = 2,
  mrAbort = 3,
  mrRetry = 4,
  mrIgnore = 5,
  mrYes = 6,
  mrNo = 7,
  mrAll = 8,
  mrNoToAll = 9,
  mrYesToAll = 10,
  mrHelp = 11,
};

// The caption of a dialog type and the text of a button.
QString MsgDlgCaption(TMsgDlgType Type);
QString MsgDlgButtonText(TMsgDlgBtn Button);
// The text with every CR LF and every lone CR as a line feed.
QString LineBreaks(const QString& Text);

TModalResult MessageDlg(const QString& Text, TMsgDlgType Type,
                        const std::vector<TMsgDlgBtn>& Buttons);
// A plain message with an OK button, captioned with the application's title.
void ShowMessage(const QString& Text);

// An input box: the text typed when OK is pressed, the default otherwise.
QString InputBox(const QString& Caption, const QString& Prompt, const QString& Default);
// The same telling whether OK was pressed; Value holds the default going in.
bool InputQuery(const QString& Caption, const QString& Prompt, QString& Value);

// A file-open dialog. Filter: "text|mask|text|mask...", several masks of
// one entry separated by ";", matched without regard to case, "*.*" every
// name. StartPath: a folder, a file, or a folder and a mask; the dialog
// opens in that folder with the name or the mask filled in, and in the
// program folder when the folder does not exist. A typed name of a file that
// does not exist is accepted (export targets). The chosen path, or nothing
// when cancelled.
struct TOpenDialogOptions {
  QString Title;
  QString Filter;
  QString StartPath;
  // The entry of Filter shown first, from 1.
  int FilterIndex = 1;
  // A file to write: the dialog's button says "Gem" and the name typed may
  // be new.
  bool Save = false;
};
std::optional<QString> OpenFileDialog(const TOpenDialogOptions& Options);
// The Qt name filters of a filter text, masks made case-blind.
QStringList NameFiltersOf(const QString& Filter);
// Where a start path opens: its folder and the name or mask to fill in.
struct TStartPlace {
  QString Folder;
  QString Name;
};
TStartPlace StartPlaceOf(const QString& StartPath);

// A path with "\" turned into "/" (the settings may hold either).
QString SlashPath(const QString& Path);

// A folder-browse dialog; the chosen folder without a trailing separator, or
// nothing when cancelled.
std::optional<QString> SelectDirectory(const QString& Caption, const QString& StartFolder);

}  // namespace ui
