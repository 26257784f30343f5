/*
 * Tests of ui::ShellOpen that observe its effects from outside. Addresses and files passed to the
 * desktop are collected in Urls, while a started program reports its working folder through the
 * file "ran_in" in the temporary folder. Tests of one route also check that the other stayed
 * unused where that matters.
 */
#include "platform/ui/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QUrl>

#include "testing/temp_dir.h"
#include "testing/ui/ui_fixture.h"

namespace {

class ShellOpen : public mtest::TempDirTest {
 protected:
  QString Path(const char* Name) const { return QString::fromStdString(File(Name)); }

  // A program that writes the folder it runs in to a file beside it.
  QString Program(const char* Name) {
    // The script writes to a ".tmp" name and then renames it, so RanIn, which polls for "ran_in",
    // cannot read a half-written answer.
    const std::string path =
        FTemp.WriteFile(Name, "#!/bin/sh\npwd > \"" + File("ran_in") + ".tmp\"\nmv \"" +
                                  File("ran_in") + ".tmp\" \"" + File("ran_in") + "\"\n");
    // The executable bit is what makes ShellOpen start the file instead of passing it to the
    // desktop.
    chmod(path.c_str(), 0755);
    return QString::fromStdString(path);
  }

  // The started program's answer (it runs on its own; bounded wait).
  QString RanIn() {
    // At most 3000 waits of 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && !QFileInfo::exists(Path("ran_in")); ++i)
      QThread::msleep(10);
    return QString::fromStdString(mtest::TempDir::ReadFile(File("ran_in"))).trimmed();
  }

  mtest::TUrlRecorder Urls{{QStringLiteral("http"), QStringLiteral("https"),
                            QStringLiteral("mailto"), QStringLiteral("file")}};
};

TEST_F(ShellOpen, WebAddressesGoToTheBrowser) {
  ui::ShellOpen(QStringLiteral("https://example.org/postkasse"),
                QStringLiteral("https://example.org/postkasse"));
  ui::ShellOpen(QStringLiteral("www.example.org"), QString());
  EXPECT_EQ(Urls.Opened, (QStringList{QStringLiteral("https://example.org/postkasse"),
                                      QStringLiteral("http://www.example.org")}));
}

TEST_F(ShellOpen, EmptyTextAndMissingFilesDoNothing) {
  ui::ShellOpen(QString(), QString());
  ui::ShellOpen(QStringLiteral("   "), QStringLiteral("/tmp"));
  ui::ShellOpen(Path("findes_ikke.exe"), Dir().c_str());
  EXPECT_TRUE(Urls.Opened.isEmpty());
  EXPECT_FALSE(QFileInfo::exists(Path("ran_in")));
}

TEST_F(ShellOpen, OtherFilesAndFoldersGoToTheirDefaultProgram) {
  FTemp.WriteFile("rapport.pdf", "%PDF");
  ui::ShellOpen(Path("rapport.pdf"), QString());
  // The same path with backslashes must lead to the same file URL.
  ui::ShellOpen(QString(Path("rapport.pdf")).replace('/', '\\'), QString());
  ui::ShellOpen(QString::fromStdString(Dir()), QString());
  ASSERT_EQ(Urls.Opened.size(), 3);
  EXPECT_EQ(Urls.Opened[0], QUrl::fromLocalFile(Path("rapport.pdf")).toString());
  EXPECT_EQ(Urls.Opened[1], Urls.Opened[0]);
}

// An executable starts without a shell in the working folder given; when
// that is no folder, in its own.
TEST_F(ShellOpen, ProgramsStartInTheWorkingFolder) {
  QDir().mkpath(Path("arbejde"));
  // The space in the name would split the command if a shell parsed it.
  const QString program = Program("program 1.sh");
  ui::ShellOpen(program, Path("arbejde"));
  EXPECT_EQ(RanIn(), Path("arbejde"));
  // Without this, the second RanIn would find the first run's answer and return at once.
  unlink(File("ran_in").c_str());
  // The program is a file, not a folder, so ShellOpen falls back to the folder that holds it.
  ui::ShellOpen(program, program);  // the same text as working folder
  EXPECT_EQ(RanIn(), QString::fromStdString(Dir()));
  EXPECT_TRUE(Urls.Opened.isEmpty());
}

}  // namespace
