/*
 * Sorts a text into web address, executable or other file and starts the matching handler. The web
 * test comes first; what fails it is treated as a path, which must exist.
 */
#include "platform/ui/shell.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#include "platform/ui/dialogs.h"

namespace ui {

namespace {

bool IsWebAddress(const QString& Text) {
  // The "+" demands a second character before the colon, so "mailto:" matches and "C:" does not.
  static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]+:"));
  if (Text.startsWith(QStringLiteral("www."), Qt::CaseInsensitive)) return true;
  // "C:..." names a drive of the old system, not a scheme.
  return scheme.match(Text).hasMatch() && !QFileInfo::exists(Text);
}

}  // namespace

bool ShellOpen(const QString& Text, const QString& WorkingFolder) {
  const QString text = Text.trimmed();
  if (text.isEmpty()) return false;
  if (IsWebAddress(text)) {
    QUrl url = QUrl::fromUserInput(text);
    return url.isValid() && QDesktopServices::openUrl(url);
  }
  const QString path = SlashPath(text);
  const QFileInfo info(path);
  if (!info.exists()) return false;
  if (info.isFile() && info.isExecutable()) {
    QString folder = SlashPath(WorkingFolder);
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) folder = info.absolutePath();
    // Started detached, so true means that the program started, not that it finished or succeeded.
    return QProcess::startDetached(info.absoluteFilePath(), {}, folder);
  }
  return QDesktopServices::openUrl(QUrl::fromLocalFile(info.absoluteFilePath()));
}

}  // namespace ui
