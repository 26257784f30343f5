// Editing in TDataSet: insert, append, edit, post, cancel and delete.

#include <exception>

#include "platform/dataset/dataset.h"

namespace dataset {

template <class TStep>
void TDataSet::CheckOperation(TStep Step, const TDataSetErrorEvent& ErrorEvent) {
  for (;;) {
    try {
      Step();
      return;
    } catch (const rtl::EDatabaseError& e) {
      if (!ErrorEvent) throw;
      TDataAction action = daFail;
      ErrorEvent(this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw rtl::EAbort("Operation aborted");
    }
  }
}

void TDataSet::Insert() {
  BeginInsertAppend(false);
}

void TDataSet::Append() {
  BeginInsertAppend(true);
}

void TDataSet::BeginInsertAppend(bool Append) {
  CheckActive();
  CheckCanModify();
  CheckBrowseMode();
  DoBeforeInsert();
  DoBeforeScroll();

  // What to put back when a step below fails: the window's arrangement
  // while no fetch has refilled a buffer, else the record the user was on.
  const TRecordWindow::TSnapshot snapshot = FWindow.Snapshot();
  const bool oldBOF = FBOF;
  const bool oldEOF = FEOF;
  TBookmark returnTo;
  bool reloaded = false;
  try {
    if (Append && !FEOF) {
      // The window shows the last records with room for the new one after.
      returnTo = GetBookmark();
      reloaded = true;
      ClearBuffers();
      InternalLast();
      while (FWindow.Count() < FWindow.Capacity() - 1 && GetPriorRecord()) {
      }
    }
    InitRecord(FWindow.Spare());
    FWindow.RenewSpare();
    if (Append) {
      FWindow.AppendSpare();
      FWindow.SetActive(FWindow.Count() - 1);
      FEOF = true;
      FBOF = false;
    } else {
      const int at = FWindow.Count() == 0 ? 0 : FWindow.Active();
      FWindow.InsertSpare(at);
      FWindow.SetActive(at);
      FBOF = FEOF = false;
    }
    SetState(dsInsert);
    FModified = false;
    DoOnNewRecord();
  } catch (...) {
    if (FState == dsInsert) SetState(dsBrowse);
    if (!reloaded) {
      FWindow.Restore(snapshot);
      FBOF = oldBOF;
      FEOF = oldEOF;
    } else {
      try {
        ClearBuffers();
        if (!returnTo.Empty()) {
          InternalGotoBookmark(returnTo.Bytes());
          FWindow.SetActive(snapshot.Active);
          Resync(0);
        } else {
          InternalFirst();
          GetNextRecords();
        }
        FBOF = oldBOF;
        FEOF = oldEOF;
      } catch (...) {
        RefillAfterFailure();
      }
      DataEvent(deDataSetChange, 0);
    }
    throw;
  }
  DataEvent(deDataSetChange, 0);
  DoAfterInsert();
  DoAfterScroll();
}

void TDataSet::Edit() {
  if (FState == dsEdit || FState == dsInsert) return;
  CheckActive();
  CheckCanModify();
  if (FWindow.Count() == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  DoBeforeEdit();
  UpdateCursorPos();
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  DoAfterEdit();
}

void TDataSet::Post() {
  if (FState != dsEdit && FState != dsInsert) return;
  UpdateRecord();
  DoBeforePost();
  CheckOperation([this] { InternalPost(); }, OnPostError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(0);
  DoAfterPost();
}

void TDataSet::Cancel() {
  if (FState != dsEdit && FState != dsInsert) return;
  DoBeforeCancel();
  const bool inserting = FState == dsInsert;
  if (!inserting) UpdateCursorPos();
  InternalCancel();
  FreeFieldBuffers();
  SetState(dsBrowse);
  if (inserting) {
    // The new record leaves the window; the data cursor never stood on it.
    FWindow.Remove(FWindow.Active());
    if (FWindow.Count() == 0) {
      FBOF = FEOF = true;
      CursorPosChanged();
      DataEvent(deDataSetChange, 0);
      DoAfterCancel();
      return;
    }
    SetCurrentRecord(FWindow.Active());
  }
  Resync(0);
  DoAfterCancel();
}

void TDataSet::Delete() {
  CheckActive();
  CheckCanModify();
  if (FState == dsInsert) {
    Cancel();
    return;
  }
  if (FWindow.Count() == 0) DatabaseError(messages::DataSetEmpty, this);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  UpdateCursorPos();
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync(0);
  DoAfterDelete();
  DoAfterScroll();
}

void TDataSet::FreeFieldBuffers() {
  // Every mark goes, also when closing one BLOB fails; the first failure is
  // raised.
  std::exception_ptr failure;
  for (TField* field : FFields) {
    // IsBlob is true exactly for TBlobField and its descendants; asking it is
    // much cheaper than a failing dynamic_cast on every non-BLOB field.
    if (!field->IsBlob()) continue;
    auto* blob = static_cast<TBlobField*>(field);
    if (!blob->Modified()) continue;
    blob->SetModified(false);
    try {
      CloseBlob(blob);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

void TDataSet::ClearFields() {
  if (FState != dsEdit && FState != dsInsert) DatabaseError(messages::NotEditing, this);
  for (TField* field : FFields)
    if (field->FieldKind() == fkData && !field->ReadOnly()) field->Clear();
}

void TDataSet::CheckRequiredFields() {
  for (TField* field : FFields) {
    if (field->Required() && !field->ReadOnly() && field->FieldKind() == fkData &&
        field->IsNull()) {
      field->FocusControl();
      DatabaseErrorFmt(messages::FieldRequired, {MessageText(field->DisplayName())}, this);
    }
  }
}

}  // namespace dataset
