#include "platform/ui/application.h"

#include <QDir>
#include <QFont>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTimer>
#include <QTranslator>
#include <exception>
#include <vector>

#include "platform/rtl/exceptions.h"
#include "platform/ui/qt_text.h"

namespace ui {

namespace {

TExceptionDisplay& Display() {
  static TExceptionDisplay display;
  return display;
}

TExceptionText& TextOf() {
  static TExceptionText text;
  return text;
}

// The text last shown, until the event loop runs again.
QString& LastShown() {
  static QString shown;
  return shown;
}

QString& Title() {
  static QString title;
  return title;
}

QString& Folder() {
  static QString folder;
  return folder;
}

void ShowError(const QString& Message) {
  if (Display()) {
    Display()(Message);
    return;
  }
  QMessageBox box(QMessageBox::Critical, ApplicationTitle(), Message, QMessageBox::NoButton,
                  QApplication::activeWindow());
  box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  box.exec();
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  InstallDanishTexts();
  // The application's fonts are Tahoma and Arial; here the metric-compatible
  // Liberation Sans (fonts-liberation2) stands in for both.
  for (const char* family : {"Tahoma", "Arial", "MS Sans Serif"})
    QFont::insertSubstitution(QString::fromLatin1(family), QStringLiteral("Liberation Sans"));
  setFont(QFont(QStringLiteral("Tahoma"), 9));
}

std::vector<std::function<void()>>& Cleanups() {
  static std::vector<std::function<void()>> cleanups;
  return cleanups;
}

TApplication::~TApplication() {
  auto cleanups = std::move(Cleanups());
  Cleanups().clear();
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it)
    (*it)();
}

void AtApplicationEnd(std::function<void()> Cleanup) {
  Cleanups().push_back(std::move(Cleanup));
}

bool TApplication::notify(QObject* Receiver, QEvent* Event) {
  // A key or a click is a new action of the user: what it raises is shown
  // again even when the last action raised the same.
  switch (Event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      LastShown().clear();
      break;
    default:
      break;
  }
  try {
    return QApplication::notify(Receiver, Event);
  } catch (...) {
    HandleException(std::current_exception());
    return true;
  }
}

void InstallDanishTexts() {
  static bool installed = false;
  if (installed || QCoreApplication::instance() == nullptr) return;
  installed = true;
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (translator->load(QStringLiteral("qtbase_da"), folder))
    QCoreApplication::installTranslator(translator);
  else
    delete translator;
}

void HandleException() {
  HandleException(std::current_exception());
}

QString ExceptionMessage(std::exception_ptr Error) {
  try {
    std::rethrow_exception(Error);
  } catch (const rtl::Exception& E) {
    return QAnsi(E.Message());
  } catch (const std::exception& E) {
    return QString::fromLocal8Bit(E.what());
  } catch (...) {
    return QStringLiteral("Ukendt fejl");
  }
}

void HandleException(std::exception_ptr Error) {
  if (Error == nullptr) return;
  try {
    std::rethrow_exception(Error);
  } catch (const rtl::EAbort&) {
    return;
  } catch (...) {
  }
  QString message;
  try {
    message = TextOf() ? TextOf()(Error) : ExceptionMessage(Error);
  } catch (...) {
    message = ExceptionMessage(Error);
  }
  // The same text twice in one action of the user is shown once; the
  // program takes the next action only when back in its event loop.
  if (message == LastShown()) return;
  LastShown() = message;
  try {
    ShowError(message);
  } catch (...) {
    // The display itself failed; nothing more can be shown.
  }
  if (QCoreApplication::instance() != nullptr)
    QTimer::singleShot(0, QCoreApplication::instance(), [] { LastShown().clear(); });
  else
    LastShown().clear();
}

void SetExceptionDisplay(TExceptionDisplay Value) {
  Display() = std::move(Value);
  LastShown().clear();
}

void SetExceptionText(TExceptionText Value) {
  TextOf() = std::move(Value);
}

bool Guarded(const std::function<void()>& Handler) {
  try {
    Handler();
    return true;
  } catch (...) {
    HandleException(std::current_exception());
    return false;
  }
}

QString ApplicationTitle() {
  if (!Title().isEmpty()) return Title();
  const QString name = QCoreApplication::applicationName();
  return name.isEmpty() ? QStringLiteral("Fejl") : name;
}

void SetApplicationTitle(const QString& Value) {
  Title() = Value;
}

QString ProgramFolder() {
  QString folder = Folder();
  if (folder.isEmpty() && QCoreApplication::instance() != nullptr)
    folder = QCoreApplication::applicationDirPath();
  if (!folder.isEmpty() && !folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  return folder;
}

void SetProgramFolder(const QString& Value) {
  Folder() = QString(Value).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

}  // namespace ui
