#pragma once

#include <QApplication>
#include <QString>
#include <functional>

namespace ui {

// The process's Qt application. It puts Qt's own texts into Danish (Qt's
// Danish translations), shows Tahoma and Arial in Liberation Sans, keeps the application's title
// and program folder, and makes sure that no exception crosses Qt's event loop. The controls of
// this layer run every handler of the application through Guarded, so that
// its exceptions end in the one default error display (HandleException)
// before they reach any frame of Qt (whose libraries are built without
// exception cleanups); notify catches whatever an object's own event handler
// lets out as the last guard. The program goes on, and whatever the handler
// had changed (a dataset left in edit, say) stays as it is.
class TApplication : public QApplication {
  Q_OBJECT

 public:
  TApplication(int& argc, char** argv);
  ~TApplication() override;

  bool notify(QObject* Receiver, QEvent* Event) override;
};

// Runs Cleanup as the TApplication ends, before Qt's own objects go (the
// process-wide windows of this layer are deleted so).
void AtApplicationEnd(std::function<void()> Cleanup);

// Loads Qt's Danish texts into the running application (once).
void InstallDanishTexts();

// The default error display, called inside a catch block (or with the
// exception given): rtl::EAbort stays silent; any other exception shows its
// message in an error dialog captioned with the application's title. Never
// throws.
void HandleException();
void HandleException(std::exception_ptr Error);
// What HandleException does with an exception that is to be shown; tests
// and the application may replace it (null puts the dialog back).
using TExceptionDisplay = std::function<void(const QString& Message)>;
void SetExceptionDisplay(TExceptionDisplay Display);
// The text the user sees for an exception: the application turns the
// engine's, the framework's and the system's errors into its own language
// here (null: the exception's own message). It never throws.
using TExceptionText = std::function<QString(std::exception_ptr Error)>;
void SetExceptionText(TExceptionText Text);
// The message of an exception as it was raised ("Ukendt fejl" for one that
// carries none).
QString ExceptionMessage(std::exception_ptr Error);
// A text is shown once for one action of the user: the same text again
// before the program is back waiting for the user is not shown a second
// time (a field refused while it is both left and posted, say).

// Runs an event handler of the application: an exception leaving it goes to
// HandleException and ends there. True when the handler ran to its end.
bool Guarded(const std::function<void()>& Handler);

// The application's title (captions of plain messages and the error display).
QString ApplicationTitle();
void SetApplicationTitle(const QString& Title);

// The program folder, with a trailing "/": where grid layouts are kept, and
// where dialogs start when their start folder does not exist. The
// executable's folder unless set.
QString ProgramFolder();
void SetProgramFolder(const QString& Folder);

}  // namespace ui
