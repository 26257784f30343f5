#pragma once

#include <QString>

namespace ui {

// Opens a text as the desktop's shell does with its "Open": a web address
// (a scheme such as "https:" or "mailto:", or a name beginning "www.") goes
// to the desktop's browser; an executable file is started without a shell,
// without arguments, in WorkingFolder (in the file's own folder when that is
// no folder); any other existing file or folder is opened by the desktop's
// default program for it. Empty text does nothing. Nothing is shown to the
// user here: the result tells whether the text went to a browser, program
// or opener that the system could start (false for empty text, a file that
// does not exist, or no browser or opener to start).
bool ShellOpen(const QString& Text, const QString& WorkingFolder);

}  // namespace ui
