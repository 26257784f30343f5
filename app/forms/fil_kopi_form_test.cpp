// Tests of the file copy window: the listing of the download folder, the
// copies into the receive folder and the deletion of files copied whole.

#include "app/forms/fil_kopi_form.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app_test_fixture.h"
#include "platform/ui/application.h"
#include "platform/ui/qt_text.h"
#include "testing/engine/faulty_file.h"
#include "testing/ui/ui_fixture.h"

namespace fil_kopi_form_test {

namespace fs = std::filesystem;

// The time every test file was last written (local time).
const QDateTime Written(QDate(2025, 3, 4), QTime(9, 5, 7));
const QString WrittenText = QStringLiteral("04.03.2025   09:05:07");

class FilKopi : public mtest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    for (const char* folder : {"/Download", "/Modtag", "/FilKopi"})
      fs::create_directories(Dir() + folder);
    SetSystem(u"MappeFilerDownload", dataset::Variant(Folder() + u"/Download/"));
    SetSystem(u"MappeModtag", dataset::Variant(Folder() + u"/Modtag/"));
    SetMasks(u"D*.LS*", u"V*.LS*", u"T*.LS*");
    ui::SetExceptionDisplay([this](const QString& Message) { Errors << Message; });
    Form = std::make_unique<tolva::TFilKopiForm>(*DM);
  }
  void TearDown() override {
    Form.reset();
    ui::SetExceptionDisplay(nullptr);
    AppTest::TearDown();
  }

  void SetMasks(const std::u16string& One, const std::u16string& Two, const std::u16string& Three) {
    SetSystem(u"KopierFilType_1", dataset::Variant(One));
    SetSystem(u"KopierFilType_2", dataset::Variant(Two));
    SetSystem(u"KopierFilType_3", dataset::Variant(Three));
  }

  std::string Path(const std::string& Folder, const std::string& Name) const {
    return Dir() + "/" + Folder + "/" + Name;
  }
  // Writes a file, last written at Written.
  void Put(const std::string& Folder, const std::string& Name, const std::string& Bytes) {
    const std::string path = Path(Folder, Name);
    std::ofstream(path, std::ios::binary) << Bytes;
    SetWritten(path);
  }
  // Sets a file's or folder's last write time to Written.
  static void SetWritten(const std::string& Path) {
    const timespec times[2] = {{Written.toSecsSinceEpoch(), 0}, {Written.toSecsSinceEpoch(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path.c_str(), times, 0), 0) << Path;
  }
  static std::string Content(const std::string& Path) {
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // A folder's names, sorted.
  std::vector<std::string> Names(const std::string& Folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Dir() + "/" + Folder))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static QStringList Lines(const QListWidget* List) {
    QStringList lines;
    for (int i = 0; i < List->count(); ++i)
      lines << List->item(i)->text();
    return lines;
  }
  // The names the file list keeps beside its entries.
  QStringList ListedNames() const {
    QStringList names;
    for (int i = 0; i < Form->FileList()->count(); ++i)
      names << Form->FileList()->item(i)->data(tolva::TFilKopiForm::FileNameRole).toString();
    return names;
  }
  void Click(const char* Caption) {
    QPushButton* button = Form->Button(QString::fromUtf8(Caption));
    ASSERT_NE(button, nullptr) << Caption;
    button->click();
  }
  static QString Entry(const QString& Name) {
    return Name.leftJustified(20, QLatin1Char(' ')) + QStringLiteral("  ") + WrittenText;
  }

  std::unique_ptr<tolva::TFilKopiForm> Form;
  QStringList Errors;
};

// The folder: three files of the masks (one in lower case, one
// with a blank), a text file, a folder of a mask's name and a dot file.
// Four entries, in the order of the masks, each the name padded to 20,
// two blanks and the time; a longer name stays whole.
TEST_F(FilKopi, ListsTheFilesOfTheMasks) {
  Put("Download", "D0001.LS1", "d1");
  Put("Download", "v0002.ls2", "v2");
  Put("Download", "T 3.LS1", "t3");
  Put("Download", "notes.txt", "n");
  Put("Download", ".D9.LS1", "hidden");
  fs::create_directory(Path("Download", "D8.LS1"));
  SetWritten(Path("Download", "D8.LS1"));
  Click("Vis filer");
  const QStringList names = ListedNames();
  ASSERT_EQ(names.size(), 4) << names.join("|").toStdString();
  // The D mask's two in the folder's order, then v, then T.
  EXPECT_EQ((QSet<QString>{names[0], names[1]}), (QSet<QString>{"D0001.LS1", "D8.LS1"}));
  EXPECT_EQ(names.mid(2), (QStringList{"v0002.ls2", "T 3.LS1"}));
  const QStringList lines = Lines(Form->FileList());
  const int d = names.indexOf("D0001.LS1");
  EXPECT_EQ(lines[d], QStringLiteral("D0001.LS1             04.03.2025   09:05:07"));
  EXPECT_EQ(lines[2], Entry("v0002.ls2"));
  EXPECT_EQ(lines[3], QStringLiteral("T 3.LS1               04.03.2025   09:05:07"));
  EXPECT_TRUE(Lines(Form->LogList()).isEmpty());

  const QString longName = QStringLiteral("D2345678901234567890.LS1");
  ASSERT_EQ(longName.size(), 24);
  Put("Download", (longName + "5").toStdString(), "l");
  Click("Vis filer");
  EXPECT_TRUE(Lines(Form->FileList()).contains(longName + "5  " + WrittenText));
}

// Copies go to the receive folder under each file's whole name, over a file
// of that name; the folder's copy fails and is logged. Then "Slet filer"
// deletes the three copied and keeps the folder.
TEST_F(FilKopi, CopiesThenDeletesWhatWasCopied) {
  Put("Download", "D0001.LS1", "ny fil D0001");
  Put("Download", "v0002.ls2", std::string(300000, 'v'));
  Put("Download", "T 3.LS1", "t3");
  Put("Modtag", "D0001.LS1", "gammel");
  fs::create_directory(Path("Download", "D8.LS1"));
  Click("Vis filer");
  const QStringList entries = Lines(Form->FileList());
  ASSERT_EQ(entries.size(), 4);
  Click("Kopierer filer");
  QStringList expected;
  for (const QString& entry : entries) {
    expected << "Kopierer fil: " + entry;
    if (entry.startsWith("D8.LS1")) expected << "Fejl ved kopiering af fil: " + entry;
  }
  EXPECT_EQ(Lines(Form->LogList()), expected);
  EXPECT_EQ(Form->FileList()->currentRow(), 3);
  EXPECT_EQ(Names("Modtag"), (std::vector<std::string>{"D0001.LS1", "T 3.LS1", "v0002.ls2"}));
  for (const char* name : {"D0001.LS1", "v0002.ls2", "T 3.LS1"})
    EXPECT_EQ(Content(Path("Modtag", name)), Content(Path("Download", name))) << name;

  Click("Slet filer");
  QStringList deleted;
  for (const QString& entry : entries)
    deleted << (entry.startsWith("D8.LS1") ? "Ikke slettet, ikke kopieret: " : "Sletter fil.: ") +
                   entry;
  EXPECT_EQ(Lines(Form->LogList()).mid(expected.size()), deleted);
  EXPECT_EQ(Names("Download"), std::vector<std::string>{"D8.LS1"});
  // The list shows the new state only when asked.
  EXPECT_EQ(Form->FileList()->count(), 4);
  Click("Vis filer");
  EXPECT_EQ(ListedNames(), QStringList{"D8.LS1"});
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
}

// "Slet filer" deletes a file only when a file of its bytes stands under
// its name in the receive folder or as an archive copy of a file read
// since; pressed before any copy it deletes nothing that has no copy.
TEST_F(FilKopi, DeletesOnlyFilesWithAWholeCopy) {
  const struct {
    const char* Name;
    const char* ReceiveCopy;  // null: none
    const char* ArchiveName;  // null: none
    const char* ArchiveCopy;
    bool Deleted;
  } cases[] = {
      {"D0001.LS1", "indhold 1", nullptr, nullptr, true},
      {"D0002.LS1", "indhold X", nullptr, nullptr, false},  // same size, other bytes
      {"D0003.LS1", "indhold", nullptr, nullptr, false},    // shorter
      {"D0004.LS1", nullptr, nullptr, nullptr, false},
      {"D0005.LS1", nullptr, "20250305_120000_D0005.LS1", "indhold 5", true},
      {"D0006.LS1", nullptr, "20250305_120000_D0006.LS1", "indhold X", false},
      {"D0007.LS1", nullptr, "kopi_D0007.LS1", "indhold 7", false},
      {"D0008.LS1", nullptr, "20250305_120000_D0008.LS1x", "indhold 8", false},
  };
  for (const auto& c : cases) {
    const std::string name = c.Name;
    Put("Download", name, "indhold " + name.substr(4, 1));
    if (c.ReceiveCopy != nullptr) Put("Modtag", name, c.ReceiveCopy);
    if (c.ArchiveName != nullptr) Put("FilKopi", c.ArchiveName, c.ArchiveCopy);
  }
  Click("Vis filer");
  Click("Slet filer");
  const QStringList log = Lines(Form->LogList());
  ASSERT_EQ(log.size(), static_cast<qsizetype>(std::size(cases)));
  const QStringList names = ListedNames();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const QString entry = Entry(c.Name);
    EXPECT_TRUE(
        log.contains((c.Deleted ? "Sletter fil.: " : "Ikke slettet, ikke kopieret: ") + entry));
    EXPECT_EQ(fs::exists(Path("Download", c.Name)), !c.Deleted);
  }
}

// The download folder being the receive folder: a file is never its own
// copy, so nothing is deleted.
TEST_F(FilKopi, AFileIsNotItsOwnCopy) {
  SetSystem(u"MappeModtag", dataset::Variant(Folder() + u"/Download/"));
  Put("Download", "D0001.LS1", "eneste kopi");
  Click("Vis filer");
  Click("Kopierer filer");
  Click("Slet filer");
  EXPECT_EQ(Lines(Form->LogList()).last(), "Ikke slettet, ikke kopieret: " + Entry("D0001.LS1"));
  EXPECT_EQ(Content(Path("Download", "D0001.LS1")), "eneste kopi");
  EXPECT_EQ(Names("Download"), std::vector<std::string>{"D0001.LS1"});
}

// A copy that fails on the disk leaves the file of the name as it was and
// no temporary file behind, and is logged; the file is then not deleted.
TEST_F(FilKopi, FailedCopyIsLoggedAndKeepsTheOldFile) {
  Put("Download", "D0001.LS1", "ny fil");
  Put("Modtag", "D0001.LS1", "gammel");
  Click("Vis filer");
  auto faults = std::make_shared<mtest::TFileFaults>();
  faults->SetFilter(
      [](std::string_view Name) { return Name.find(".filkopi-") != std::string_view::npos; });
  faults->FailCall(mtest::TFileCall::Write, 1, mtest::TFileFault::DiskFull);
  Engine().SetFileFactory(mtest::FaultyFileFactory(faults));
  Click("Kopierer filer");
  Engine().SetFileFactory(nullptr);
  EXPECT_EQ(faults->Injected(), 1);
  EXPECT_EQ(Lines(Form->LogList()),
            (QStringList{"Kopierer fil: " + Entry("D0001.LS1"),
                         "Fejl ved kopiering af fil: " + Entry("D0001.LS1")}));
  EXPECT_EQ(Names("Modtag"), std::vector<std::string>{"D0001.LS1"});
  EXPECT_EQ(Content(Path("Modtag", "D0001.LS1")), "gammel");
  Click("Slet filer");
  EXPECT_TRUE(fs::exists(Path("Download", "D0001.LS1")));
}

// Masks match without case, with "*" and "?" only; names beginning "." are
// never listed; a mask reaching out of the folder lists nothing; empty
// masks and a missing folder list nothing.
TEST_F(FilKopi, BadMasksAndFolders) {
  for (const char* name : {"D0001.LS1", "d0002.ls22", "D[1].LS1", "X0001.LS1", ".D0003.LS1"})
    Put("Download", name, "x");
  fs::create_directories(Dir() + "/Andet");
  Put("Andet", "D0009.LS1", "x");
  const struct {
    std::u16string Mask;
    QStringList Names;
  } cases[] = {
      {u"d*.ls?", {"D0001.LS1", "D[1].LS1"}},
      {u"D????.LS*", {"D0001.LS1", "d0002.ls22"}},
      {u"D[1]*", {"D[1].LS1"}},
      {u"*", {"D0001.LS1", "d0002.ls22", "D[1].LS1", "X0001.LS1"}},
      {u"../Andet/D*", {}},
      {u"..", {}},
      {u"sub/D*", {}},
      {u"..\\Andet\\D*", {}},
      {u".*", {}},
      {u"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ui::QStr(c.Mask).toStdString());
    SetMasks(c.Mask, u"", u"");
    Click("Vis filer");
    QStringList names = ListedNames();
    names.sort();
    QStringList expected = c.Names;
    expected.sort();
    EXPECT_EQ(names, expected);
  }
  SetMasks(u"*", u"", u"");
  SetSystem(u"MappeFilerDownload", dataset::Variant(Folder() + u"/Mangler/"));
  Click("Vis filer");
  EXPECT_EQ(Form->FileList()->count(), 0);
  EXPECT_TRUE(Errors.isEmpty()) << Errors.join("|").toStdString();
}

// Showing the window empties both lists; "Luk vindue" closes it.
TEST_F(FilKopi, ShowingEmptiesBothLists) {
  Put("Download", "D0001.LS1", "x");
  Click("Vis filer");
  Form->LogFileAction("linje");
  ASSERT_EQ(Form->FileList()->count(), 1);
  mtest::TDialogAnswerer answers;
  answers.Answer([this](QWidget*) {
    EXPECT_EQ(Form->FileList()->count(), 0);
    EXPECT_EQ(Form->LogList()->count(), 0);
    Click("Luk vindue");
  });
  Form->exec();
  EXPECT_FALSE(Form->isVisible());
  EXPECT_EQ(answers.Seen().at(0).Caption, QStringLiteral("Fil kopiering"));
}

}  // namespace fil_kopi_form_test
