#pragma once

#include <QString>

namespace ui {

// Opens a text as the desktop's shell does with its "Open": a web address
// (a scheme such as "https:" or "mailto:", or a name beginning "www.") goes
// to the desktop's browser; an executable file is started without a shell,
// without arguments, in WorkingFolder (in the file's own folder when that is
// no folder); any other existing file or folder is opened by the desktop's
// default program for it. Empty text does nothing, and nothing is ever
// reported: a name that cannot be opened is left alone.
void ShellOpen(const QString& Text, const QString& WorkingFolder);

}  // namespace ui
