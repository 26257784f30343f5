#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/rtl/exceptions.h"

namespace dataset {

class TObject;
class TComponent;

// The texts of the framework's own errors. A "%s" stands for a name or a
// value; FormatMessage fills them in order.
namespace messages {
inline constexpr char NotEditing[] = "Dataset is not in edit or insert mode";
inline constexpr char DataSetClosed[] = "Cannot perform this operation on a closed dataset";
inline constexpr char DataSetOpen[] = "Cannot perform this operation on an open dataset";
inline constexpr char DataSetEmpty[] = "Cannot perform this operation on an empty dataset";
inline constexpr char DataSetReadOnly[] = "Cannot modify a read-only dataset";
inline constexpr char FieldNotFound[] = "Field '%s' not found";
inline constexpr char FieldReadOnly[] = "Field '%s' cannot be modified";
inline constexpr char FieldRequired[] = "Field '%s' must have a value";
inline constexpr char FieldNotInIndex[] = "Field '%s' is not in the current index";
inline constexpr char FieldUnknownType[] = "Field '%s' is of an unknown type";
inline constexpr char FieldTypeMismatch[] =
    "Type mismatch for field '%s': the definition is %s, the field %s";
inline constexpr char FieldRange[] =
    "%s is not a valid value for field '%s'; the range is %s to %s";
inline constexpr char FieldAccess[] = "Field '%s' has no value of type %s";
inline constexpr char FieldIndexRange[] = "Field index out of range";
inline constexpr char FieldNameMissing[] = "Field name missing";
inline constexpr char DuplicateFieldName[] = "Duplicate field name '%s'";
inline constexpr char InvalidFieldSize[] = "Invalid field size";
inline constexpr char InvalidFieldKind[] = "Field '%s' is of the wrong kind for this operation";
inline constexpr char NotAnInteger[] = "'%s' is not a valid integer value for field '%s'";
inline constexpr char NotAFloat[] = "'%s' is not a valid number for field '%s'";
inline constexpr char NotABoolean[] = "'%s' is not a valid value for the Boolean field '%s'";
inline constexpr char NotADate[] = "'%s' is not a valid date for field '%s'";
inline constexpr char NotATime[] = "'%s' is not a valid time for field '%s'";
inline constexpr char NotADateTime[] = "'%s' is not a valid date and time for field '%s'";
inline constexpr char IndexNotFound[] = "Index '%s' not found";
inline constexpr char NoIndexForFields[] = "No index for fields '%s'";
inline constexpr char DuplicateIndexName[] = "Duplicate index name '%s'";
inline constexpr char ParameterNotFound[] = "Parameter '%s' not found";
inline constexpr char CircularDataLink[] = "Circular data links are not allowed";
inline constexpr char RecordNotFound[] = "Record not found";
inline constexpr char BookmarkForeign[] =
    "The bookmark does not belong to this dataset as it stands";
inline constexpr char KeyValuesShort[] = "%s key values given for %s fields";
inline constexpr char BlobBufferGone[] =
    "The record of this BLOB stream is no longer in its buffer";
inline constexpr char DataSourceFixed[] =
    "A data link's data source cannot change while it is fixed";
}  // namespace messages

// Fills the "%s" of Format in order with Args ("%%" is a percent sign).
std::string FormatMessage(std::string_view Format, std::initializer_list<std::string_view> Args);
// UTF-16 text (names, values) for a message: Windows-1252, "?" for what the
// code page lacks.
std::string MessageText(std::u16string_view Text);

// Raises rtl::EDatabaseError with Message; when Component has a name, the
// message begins with that name and ": ".
[[noreturn]] void DatabaseError(std::string_view Message, const TComponent* Component = nullptr);
[[noreturn]] void DatabaseErrorFmt(std::string_view Format,
                                   std::initializer_list<std::string_view> Args,
                                   const TComponent* Component = nullptr);

// An operation that the class it was called on does not implement.
class EAbstractError : public rtl::Exception {
 public:
  EAbstractError() : Exception("Abstract operation called") {}
  ~EAbstractError() override;
};
[[noreturn]] void AbstractError();

// An object is not of the class an operation needs.
class EInvalidCast : public rtl::Exception {
 public:
  EInvalidCast() : Exception("Invalid class typecast") {}
  ~EInvalidCast() override;
};
[[noreturn]] void InvalidCast();

// One object cannot take the value of another: rtl::EConvertError
// "Cannot assign a <source class> to a <destination class>" (a null source
// is "nil").
[[noreturn]] void AssignError(const TObject* Source, const TObject* Destination);

// Component names and ownership.
class EComponentError : public rtl::Exception {
 public:
  using Exception::Exception;
  ~EComponentError() override;
};

// A variant could not be converted or indexed.
class EVariantError : public rtl::Exception {
 public:
  using Exception::Exception;
  ~EVariantError() override;
};
class EVariantTypeCastError : public EVariantError {
 public:
  using EVariantError::EVariantError;
  ~EVariantTypeCastError() override;
};
class EVariantOverflowError : public EVariantError {
 public:
  using EVariantError::EVariantError;
  ~EVariantOverflowError() override;
};
class EVariantBadIndexError : public EVariantError {
 public:
  using EVariantError::EVariantError;
  ~EVariantBadIndexError() override;
};

// A record could not be applied: the error code of the failure, the code of
// the update error before it (0 for none) and the exception it wraps.
class EUpdateError : public rtl::EDatabaseError {
 public:
  EUpdateError(std::string Message, std::string Context, int ErrorCode, int PreviousError,
               std::exception_ptr OriginalException);
  ~EUpdateError() override;

  const std::string& Context() const { return FContext; }
  int ErrorCode() const { return FErrorCode; }
  int PreviousError() const { return FPreviousError; }
  const std::exception_ptr& OriginalException() const { return FOriginalException; }

 private:
  std::string FContext;
  int FErrorCode;
  int FPreviousError;
  std::exception_ptr FOriginalException;
};

// The application's exception handler: what happens to an exception that a
// framework step catches instead of passing on (a filter handler's failure,
// a failure while a stream is freed). It is called inside the catch, with the
// exception and the object whose step caught it. The default writes the
// message to the standard error stream and keeps rtl::EAbort silent; the
// user interface replaces it with its error dialog.
using TExceptionHandler = std::function<void(TObject* Sender, std::exception_ptr Exception)>;
// An empty handler puts the default back; returns the handler replaced.
TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler Handler);
// Hands the exception being handled to the application's handler; never
// throws.
void ApplicationHandleException(TObject* Sender) noexcept;

}  // namespace dataset
