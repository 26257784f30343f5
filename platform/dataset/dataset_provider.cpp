// The answers of a plain TDataSet to a data provider's questions: the
// operations a provider may ask of any dataset, unsupported or empty here.

#include "platform/dataset/dataset.h"
#include "platform/dataset/params.h"

namespace dataset {

namespace {
constexpr char NotSupported[] = "The dataset does not support this provider operation";
}

int TDataSet::ProviderExecuteStatement(const std::u16string&, TParams*, TDataSet**) {
  DatabaseError(NotSupported, this);
}

// Walks Fields() in order and joins the names of the fields flagged pfInKey. The semicolon goes in
// only once keys holds text, so Id and Name give "Id;Name", a single key field gives just its
// name, and no key field gives an empty string.
std::u16string TDataSet::ProviderGetKeyFields() {
  std::u16string keys;
  for (const TField* field : Fields()) {
    if ((field->ProviderFlags & pfInKey) == 0) continue;
    if (!keys.empty()) keys += u';';
    keys += field->FieldName();
  }
  return keys;
}

std::u16string TDataSet::ProviderGetQuoteChar() {
  return u"";
}

std::u16string TDataSet::ProviderGetTableName() {
  return u"";
}

void TDataSet::ProviderSetCommandText(const std::u16string&) {}

void TDataSet::ProviderEndTransaction(bool) {}

std::unique_ptr<TIndexDef> TDataSet::ProviderGetDefaultOrder() {
  return nullptr;
}

std::unique_ptr<TIndexDefs> TDataSet::ProviderGetIndexDefs(TIndexOptions) {
  return nullptr;
}

// Rethrows E to find out its type, so E must hold an exception. An EUpdateError comes back as a
// copy with its own codes, and Previous is ignored; that catch must stay first, because
// std::exception would match it too.
std::shared_ptr<EUpdateError> TDataSet::ProviderGetUpdateException(std::exception_ptr E,
                                                                   const EUpdateError* Previous) {
  try {
    std::rethrow_exception(E);
  } catch (const EUpdateError& update) {
    return std::make_shared<EUpdateError>(update);
  } catch (const std::exception& other) {
    // Anything else gets the code 1, with the code of Previous, or 0 without one, as the previous
    // error. E goes along so that the original exception can still be rethrown.
    return std::make_shared<EUpdateError>(other.what(), "", 1,
                                          Previous != nullptr ? Previous->ErrorCode() : 0, E);
  } catch (...) {
    return std::make_shared<EUpdateError>("Unknown error", "", 1,
                                          Previous != nullptr ? Previous->ErrorCode() : 0, E);
  }
}

bool TDataSet::ProviderInTransaction() {
  return false;
}

bool TDataSet::ProviderIsSQLBased() {
  return false;
}

bool TDataSet::ProviderIsSQLSupported() {
  return false;
}

void TDataSet::ProviderReset() {
  // Only an open dataset is moved to its first record; on a closed one the reset does nothing.
  if (Active()) First();
}

void TDataSet::ProviderSetParams(const TParams&) {}

void TDataSet::ProviderStartTransaction() {}

bool TDataSet::ProviderUpdateRecord(TUpdateKind, TDataSet*) {
  return false;
}

TParams* TDataSet::ProviderGetParams() {
  return nullptr;
}

void TDataSet::ProviderExecute() {
  DatabaseError(NotSupported, this);
}

}  // namespace dataset
