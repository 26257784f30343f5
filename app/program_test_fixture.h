#pragma once

// Test fixture of the whole program in the test process: the program's
// windows and data module made as a start makes them (TProgram), on a
// program folder of the test's own, the main window shown offscreen; the
// application fixture's own data module is not used. A test drives the
// window's menus and pages, ends the run and starts the program again on
// the same folder:
//
//   ASSERT_TRUE(StartProgram());
//   Menu("Sikkerhedskopi")->trigger();
//   Restart();

#include <QAction>
#include <QApplication>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_test_fixture.h"
#include "app/data_module.h"
#include "app/forms/main_form.h"
#include "app/program.h"
#include "platform/ui/application.h"
#include "platform/ui/qt_text.h"

namespace mtest {

class RunningProgramTest : public AppTest {
 public:
  void SetUp() override {
    AppTest::SetUp();
    AppTest::DM.reset();
    std::filesystem::create_directory(ProgramDir());
    ui::SetExceptionDisplay([this](const QString& Message) { Errors << Message; });
  }
  void TearDown() override {
    Program.reset();
    ui::SetExceptionDisplay(nullptr);
    AppTest::TearDown();
  }

  std::string ProgramDir() const { return Dir() + "/tolva"; }
  std::u16string ProgramFolder() const { return rtl::WideOf(ProgramDir() + "/"); }
  std::string ProgramPath(const std::string& Name) const { return ProgramDir() + "/" + Name; }

  // Starts the program on the folder and shows its main window; false when
  // the start asked to end.
  bool StartProgram() {
    Program = std::make_unique<tolva::TProgram>(ProgramFolder());
    if (!Program->Start()) return false;
    Program->MainForm->show();
    QApplication::processEvents();
    return true;
  }
  // Ends the run (the main window closed) and starts the program again.
  bool Restart() {
    Program->MainForm->close();
    Program.reset();
    return StartProgram();
  }

  tolva::TDM& Data() { return *Program->DM; }
  tolva::TMainForm& Window() { return *Program->MainForm; }
  // A menu entry of the main window by its caption (as written, "&&" for
  // one "&").
  QAction* Menu(const char* Caption) {
    QAction* action = Window().MenuAction(QString::fromUtf8(Caption));
    EXPECT_NE(action, nullptr) << Caption;
    return action;
  }

  std::unique_ptr<tolva::TProgram> Program;
  QStringList Errors;
};

}  // namespace mtest
