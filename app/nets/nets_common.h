#pragma once

// Small helpers shared by the Nets file writers and readers.

#include <QString>
#include <string>

#include "platform/ui/dialogs.h"

namespace tolva {

// An archive copy is never written over; this many seconds' stamps are
// tried.
inline constexpr int ArchiveStampTries = 3600;

// The folder with a path delimiter at its end ("\" counts as one).
inline std::u16string WithDelimiter(std::u16string Folder) {
  if (!Folder.empty() && Folder.back() != u'/' && Folder.back() != u'\\') Folder += u'/';
  return Folder;
}

// Asks Question with Yes and No; true on Yes.
inline bool Confirmed(const QString& Question) {
  return ui::MessageDlg(Question, ui::mtConfirmation, {ui::mbYes, ui::mbNo}) == ui::mrYes;
}

}  // namespace tolva
