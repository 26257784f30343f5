/*
 * Carries the parts of a remote request that are the same for every operation. Two predicates
 * decide from the request code whether it may be sent again after a lost connection. The typed
 * pack and unpack methods turn values into little-endian items and pass them through the session's
 * virtual Pack and Unpack. TMORVATRemoteRequest brackets the whole exchange, so that the session's
 * request is ended however the operation leaves.
 */
#include "engine/storage/remote_request.h"

#include <cstring>

#include "engine/base/byte_order.h"
#include "engine/base/error_codes.h"
#include "engine/storage/engine_manager.h"
#include "platform/rtl/exceptions.h"

namespace morvat {

bool RequestChangesNothing(TMORVATRequestCode Code) {
  switch (Code) {
    case REQUEST_SESSIONPARAMS:
    case REQUEST_GETTABLENAMES:
    case REQUEST_SETINDEXNAME:
    case REQUEST_SETTOBEGIN:
    case REQUEST_SETTOEND:
    case REQUEST_SETTORECNO:
    case REQUEST_SETTOCURSOR:
    case REQUEST_GETCURRECORD:
    case REQUEST_GETNEXTRECORD:
    case REQUEST_GETPRIORRECORD:
    case REQUEST_REFRESH:
    case REQUEST_SETTOBOOKMARK:
    case REQUEST_GETDATAHEADER:
    case REQUEST_TABLEEXISTS:
    case REQUEST_TABLESIZE:
    case REQUEST_GETBLOBSIZE:
    case REQUEST_TEXTINDEXPARAMS:
    case REQUEST_GETDBNAMES:
    case REQUEST_GETPROCNAMES:
    case REQUEST_GETDBUSER:
    case REQUEST_READFIRSTRECORDBLOCK:
    case REQUEST_READLASTRECORDBLOCK:
    case REQUEST_READABSOLUTERECORDBLOCK:
    case REQUEST_READBOOKMARKRECORDBLOCK:
      return true;
    // These four codes lie inside the range tested under default, so they must be named here to be
    // kept out of it.
    case REQUEST_STARTSERVER:
    case REQUEST_STOPSERVER:
    case REQUEST_DISCONNECTSESSION:
    case REQUEST_REMOVESESSION:
      return false;
    default:
      // Takes in every number from 1090 to 1250 not handled above, so a new request in that range
      // that changes something needs its own case returning false.
      return Code >= REQUEST_GETSERVERNAME && Code <= REQUEST_GETUTCDATETIME;
  }
}

bool RequestGoesAgain(TMORVATRequestCode Code) {
  return Code == REQUEST_CLOSECURSOR || Code == REQUEST_FREECURSOR || RequestChangesNothing(Code);
}

// ---------------------------------------------------------------------------
// The items of fixed width

namespace {

// The item's width is that of T, so the argument's type decides what goes out: the word 0x1234 is
// packed as the two bytes 34 12.
template <class T>
void PackValue(TMORVATRemoteSession& Session, T Value) {
  std::uint8_t bytes[sizeof(T)];
  StoreLE(bytes, Value);
  Session.Pack(bytes, sizeof bytes);
}

template <class T>
T UnpackValue(TMORVATRemoteSession& Session) {
  std::uint8_t bytes[sizeof(T)];
  // Unpack returns the item's length, and a shorter item would leave part of bytes unset; the
  // error is raised before they are read.
  if (Session.Unpack(bytes, sizeof bytes) != sizeof bytes)
    GetEngineManager().RaiseError(ErrUncompressing, {.RemoteName = Session.GetRemoteLocation()});
  return LoadLE<T>(bytes);
}

}  // namespace

void TMORVATRemoteSession::PackBoolean(bool Value) {
  // The type is given explicitly because the conditional yields an int, which would be packed as
  // four bytes instead of one.
  PackValue<std::uint8_t>(*this, Value ? 1 : 0);
}

void TMORVATRemoteSession::PackByte(std::uint8_t Value) {
  PackValue(*this, Value);
}

void TMORVATRemoteSession::PackWord(std::uint16_t Value) {
  PackValue(*this, Value);
}

void TMORVATRemoteSession::PackInteger(std::int32_t Value) {
  PackValue(*this, Value);
}

void TMORVATRemoteSession::PackInt64(std::int64_t Value) {
  PackValue(*this, Value);
}

void TMORVATRemoteSession::PackDouble(double Value) {
  PackValue(*this, Value);
}

bool TMORVATRemoteSession::UnpackBoolean() {
  // Any byte other than 0 counts as true, not just the 1 that PackBoolean writes.
  return UnpackValue<std::uint8_t>(*this) != 0;
}

std::uint8_t TMORVATRemoteSession::UnpackByte() {
  return UnpackValue<std::uint8_t>(*this);
}

std::uint16_t TMORVATRemoteSession::UnpackWord() {
  return UnpackValue<std::uint16_t>(*this);
}

std::int32_t TMORVATRemoteSession::UnpackInteger() {
  return UnpackValue<std::int32_t>(*this);
}

std::int64_t TMORVATRemoteSession::UnpackInt64() {
  return UnpackValue<std::int64_t>(*this);
}

double TMORVATRemoteSession::UnpackDouble() {
  return UnpackValue<double>(*this);
}

std::string TMORVATRemoteSession::UnpackString() {
  std::string value;
  UnpackString(value);
  return value;
}

// ---------------------------------------------------------------------------
// TMORVATRemoteRequest

TMORVATRemoteRequest::TMORVATRemoteRequest(TMORVATRemoteSession& Session, TMORVATRequestCode Code)
    : FSession(Session) {
  // Stands before the try block, so that EndRemoteRequest is called only for a request that was
  // really started.
  FSession.StartRemoteRequest();
  try {
    try {
      // The inner try turns the silent abort into an engine error; that error then passes through
      // the outer handler like any other.
      FSession.CheckForConnection(/*Interactive=*/true);
    } catch (const rtl::EAbort&) {
      // The host declined to reconnect: the request cannot go.
      GetEngineManager().RaiseError(ErrConnectionLost,
                                    {.RemoteName = FSession.GetRemoteLocation()});
    }
    FSession.SetRequestCode(Code);
    FSession.BeginPack();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the request has to be
    // ended here.
    FSession.EndRemoteRequest();
    throw;
  }
}

TMORVATRemoteRequest::~TMORVATRemoteRequest() {
  FSession.EndRemoteRequest();
}

// Call it once the parameters are packed; results may be unpacked only after it returns. If a step
// raises, the destructor still ends the request.
void TMORVATRemoteRequest::Exchange(const TMORVATCallbackHandler& OnCallback) {
  FSession.EndPack();
  FSession.SendReceive(OnCallback);
  FSession.CheckForException();
}

}  // namespace morvat
