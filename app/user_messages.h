#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace tolva {

// The one place where a failure becomes the text the user sees. The engine's
// errors, the dataset framework's, the conversions' and the system's become
// a plain Danish sentence that says what went wrong and what to do; the
// program's own messages (Danish already) pass as they are. The failure as
// it was raised goes to the program's log.

// The Danish text of a failure, and the failure's own text logged.
std::u16string UserErrorText(std::exception_ptr Error);
std::u16string UserErrorText(const std::exception& Error);
// The same without logging (what the user would read).
std::u16string DanishErrorText(std::exception_ptr Error);
std::u16string DanishErrorText(const std::exception& Error);
// A system error number (errno) in Danish: "filen eller mappen findes ikke".
std::u16string DanishSystemError(int Error);

// Makes the default error display of the windows show UserErrorText.
void InstallUserMessages();

// The program's log: "tolva.log" in the program folder, one line per entry
// after the date and time, in UTF-8. It keeps what the messages leave out
// (an engine's error text, a mail server's answer). A log that grows past
// 1 MB is renamed "tolva.log.old" (replacing an older one) and started
// again. Nothing is written while no folder is set; a log that cannot be
// written is given up without a word (the user's work goes on).
void SetProgramLogFolder(const std::u16string& Folder);
// The log file's path ("" while no folder is set).
std::u16string ProgramLogPath();
void LogProgramLine(std::u16string_view Text);

}  // namespace tolva
