#pragma once

#include <exception>
#include <string>

namespace rtl {

// Root of every exception the system raises. The message is 8-bit text.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : FMessage(std::move(message)) {}
  ~Exception() override;

  const std::string& Message() const noexcept { return FMessage; }
  void SetMessage(std::string message) { FMessage = std::move(message); }
  const char* what() const noexcept override { return FMessage.c_str(); }

 private:
  std::string FMessage;
};

// A value could not be converted (invalid date, time, number or boolean text).
class EConvertError : public Exception {
 public:
  using Exception::Exception;
  ~EConvertError() override;
};

// Root of the database errors; the engine's own exception derives from it.
class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
  ~EDatabaseError() override;
};

// The silent abort: ends an operation without an error shown to the user.
class EAbort : public Exception {
 public:
  using Exception::Exception;
  ~EAbort() override;
};

}  // namespace rtl
