// The engine manager's replaceable behaviour: encryption, compression and the
// words of full-text indexes.
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

#include "engine/base/blowfish.h"
#include "engine/base/locale_compare.h"
#include "engine/storage/engine_manager.h"

namespace morvat {

namespace {

constexpr std::size_t InflateFirstSize = 65536;

// Ends a zlib stream however the work on it ends.
class TDeflateStream {
 public:
  z_stream Stream{};
  bool Open(int Level) { return FOpen = deflateInit(&Stream, Level) == Z_OK; }
  ~TDeflateStream() {
    if (FOpen) deflateEnd(&Stream);
  }

 private:
  bool FOpen = false;
};

class TInflateStream {
 public:
  z_stream Stream{};
  bool Open() { return FOpen = inflateInit(&Stream) == Z_OK; }
  ~TInflateStream() {
    if (FOpen) inflateEnd(&Stream);
  }

 private:
  bool FOpen = false;
};

// A zlib stream (with its header) of the input at the level. The output
// starts at the input's size plus a tenth plus 12, rounded up to a multiple of
// 256 bytes, which holds any stream zlib makes; it grows by 256 bytes while
// more output is pending.
bool ZlibDeflate(const std::uint8_t* In, std::size_t InBytes, int Level,
                 std::vector<std::uint8_t>& Out) {
  TDeflateStream deflater;
  if (!deflater.Open(Level)) return false;
  z_stream& zs = deflater.Stream;
  Out.resize((InBytes + InBytes / 10 + 12 + 255) & ~static_cast<std::size_t>(255));
  zs.next_in = const_cast<Bytef*>(In);
  zs.avail_in = static_cast<uInt>(InBytes);
  for (;;) {
    zs.next_out = Out.data() + zs.total_out;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(Out.size() - zs.total_out, UINT_MAX));
    const int result = deflate(&zs, Z_FINISH);
    if (result == Z_STREAM_END) break;
    if (result != Z_OK && result != Z_BUF_ERROR) return false;
    Out.resize(Out.size() + 256);
  }
  Out.resize(zs.total_out);
  return true;
}

// Inflates one zlib stream into at most MaxOut bytes. The output grows from
// 65536 bytes by doubling up to the limit. A stream that would give more than
// MaxOut bytes, is damaged, or ends before its end, fails.
bool ZlibInflate(const std::uint8_t* In, std::size_t InBytes, std::size_t MaxOut,
                 std::vector<std::uint8_t>& Out) {
  TInflateStream inflater;
  if (!inflater.Open()) return false;
  z_stream& zs = inflater.Stream;
  zs.next_in = const_cast<Bytef*>(In);
  zs.avail_in = static_cast<uInt>(InBytes);
  Out.resize(std::min(InflateFirstSize, MaxOut));
  std::uint8_t probe = 0;  // output room for the check at the limit
  for (;;) {
    const std::size_t room = Out.size() - zs.total_out;
    zs.next_out = room > 0 ? Out.data() + zs.total_out : &probe;
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(room, UINT_MAX));
    const int result = inflate(&zs, Z_NO_FLUSH);
    if (result == Z_STREAM_END) break;
    if (result != Z_OK && result != Z_BUF_ERROR) return false;
    // With all input given, output room left over means the input ran out.
    if (zs.avail_out > 0) return false;
    if (Out.size() >= MaxOut) {
      // At the limit: the stream may still end without another byte.
      zs.next_out = &probe;
      zs.avail_out = 1;
      if (inflate(&zs, Z_NO_FLUSH) != Z_STREAM_END || zs.avail_out != 1) return false;
      break;
    }
    Out.resize(std::min(MaxOut, std::max(Out.size() * 2, Out.size() + InflateFirstSize)));
  }
  Out.resize(zs.total_out);
  return true;
}

// The whole 8-byte blocks of a buffer through the event, or else through
// Blowfish; the chain is reset afterwards, also when a block fails. The
// event is looked at once, not per block.
void CipherBlocks(TMORVATEngineManager& Manager, void* Data, void* Buffer, std::int32_t BufferSize,
                  const TMORVATCryptoBlockEvent& Event, void (*Blowfish)(TBlowfishState&, void*)) {
  auto* bytes = static_cast<std::uint8_t*>(Buffer);
  const std::size_t end = BufferSize > 0 ? static_cast<std::size_t>(BufferSize) / 8 * 8 : 0;
  try {
    if (Event) {
      for (std::size_t at = 0; at < end; at += 8)
        Event(Data, bytes + at);
    } else {
      auto& state = *static_cast<TBlowfishState*>(Data);
      for (std::size_t at = 0; at < end; at += 8)
        Blowfish(state, bytes + at);
    }
  } catch (...) {
    Manager.CryptoReset(Data);
    throw;
  }
  Manager.CryptoReset(Data);
}

// Runs one compression or decompression; any failure, a false answer or an
// exception, empties the output and raises the code.
template <class TWork>
void CompressionStep(TMORVATEngineManager& Manager, TMORVATErrorCode ErrorCode,
                     std::vector<std::uint8_t>& Out, TWork Work) {
  bool done = false;
  try {
    done = Work();
  } catch (...) {
    done = false;
  }
  if (!done) {
    Out.clear();
    Manager.RaiseError(ErrorCode);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Encryption

void TMORVATEngineManager::CryptoInit(const void* Key, std::int32_t KeyLen,
                                      TMORVATMemoryPtr& OutData, std::int32_t& OutDataBytes) {
  if (const auto hook = HookCopy(OnCryptoInit)) {
    hook(Key, KeyLen, OutData, OutDataBytes);
    return;
  }
  TMORVATMemoryPtr context(std::calloc(1, sizeof(TBlowfishState)));
  if (context == nullptr) throw std::bad_alloc();
  BlowfishInit(*static_cast<TBlowfishState*>(context.get()), Key,
               KeyLen > 0 ? static_cast<std::size_t>(KeyLen) : 0, nullptr);
  OutData = std::move(context);
  OutDataBytes = static_cast<std::int32_t>(sizeof(TBlowfishState));
}

void TMORVATEngineManager::EncryptBlock(void* Data, void* BlockBuffer) {
  if (const auto hook = HookCopy(OnEncryptBlock))
    hook(Data, BlockBuffer);
  else
    BlowfishEncryptCBC(*static_cast<TBlowfishState*>(Data), BlockBuffer);
}

void TMORVATEngineManager::DecryptBlock(void* Data, void* BlockBuffer) {
  if (const auto hook = HookCopy(OnDecryptBlock))
    hook(Data, BlockBuffer);
  else
    BlowfishDecryptCBC(*static_cast<TBlowfishState*>(Data), BlockBuffer);
}

void TMORVATEngineManager::CryptoReset(void* Data) {
  if (const auto hook = HookCopy(OnCryptoReset))
    hook(Data);
  else
    BlowfishResetIV(*static_cast<TBlowfishState*>(Data));
}

void TMORVATEngineManager::Encrypt(void* Data, void* Buffer, std::int32_t BufferSize) {
  CipherBlocks(*this, Data, Buffer, BufferSize, HookCopy(OnEncryptBlock), BlowfishEncryptCBC);
}

void TMORVATEngineManager::Decrypt(void* Data, void* Buffer, std::int32_t BufferSize) {
  CipherBlocks(*this, Data, Buffer, BufferSize, HookCopy(OnDecryptBlock), BlowfishDecryptCBC);
}

// ---------------------------------------------------------------------------
// Compression

void TMORVATEngineManager::Compress(const void* InBuffer, std::int32_t InBytes, std::uint8_t Level,
                                    std::vector<std::uint8_t>& OutBuffer) {
  const auto hook = HookCopy(OnCompress);
  CompressionStep(*this, ErrCompressing, OutBuffer, [&] {
    if (hook) {
      OutBuffer.clear();
      hook(InBuffer, InBytes, Level, OutBuffer);
      return true;
    }
    return InBytes >= 0 && ZlibDeflate(static_cast<const std::uint8_t*>(InBuffer),
                                       static_cast<std::size_t>(InBytes), Level, OutBuffer);
  });
}

void TMORVATEngineManager::Decompress(const void* InBuffer, std::int32_t InBytes,
                                      std::size_t MaxOutBytes,
                                      std::vector<std::uint8_t>& OutBuffer) {
  const auto hook = HookCopy(OnDecompress);
  CompressionStep(*this, ErrUncompressing, OutBuffer, [&] {
    if (hook) {
      OutBuffer.clear();
      hook(InBuffer, InBytes, OutBuffer);
      return OutBuffer.size() <= MaxOutBytes;
    }
    return InBytes >= 0 && ZlibInflate(static_cast<const std::uint8_t*>(InBuffer),
                                       static_cast<std::size_t>(InBytes), MaxOutBytes, OutBuffer);
  });
}

// ---------------------------------------------------------------------------
// Full-text words

void TMORVATEngineManager::BuildWordList(std::string_view TableName, std::string_view FieldName,
                                         const char* WordBuffer, std::int32_t WordBufferSize,
                                         TMORVATLocaleStringList& WordList,
                                         const TMORVATCharSet& SpaceChars,
                                         const TMORVATCharSet& IncludeChars, bool Occurrences,
                                         bool PartialWords) {
  WordList.Clear();
  std::string word;
  word.reserve(MaxTextIndexWordLength);
  std::int32_t wordStart = 0;
  // The filter is taken once for the whole text.
  const auto tokenFilter = HookCopy(OnTextIndexTokenFilter);

  auto finishWord = [&] {
    if (word.empty()) return;
    if (FilterToken(tokenFilter, TableName, FieldName, word)) {
      // A word the list already holds keeps its entry and its first position.
      const int countBefore = WordList.Count();
      const int index = WordList.AddObject(word, Occurrences ? 1 : wordStart);
      if (Occurrences && WordList.Count() == countBefore) {
        const std::intptr_t count = WordList.Objects(index);
        if (count < 65535) WordList.SetObject(index, count + 1);
      }
    }
    word.clear();
  };

  for (std::int32_t i = 0; i < WordBufferSize; ++i) {
    const char c = WordBuffer[i];
    const bool partialMark = PartialWords && c == '*';
    if (SpaceChars.Contains(c) && !partialMark) {
      finishWord();
    } else if ((IncludeChars.Contains(c) || partialMark) &&
               word.size() < static_cast<std::size_t>(MaxTextIndexWordLength)) {
      if (word.empty()) wordStart = i;
      word += c;
    }
  }
  finishWord();
}

void TMORVATEngineManager::GetDefaultTextIndexParams(TMORVATLocaleStringList& StopWordsList,
                                                     TMORVATCharSet& TextSpaceChars,
                                                     TMORVATCharSet& TextIncludeChars) {
  for (std::string_view word : DefaultTextIndexStopWords)
    StopWordsList.Add(std::string(word));
  TextSpaceChars = GetDefaultTextIndexSpaceChars();
  TextIncludeChars = GetDefaultTextIndexIncludeChars();
}

TMORVATCharSet TMORVATEngineManager::GetDefaultTextIndexSpaceChars() {
  // Made once: every table made takes it.
  static const TMORVATCharSet set = [] {
    TMORVATCharSet made;
    for (int c = 1; c <= 255; ++c)
      if (c <= 32 || IsDefaultSpaceChar(static_cast<char>(c))) made.Include(static_cast<char>(c));
    return made;
  }();
  return set;
}

TMORVATCharSet TMORVATEngineManager::GetDefaultTextIndexIncludeChars() {
  static const TMORVATCharSet set = [] {
    TMORVATCharSet made;
    for (int c = 33; c <= 255; ++c)
      if (IsIdentChar(static_cast<char>(c))) made.Include(static_cast<char>(c));
    return made;
  }();
  return set;
}

std::string_view TMORVATEngineManager::TextIndexFilter(std::string_view TableName,
                                                       std::string_view FieldName,
                                                       std::string_view Text,
                                                       std::string& Replacement) {
  const auto hook = HookCopy(OnTextIndexFilter);
  if (!hook) return Text;
  try {
    std::string text(Text);
    hook(std::string(TableName), std::string(FieldName), text);
    Replacement = std::move(text);
    return Replacement;
  } catch (...) {
    // A failing filter leaves the text to be indexed as it is.
    return Text;
  }
}

bool TMORVATEngineManager::TextIndexTokenFilter(std::string_view TableName,
                                                std::string_view FieldName,
                                                std::string_view TextIndexToken) {
  return FilterToken(HookCopy(OnTextIndexTokenFilter), TableName, FieldName, TextIndexToken);
}

bool TMORVATEngineManager::FilterToken(const TMORVATTextIndexTokenFilterEvent& Hook,
                                       std::string_view TableName, std::string_view FieldName,
                                       std::string_view TextIndexToken) {
  if (!Hook) return true;
  bool include = true;
  try {
    Hook(std::string(TableName), std::string(FieldName), std::string(TextIndexToken), include);
  } catch (...) {
    // A failing filter includes the word.
    return true;
  }
  return include;
}

}  // namespace morvat
