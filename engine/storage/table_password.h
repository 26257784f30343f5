#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/base_object.h"
#include "engine/base/md5.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

class TMORVATSessionManager;

// One table password as a session keeps it: the text, its MD5 digest and the
// cipher context prepared from that digest through the engine manager's
// replaceable encryption. It proves that it opens a table by comparing with
// the digest stored in the table's data header, and it is the key with which
// the table's records, field definitions, index pages and BLOB blocks are
// enciphered.
//
// The stored proof of a password is its 16-byte digest enciphered under its
// own context (two 8-byte blocks, one chain from the initial vector).
//
// A cipher context must not be used by two threads at once; a copy shares the
// context of the password it was copied from.
class TMORVATPassword : public TMORVATBaseObject {
 public:
  explicit TMORVATPassword(TMORVATSessionManager* Owner = nullptr);
  // Frees the cipher context when this object owns it.
  ~TMORVATPassword() override;

  // Stores the text, its digest and a new cipher context keyed with the 16
  // digest bytes. A context owned before is freed.
  void Initialize(std::string_view Password);
  // True when Value is the stored proof of this password; false before a
  // context exists. Value itself is never changed: a copy of it is deciphered.
  bool CompareDigest(const TMD5Digest& Value) const;
  // True when Value is exactly this password's text (case counts).
  bool ComparePassword(std::string_view Value) const;
  // The stored proof of this password, for a new or re-keyed table. Needs a
  // context (Initialize or Copy first): without one it raises
  // std::logic_error, for no proof can be made.
  TMD5Digest EncryptDigest() const;
  // Takes the other password's text, digest and context. The copy does not
  // own the context and must not outlive the password it was copied from.
  void Copy(const TMORVATPassword& Value);

  TMORVATSessionManager* SessionManager() const { return FSessionManager; }
  const std::string& Password() const { return FPassword; }
  const TMD5Digest& Digest() const { return FDigest; }
  // True after Initialize or Copy.
  bool HasContext() const { return FHasContext; }
  // The cipher context (null before Initialize or Copy, and also when the
  // host's initialisation event keeps its state itself).
  void* Data() const { return FData; }
  // Its size in bytes; 0 when this object does not own the context.
  std::int32_t DataSize() const { return FDataSize; }

 private:
  void FreeData();

  TMORVATSessionManager* FSessionManager;
  std::string FPassword;
  TMD5Digest FDigest;
  TMORVATMemoryPtr FOwnedData;  // set only when this object owns the context
  void* FData = nullptr;
  std::int32_t FDataSize = 0;
  bool FHasContext = false;
};

}  // namespace morvat
