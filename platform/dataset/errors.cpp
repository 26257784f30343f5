/*
 * Builds the framework's error messages, throws them as typed exceptions, and passes exceptions
 * that a step has caught to one replaceable handler. The formatted errors go through FormatMessage
 * and then DatabaseError, which adds the component's name. The handler is shared by the whole
 * process and guarded by a mutex. ApplicationHandleException has to be called inside a catch
 * block, since it picks up the exception being handled there.
 */
#include "platform/dataset/errors.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/dataset/component.h"
#include "platform/rtl/unicode_text.h"

namespace dataset {

EAbstractError::~EAbstractError() = default;
EInvalidCast::~EInvalidCast() = default;
EComponentError::~EComponentError() = default;
EVariantError::~EVariantError() = default;
EVariantTypeCastError::~EVariantTypeCastError() = default;
EVariantOverflowError::~EVariantOverflowError() = default;
EVariantBadIndexError::~EVariantBadIndexError() = default;
EUpdateError::~EUpdateError() = default;

EUpdateError::EUpdateError(std::string Message, std::string Context, int ErrorCode,
                           int PreviousError, std::exception_ptr OriginalException)
    : EDatabaseError(std::move(Message)),
      FContext(std::move(Context)),
      FErrorCode(ErrorCode),
      FPreviousError(PreviousError),
      FOriginalException(std::move(OriginalException)) {}

// Copies Format and replaces as it goes: "Field '%s' not found" with Id gives "Field 'Id' not
// found". A "%s" without an argument left disappears, surplus arguments are ignored, and any other
// percent sign, even a last one, is copied as it is. Inserted text is not scanned again, so a "%s"
// inside a name stays literal.
std::string FormatMessage(std::string_view Format, std::initializer_list<std::string_view> Args) {
  std::string out;
  auto arg = Args.begin();
  for (std::size_t i = 0; i < Format.size(); ++i) {
    if (Format[i] == '%' && i + 1 < Format.size()) {
      if (Format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (Format[i + 1] == 's') {
        if (arg != Args.end()) out.append(*arg++);
        ++i;
        continue;
      }
    }
    out += Format[i];
  }
  return out;
}

std::string MessageText(std::u16string_view Text) {
  return rtl::WideToAnsi(Text);
}

void DatabaseError(std::string_view Message, const TComponent* Component) {
  if (Component != nullptr && !Component->Name().empty()) {
    throw rtl::EDatabaseError(MessageText(Component->Name()) + ": " + std::string(Message));
  }
  throw rtl::EDatabaseError(std::string(Message));
}

void DatabaseErrorFmt(std::string_view Format, std::initializer_list<std::string_view> Args,
                      const TComponent* Component) {
  // The name is added after formatting, so a percent sign in it is not taken for a placeholder.
  DatabaseError(FormatMessage(Format, Args), Component);
}

void AbstractError() {
  throw EAbstractError();
}

void InvalidCast() {
  throw EInvalidCast();
}

void AssignError(const TObject* Source, const TObject* Destination) {
  const std::string source = Source != nullptr ? Source->ClassName() : "nil";
  const std::string destination = Destination != nullptr ? Destination->ClassName() : "nil";
  throw rtl::EConvertError("Cannot assign a " + source + " to a " + destination);
}

namespace {

void DefaultExceptionHandler(TObject*, std::exception_ptr Exception) {
  try {
    // EAbort has to be caught before std::exception, or it would be printed like any other
    // failure.
    std::rethrow_exception(Exception);
  } catch (const rtl::EAbort&) {
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Unknown exception\n");
  }
}

std::mutex HandlerMutex;
// Callers hold HandlerMutex while they use the returned reference. The static is built on first
// use, so a handler can be set even during static initialisation.
TExceptionHandler& Handler() {
  static TExceptionHandler handler = DefaultExceptionHandler;
  return handler;
}

}  // namespace

TExceptionHandler SetApplicationExceptionHandler(TExceptionHandler NewHandler) {
  std::lock_guard<std::mutex> lock(HandlerMutex);
  TExceptionHandler previous = std::move(Handler());
  Handler() = NewHandler ? std::move(NewHandler) : TExceptionHandler(DefaultExceptionHandler);
  return previous;
}

void ApplicationHandleException(TObject* Sender) noexcept {
  const std::exception_ptr exception = std::current_exception();
  if (!exception) return;
  TExceptionHandler handler;
  {
    // The handler is copied under the lock but called without it, so it may itself install another
    // handler without deadlocking on the mutex.
    std::lock_guard<std::mutex> lock(HandlerMutex);
    handler = Handler();
  }
  // The function is noexcept, so an exception leaving the handler would end the program.
  try {
    handler(Sender, exception);
  } catch (...) {
    // A handler that fails itself has nothing left to report to.
  }
}

}  // namespace dataset
