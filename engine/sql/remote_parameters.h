#pragma once

// The parameter-set form in which a statement's parameter values and a
// server procedure's input and output parameters travel between a remote
// session and a server, in either direction. As message parameters:
//
//   1. the count (Word);
//   2. per parameter its 768-byte definition (every member but the
//      expression pointer);
//   3. per parameter its value: DataSize + 1 bytes (the has-value byte, then
//      the value); for a BLOB a 9-byte slot (the has-value byte, the BLOB's
//      length as Integer, 4 bytes of zero) followed by one parameter with the
//      BLOB's bytes.
//
// A set is read whole and checked before the caller sees any of it: at most
// 1024 parameters; every definition exactly 768 bytes, every value exactly
// DataSize + 1 bytes, every BLOB slot exactly 9 bytes and its bytes exactly
// the slot's length (else 15002); a data type the engine has, a DataSize
// that the type allows, a BLOB length that is not negative and slots within
// 65,535 bytes in all (else 11308). The reader lays the slots out back to
// back from offset 0 whatever offsets the peer sent, gives BLOB definitions
// a DataSize of 8, and keeps each BLOB's bytes in a buffer of its own.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/base/field_definition.h"
#include "engine/sql/statement_manager.h"

namespace morvat {

// The message a parameter set is written into or read from; see
// TMORVATParameterMessageOf for the remote session and the server codec.
class TMORVATParameterMessage {
 public:
  virtual ~TMORVATParameterMessage() = default;
  // Appends one parameter of Size bytes.
  virtual void Pack(const void* Buffer, std::uint32_t Size) = 0;
  // Copies the next parameter into Buffer and returns its length; one longer
  // than Size, or past the message, raises 15002.
  virtual std::uint32_t Unpack(void* Buffer, std::uint32_t Size) = 0;
  // The bytes of the message after the parameters read so far.
  virtual std::int64_t Remaining() const = 0;
};

// Any message with Pack (Buffer, Size), Unpack (Buffer, Size) and
// RemainingReplySize () as a TMORVATParameterMessage: a remote session's
// request and reply, or a server connection's codec.
template <class TMessage>
class TMORVATParameterMessageOf final : public TMORVATParameterMessage {
 public:
  explicit TMORVATParameterMessageOf(TMessage& Message) : FMessage(Message) {}
  void Pack(const void* Buffer, std::uint32_t Size) override { FMessage.Pack(Buffer, Size); }
  std::uint32_t Unpack(void* Buffer, std::uint32_t Size) override {
    return FMessage.Unpack(Buffer, Size);
  }
  std::int64_t Remaining() const override { return FMessage.RemainingReplySize(); }

 private:
  TMessage& FMessage;
};

// A parameter set as read from a message: the definitions (slots back to
// back from 0, BLOBs with DataSize 8), their record buffer (empty when there
// are no parameters), and BLOB k's bytes in BlobValues[k], which
// BlobHolders[k] points to (nil for a BLOB without bytes). The holders point
// into the set: it can be moved, not copied.
struct TMORVATParameterSet {
  std::vector<TMORVATFieldDefinition> Definitions;
  std::vector<std::uint8_t> RecordBuffer;
  std::vector<std::vector<std::uint8_t>> BlobValues;
  std::vector<TMORVATBlobHolder> BlobHolders;

  TMORVATParameterSet() = default;
  TMORVATParameterSet(TMORVATParameterSet&&) = default;
  TMORVATParameterSet& operator=(TMORVATParameterSet&&) = default;
  TMORVATParameterSet(const TMORVATParameterSet&) = delete;
  TMORVATParameterSet& operator=(const TMORVATParameterSet&) = delete;

  std::uint16_t Count() const { return static_cast<std::uint16_t>(Definitions.size()); }
};

// The 9 bytes of a BLOB's value in the form.
inline constexpr std::uint32_t BlobParameterSlotSize = 9;

// Writes the parameters: definitions, their record buffer (a has-value byte
// and DataSize bytes at each definition's offset; a BLOB slot holds the
// has-value byte and the 32-bit length) and BLOB k's bytes at BlobHolders[k].
// An empty record buffer is written as the count 0. The set is checked
// before anything is written (FindParameterDefinitionFault, at most 1024
// parameters): a fault raises 11308.
void PackParameterSet(TMORVATParameterMessage& Message,
                      std::span<const TMORVATFieldDefinition> Definitions,
                      std::span<const std::uint8_t> RecordBuffer,
                      std::span<const TMORVATBlobHolder> BlobHolders);
// Reads a set that PackParameterSet wrote (see the file comment for the
// checks and their errors).
TMORVATParameterSet UnpackParameterSet(TMORVATParameterMessage& Message);

template <class TMessage>
void PackParameterSet(TMessage& Message, std::span<const TMORVATFieldDefinition> Definitions,
                      std::span<const std::uint8_t> RecordBuffer,
                      std::span<const TMORVATBlobHolder> BlobHolders) {
  TMORVATParameterMessageOf<TMessage> message(Message);
  PackParameterSet(static_cast<TMORVATParameterMessage&>(message), Definitions, RecordBuffer,
                   BlobHolders);
}

template <class TMessage>
TMORVATParameterSet UnpackParameterSet(TMessage& Message) {
  TMORVATParameterMessageOf<TMessage> message(Message);
  return UnpackParameterSet(static_cast<TMORVATParameterMessage&>(message));
}

}  // namespace morvat
