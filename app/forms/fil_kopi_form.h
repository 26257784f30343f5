#pragma once

#include <QDateTime>
#include <QDialog>
#include <QString>
#include <string>
#include <string_view>

class QListWidget;
class QPushButton;

namespace tolva {

class TDM;

// Whether a file name matches a mask of the file settings, without regard
// to case: "*" any run of characters, "?" any one character, every other
// character itself.
bool FileMaskMatches(std::u16string_view Mask, std::u16string_view Name);

// The file list's text of a file: its name padded to 20 characters, two
// blanks and its last write time as "dd.mm.yyyy   hh:mm:ss".
QString FileEntryText(const QString& Name, const QDateTime& LastWrite);

// The window "Fil kopiering": lists the files of the download folder
// (MappeFilerDownload) that match the three file masks (KopierFilType_1 to
// _3), copies them into the receive folder (MappeModtag) and deletes them
// from the download folder once their copies are known to be whole. Both
// folder settings end with a path separator; names and masks are appended
// to them as they stand.
//
// Each copy is written under a temporary name in the receive folder,
// flushed to the disk and then renamed over the file of its name, so that
// the receive folder never holds half a file under a Nets file's name. A
// file is deleted only when a file of the same bytes stands under its name
// in the receive folder or as an archive copy of a file already read
// (program folder + "FilKopi/" + time stamp + "_" + name).
class TFilKopiForm : public QDialog {
  Q_OBJECT

 public:
  TFilKopiForm(TDM& DM, QWidget* Parent = nullptr);
  ~TFilKopiForm() override;

  // "Vis filer": the files of the download folder that match the masks, in
  // the order of the masks and, per mask, of the folder; a file of two
  // masks twice. Names beginning "." are left out, as are masks holding
  // "/" or ".."; a missing folder lists nothing.
  void ListDownloadedFiles();
  // "Kopierer filer": copies every listed file (names from FromFolder to
  // ToFolder), logging each, and a failed copy.
  void CopyListedFiles(const QString& FromFolder, const QString& ToFolder);
  // "Slet filer": deletes every listed file of Folder that has a whole
  // copy; logs each one deleted and each one kept.
  void DeleteListedFiles(const QString& Folder);
  // Adds a line to the action log and paints it at once.
  void LogFileAction(const QString& Text);

  QListWidget* FileList() const { return FFiles; }
  QListWidget* LogList() const { return FLog; }
  QPushButton* Button(const QString& Caption) const;

  // The role under which each file-list entry keeps its file name.
  static constexpr int FileNameRole = Qt::UserRole + 1;

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  // Copies one file through a temporary name; raises with the reason.
  void CopyFile(const QString& From, const QString& ToFolder, const QString& Name);
  // Whether a whole copy of the file exists: the same size and bytes under
  // its name in the receive folder or as an archive copy.
  bool HasWholeCopy(const QString& Path, const QString& Name);
  QString Setting(std::u16string_view Field);

  TDM& FDM;
  QListWidget* FFiles;
  QListWidget* FLog;
};

}  // namespace tolva
