#include "app/forms/fil_kopi_form.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app_helpers.h"
#include "app/data_module.h"
#include "app/nets/nets_common.h"
#include "app/nets/nets_file.h"
#include "app/nets/result_files.h"
#include "app/user_messages.h"
#include "platform/ui/application.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qt_text.h"

namespace tolva {

namespace {

// The width that a listed name is padded to.
constexpr int ListedNameWidth = 20;
// Files are compared in blocks of this size.
constexpr std::int32_t CompareBlock = 1 << 20;
// Temporary names tried before a copy gives up.
constexpr int TemporaryNameTries = 100;

// The settings of the three file masks.
const char16_t* const FileMaskSettings[] = {u"KopierFilType_1", u"KopierFilType_2",
                                            u"KopierFilType_3"};

// The operating system's form of a path, and back.
QByteArray SystemName(const QString& Path) {
  return QFile::encodeName(Path);
}

// Where a path formed by appending a name to a folder setting lies: the
// part up to its last "/" (the current folder without one) and the rest.
struct TPathParts {
  QString Folder;
  QString Name;
};
TPathParts SplitPath(const QString& Path) {
  const qsizetype slash = Path.lastIndexOf(QLatin1Char('/'));
  if (slash < 0) return {QStringLiteral("./"), Path};
  return {Path.left(slash + 1), Path.mid(slash + 1)};
}

// A file of the system by its status: a file or a folder that the list
// shows (no link, device, pipe or socket).
bool Listable(const struct stat& Status) {
  return S_ISREG(Status.st_mode) || S_ISDIR(Status.st_mode);
}

// The last write time of a status, in local time.
QDateTime LastWrite(const struct stat& Status) {
  return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(Status.st_mtim.tv_sec) * 1000 +
                                        Status.st_mtim.tv_nsec / 1000000);
}

// A checked file of the system, opened for reading only.
class TReadFile {
 public:
  explicit TReadFile(const QString& Path) : FFile(ui::U16(Path)) {
    FFile.SetExclusive(false);
    FFile.SetReadOnly(true);
    FFile.OpenFile();
  }
  ~TReadFile() { FFile.CloseFile(); }
  TNetsFile& File() { return FFile; }
  // The next block; empty at the end.
  std::string Next() {
    std::string block(CompareBlock, '\0');
    block.resize(
        static_cast<std::size_t>(FFile.Read(block.data(), CompareBlock, /*IgnoreLessBytes=*/true)));
    return block;
  }

 private:
  TNetsFile FFile;
};

// Whether two files hold the same bytes (a failure to read counts as not).
bool SameBytes(const QString& One, const QString& Other) {
  try {
    TReadFile one(One);
    TReadFile other(Other);
    for (;;) {
      const std::string a = one.Next();
      if (a != other.Next()) return false;
      if (a.empty()) return true;
    }
  } catch (const std::exception&) {
    return false;
  }
}

// Whether an archive copy's name is a time stamp "yyyymmdd_hhmmss"
// followed by Tail.
bool IsArchiveName(const QString& Name, const QString& Tail) {
  constexpr qsizetype StampLength = 15;
  if (Name.size() != StampLength + Tail.size() || !Name.endsWith(Tail)) return false;
  for (qsizetype i = 0; i < StampLength; ++i) {
    const bool separator = i == 8;
    if (separator ? Name[i] != QLatin1Char('_') : !Name[i].isDigit()) return false;
  }
  return true;
}

// The names of a folder in the order the system gives them; none when it
// cannot be read.
std::vector<QString> FolderNames(const QString& Folder) {
  std::vector<QString> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(SystemName(Folder).constData()), ::closedir);
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir.get()))
    names.push_back(QFile::decodeName(entry->d_name));
  return names;
}

}  // namespace

bool FileMaskMatches(std::u16string_view Mask, std::u16string_view Name) {
  // Greedy matching with one step back to the last "*": linear in practice,
  // never recursive.
  const auto same = [](char16_t A, char16_t B) {
    return A == B || QChar(A).toCaseFolded() == QChar(B).toCaseFolded();
  };
  std::size_t m = 0, n = 0;
  std::size_t starMask = std::u16string_view::npos, starName = 0;
  while (n < Name.size()) {
    if (m < Mask.size() && Mask[m] == u'*') {
      starMask = m++;
      starName = n;
    } else if (m < Mask.size() && (Mask[m] == u'?' || same(Mask[m], Name[n]))) {
      ++m;
      ++n;
    } else if (starMask != std::u16string_view::npos) {
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < Mask.size() && Mask[m] == u'*')
    ++m;
  return m == Mask.size();
}

QString FileEntryText(const QString& Name, const QDateTime& LastWrite) {
  return ui::QStr(PadRight(ui::U16(Name), u' ', ListedNameWidth)) + QStringLiteral("  ") +
         LastWrite.toString(QStringLiteral("dd.MM.yyyy   hh:mm:ss"));
}

TFilKopiForm::TFilKopiForm(TDM& DM, QWidget* Parent)
    : QDialog(Parent), FDM(DM), FFiles(new QListWidget(this)), FLog(new QListWidget(this)) {
  setWindowTitle(QStringLiteral("Fil kopiering"));
  setModal(true);
  resize(760, 420);
  auto* layout = new QHBoxLayout(this);
  auto* buttons = new QVBoxLayout;
  const auto add = [&](const char* Caption, std::function<void()> Handler) {
    auto* button = new QPushButton(QString::fromUtf8(Caption), this);
    button->setMinimumWidth(120);
    button->setAutoDefault(false);
    buttons->addWidget(button);
    connect(button, &QPushButton::clicked, this, [Handler] { ui::Guarded(Handler); });
  };
  add("Vis filer", [this] { ListDownloadedFiles(); });
  add("Kopierer filer", [this] {
    CopyListedFiles(ui::SlashPath(Setting(u"MappeFilerDownload")),
                    ui::SlashPath(Setting(u"MappeModtag")));
  });
  add("Slet filer", [this] { DeleteListedFiles(ui::SlashPath(Setting(u"MappeFilerDownload"))); });
  add("Luk vindue", [this] { accept(); });
  buttons->addStretch();
  layout->addLayout(buttons);
  // The entries line up in a fixed-pitch font.
  QFont fixed(QStringLiteral("Liberation Mono"));
  fixed.setStyleHint(QFont::Monospace);
  FFiles->setFont(fixed);
  FFiles->setObjectName(QStringLiteral("FileList"));
  FLog->setFont(fixed);
  FLog->setObjectName(QStringLiteral("LogList"));
  // Every line is one line high: the lists never measure each entry.
  FFiles->setUniformItemSizes(true);
  FLog->setUniformItemSizes(true);
  auto* lists = new QVBoxLayout;
  lists->addWidget(FFiles, 1);
  lists->addWidget(FLog, 1);
  layout->addLayout(lists, 1);
}

TFilKopiForm::~TFilKopiForm() = default;

QPushButton* TFilKopiForm::Button(const QString& Caption) const {
  for (QPushButton* button : findChildren<QPushButton*>())
    if (button->text() == Caption) return button;
  return nullptr;
}

void TFilKopiForm::showEvent(QShowEvent* Event) {
  FFiles->clear();
  FLog->clear();
  QDialog::showEvent(Event);
}

QString TFilKopiForm::Setting(std::u16string_view Field) {
  return ui::QStr(SystemText(FDM, Field));
}

void TFilKopiForm::ListDownloadedFiles() {
  FFiles->clear();
  FLog->clear();
  const QString folder = ui::SlashPath(Setting(u"MappeFilerDownload"));
  for (const char16_t* setting : FileMaskSettings) {
    const QString mask = Setting(setting).trimmed();
    if (mask.isEmpty()) continue;
    // A mask names files of the folder, never of another one.
    if (mask.contains(QLatin1Char('/')) || mask.contains(QLatin1Char('\\')) ||
        mask.contains(QStringLiteral("..")))
      continue;
    const TPathParts parts = SplitPath(folder + mask);
    for (const QString& name : FolderNames(parts.Folder)) {
      if (name.startsWith(QLatin1Char('.'))) continue;
      if (!FileMaskMatches(ui::U16(parts.Name), ui::U16(name))) continue;
      struct stat status {};
      if (::lstat(SystemName(parts.Folder + name).constData(), &status) != 0 || !Listable(status))
        continue;
      auto* item = new QListWidgetItem(FileEntryText(name, LastWrite(status)), FFiles);
      item->setData(FileNameRole, name);
    }
  }
}

void TFilKopiForm::CopyListedFiles(const QString& FromFolder, const QString& ToFolder) {
  for (int i = 0; i < FFiles->count(); ++i) {
    QListWidgetItem* item = FFiles->item(i);
    const QString name = item->data(FileNameRole).toString();
    LogFileAction(QStringLiteral("Kopierer fil: ") + item->text());
    FFiles->setCurrentRow(i);
    try {
      CopyFile(FromFolder + name, ToFolder, name);
    } catch (const std::exception&) {
      LogFileAction(QStringLiteral("Fejl ved kopiering af fil: ") + item->text());
    }
  }
}

void TFilKopiForm::CopyFile(const QString& From, const QString& ToFolder, const QString& Name) {
  const QString target = ToFolder + Name;
  TReadFile source(From);
  // The temporary file lies beside the target, so that the rename stays
  // within one file system.
  const QString folder = SplitPath(target).Folder;
  for (int attempt = 0; attempt < TemporaryNameTries; ++attempt) {
    const QString temporary =
        folder + QStringLiteral(".filkopi-%1-%2.tmp").arg(::getpid()).arg(attempt);
    // Made by the system under its exact name (a creation through the file
    // layer would first look for the name in every case, reading the whole
    // folder), then written through the file layer.
    const int made =
        ::open(SystemName(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (made < 0) {
      if (errno == EEXIST) continue;
      throw std::runtime_error(rtl::WideToAnsi(DanishSystemError(errno)));
    }
    ::close(made);
    TNetsFile copy(ui::U16(temporary));
    try {
      copy.OpenFile();
      source.File().CopyTo(copy, 0, {}, 0);
      copy.FlushChecked();
      copy.CloseFile();
      // Over the file of the name, in one step.
      if (::rename(SystemName(temporary).constData(), SystemName(target).constData()) != 0)
        throw std::runtime_error(rtl::WideToAnsi(DanishSystemError(errno)));
    } catch (...) {
      copy.CloseFile();
      TNetsFile::TryDelete(ui::U16(temporary));
      throw;
    }
    return;
  }
  throw std::runtime_error("no free temporary name");
}

void TFilKopiForm::DeleteListedFiles(const QString& Folder) {
  for (int i = 0; i < FFiles->count(); ++i) {
    QListWidgetItem* item = FFiles->item(i);
    const QString name = item->data(FileNameRole).toString();
    const QString path = Folder + name;
    struct stat status {};
    const bool gone = ::lstat(SystemName(path).constData(), &status) != 0 && errno == ENOENT;
    // A file already gone (listed under two masks) loses nothing.
    if (!gone && !HasWholeCopy(path, name)) {
      LogFileAction(QStringLiteral("Ikke slettet, ikke kopieret: ") + item->text());
      continue;
    }
    LogFileAction(QStringLiteral("Sletter fil.: ") + item->text());
    if (!gone) TNetsFile::TryDelete(ui::U16(path));
  }
}

bool TFilKopiForm::HasWholeCopy(const QString& Path, const QString& Name) {
  struct stat source {};
  if (::stat(SystemName(Path).constData(), &source) != 0 || !S_ISREG(source.st_mode)) return false;
  // A copy is another file of the same size and bytes (never the file
  // itself, when both folders are one).
  const auto isCopy = [&](const QString& Candidate) {
    struct stat copy {};
    if (::stat(SystemName(Candidate).constData(), &copy) != 0 || !S_ISREG(copy.st_mode))
      return false;
    if (copy.st_dev == source.st_dev && copy.st_ino == source.st_ino) return false;
    return copy.st_size == source.st_size && SameBytes(Path, Candidate);
  };
  if (isCopy(ui::SlashPath(Setting(u"MappeModtag")) + Name)) return true;
  // A file read since: its archive copy, named as the reader names it.
  const QString archive =
      ui::QStr(WithDelimiter(FDM.Database->Directory())) + QStringLiteral("FilKopi/");
  const QString tail = QStringLiteral("_") + ui::QStr(ResultFileNameOf(u"/" + ui::U16(Name)));
  for (const QString& candidate : FolderNames(archive))
    if (IsArchiveName(candidate, tail) && isCopy(archive + candidate)) return true;
  return false;
}

void TFilKopiForm::LogFileAction(const QString& Text) {
  FLog->addItem(Text);
  FLog->scrollToBottom();
  FLog->repaint();
}

}  // namespace tolva
