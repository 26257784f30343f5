/*
 * Checks how the engine manager behaves with its hooks empty, set and failing, mostly by comparing
 * results with values worked out by hand or by a second route through Blowfish or zlib. Most cases
 * run on the manager that the fixture hands out through Engine(); the function-definition cases
 * build their own, because they drive Initialize and Reset themselves. A case assigns a lambda to
 * a hook slot, calls the matching manager method and looks at the output, the raised code and
 * whatever the lambda recorded by reference. How a failing hook is handled differs by area: cipher
 * and dispatch errors reach the caller, compression errors become an engine code, and filter
 * errors are swallowed.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/blowfish.h"
#include "engine/base/locale_compare.h"
#include "engine/base/md5.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/session_manager.h"
#include "engine/storage/test_engine.h"
#include "testing/string_lists.h"

namespace morvat::engine_hooks_test {
namespace {

using EngineHooksTest = mtest::EngineTest;

// Gives the engine error code that the call raised, or 0 when it returned normally. Exceptions of
// other types are not caught, so they fail the test instead of passing for a code.
template <class TCall>
TMORVATErrorCode RaisedCode(TCall Call) {
  try {
    Call();
  } catch (const EMORVATEngineError& E) {
    return E.ErrorCode();
  }
  return 0;
}

// The same seed gives the same bytes on every run and platform, since the standard fixes the
// output of std::mt19937. That keeps failures repeatable.
std::vector<std::uint8_t> Bytes(std::size_t Count, unsigned Seed) {
  std::vector<std::uint8_t> bytes(Count);
  std::mt19937 random(Seed);
  for (std::size_t i = 0; i < Count; ++i)
    bytes[i] = static_cast<std::uint8_t>(random());
  return bytes;
}

// Text-like data: compresses well but not to nothing.
std::vector<std::uint8_t> TextLike(std::size_t Count) {
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta ", "kroner ", "\n"};
  std::vector<std::uint8_t> bytes;
  std::mt19937 random(7);
  while (bytes.size() < Count) {
    const char* word = words[random() % std::size(words)];
    bytes.insert(bytes.end(), word, word + std::strlen(word));
  }
  // The loop adds whole words and can overshoot by up to 6 bytes, because the longest, "kroner ",
  // has 7. The cut makes the size exact, which the limit checks below depend on.
  bytes.resize(Count);
  return bytes;
}

// ---------------------------------------------------------------------------
// Encryption

TEST_F(EngineHooksTest, EncryptCoversWholeBlocksAndRestartsTheChainEveryCall) {
  const TMD5Digest key = MD5DigestString("secret");
  TMORVATMemoryPtr context;
  std::int32_t contextBytes = 0;
  Engine().CryptoInit(key.Bytes.data(), 16, context, contextBytes);
  ASSERT_NE(context, nullptr);
  // The built-in CryptoInit reports sizeof(TBlowfishState), so a change to the layout of that
  // structure shows up here.
  EXPECT_EQ(contextBytes, 4184);

  // Twenty bytes are two whole blocks and a rest: 20 / 8 * 8 = 16, so the last 4 bytes never reach
  // the cipher.
  const std::vector<std::uint8_t> plain = Bytes(20, 1);
  std::vector<std::uint8_t> first = plain;
  Engine().Encrypt(context.get(), first.data(), 20);
  // Blocks 0 and 1 are Blowfish-CBC from a zero vector; bytes 16-19 stay.
  TBlowfishState reference;
  BlowfishInit(reference, key.Bytes.data(), 16, nullptr);
  std::vector<std::uint8_t> expected = plain;
  BlowfishEncryptCBC(reference, expected.data());
  // The reference must not be reset between the two blocks: the second is chained to the first
  // through the state that the previous call left behind.
  BlowfishEncryptCBC(reference, expected.data() + 8);
  EXPECT_EQ(first, expected);
  EXPECT_NE(std::memcmp(first.data(), plain.data(), 16), 0);
  EXPECT_EQ(std::memcmp(first.data() + 16, plain.data() + 16, 4), 0);

  // Equal output needs the reset at the end of the first Encrypt; without it this call would chain
  // on from the last encrypted block. Decrypt then works on the same context and likewise has to
  // start from the initial vector.
  std::vector<std::uint8_t> second = plain;
  Engine().Encrypt(context.get(), second.data(), 20);
  EXPECT_EQ(second, first);
  Engine().Decrypt(context.get(), second.data(), 20);
  EXPECT_EQ(second, plain);

  // With 7 bytes the rounded size is 7 / 8 * 8 = 0, so no block is touched and only the reset
  // runs.
  std::vector<std::uint8_t> shortBuffer = Bytes(7, 2);
  const std::vector<std::uint8_t> shortPlain = shortBuffer;
  Engine().Encrypt(context.get(), shortBuffer.data(), 7);
  EXPECT_EQ(shortBuffer, shortPlain);
}

TEST_F(EngineHooksTest, CipherEventsReplaceBlowfishAndTheChainIsResetAfterAFailingBlock) {
  int resets = 0;
  std::vector<std::uint8_t> seen;
  // The key is never read here, so the length 3 passed below may exceed the two bytes of the
  // literal "k". Handing the length back as the size shows that the hook's own answer reaches the
  // caller.
  Engine().OnCryptoInit = [](const void*, std::int32_t KeyLen, TMORVATMemoryPtr& OutData,
                             std::int32_t& OutDataBytes) {
    OutData.reset(std::malloc(4));
    OutDataBytes = KeyLen;
  };
  // The first byte is recorded before the throw, so the failing block appears in seen as well. An
  // exception leaves that block as it was, while blocks before it stay changed.
  Engine().OnEncryptBlock = [&](void*, void* Block) {
    auto* bytes = static_cast<std::uint8_t*>(Block);
    seen.push_back(bytes[0]);
    if (bytes[0] == 0xEE) throw std::runtime_error("cipher failed");
    for (int i = 0; i < 8; ++i)
      bytes[i] ^= 0xFF;
  };
  Engine().OnCryptoReset = [&](void*) { ++resets; };

  TMORVATMemoryPtr context;
  std::int32_t contextBytes = 0;
  Engine().CryptoInit("k", 3, context, contextBytes);
  EXPECT_EQ(contextBytes, 3);

  std::vector<std::uint8_t> buffer(24, 0x11);
  buffer[8] = 0xEE;  // the second block fails
  // The original exception type comes through, because CipherBlocks resets the chain and then
  // rethrows. Exactly one reset shows that the failing path does not also run the normal one.
  EXPECT_THROW(Engine().Encrypt(context.get(), buffer.data(), 24), std::runtime_error);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{0x11, 0xEE}));
  // 0x11 ^ 0xFF = 0xEE, which happens to equal the marker for the failing block.
  EXPECT_EQ(buffer[0], 0xEE);   // the first block was done
  EXPECT_EQ(buffer[16], 0x11);  // the third was not reached

  // buffer[0] now holds the failing marker, so this call would throw if the event saw a block.
  // Seven bytes contain none, and only the reset is counted.
  Engine().Encrypt(context.get(), buffer.data(), 7);
  EXPECT_EQ(resets, 2);  // also after a buffer without whole blocks
}

// ---------------------------------------------------------------------------
// Compression

TEST_F(EngineHooksTest, CompressionRoundTripsAtEveryLevel) {
  // Text and noise together make 180000 bytes, more than the 65536 that inflating starts with. The
  // output has to grow twice, first to 131072 and then past 180000, so data must stay intact
  // across both resizes.
  std::vector<std::uint8_t> input = TextLike(150000);
  const std::vector<std::uint8_t> noise = Bytes(30000, 3);
  input.insert(input.end(), noise.begin(), noise.end());
  std::vector<std::uint8_t> packed;
  std::vector<std::uint8_t> unpacked;
  for (std::uint8_t level = 0; level <= 9; ++level) {
    SCOPED_TRACE(static_cast<int>(level));
    Engine().Compress(input.data(), static_cast<std::int32_t>(input.size()), level, packed);
    // Level 0 stores the data without compressing it, and the headers make the result larger than
    // the input, so the size check starts at level 1.
    if (level > 0) {
      EXPECT_LT(packed.size(), input.size());
    }
    // A plain zlib stream.
    std::vector<std::uint8_t> check(input.size());
    // zlib reads checkSize as the room available and overwrites it with the number of bytes
    // written. Unpacking with zlib itself keeps Compress and Decompress from merely agreeing with
    // each other on a wrong format.
    uLongf checkSize = check.size();
    ASSERT_EQ(uncompress(check.data(), &checkSize, packed.data(), packed.size()), Z_OK);
    EXPECT_EQ(checkSize, input.size());
    Engine().Decompress(packed.data(), static_cast<std::int32_t>(packed.size()),
                        DecompressBlobLimit, unpacked);
    EXPECT_EQ(unpacked, input);
  }
  // Packing nothing still gives a complete stream with header and checksum, so packed is not empty
  // and inflates to zero bytes. Zero bytes of packed input, by contrast, are an error, as the next
  // test shows.
  Engine().Compress(nullptr, 0, 6, packed);
  Engine().Decompress(packed.data(), static_cast<std::int32_t>(packed.size()),
                      DecompressCopyChunkLimit, unpacked);
  EXPECT_TRUE(unpacked.empty());
}

TEST_F(EngineHooksTest, DamagedStreamsGive15002) {
  const std::vector<std::uint8_t> input = TextLike(20000);
  std::vector<std::uint8_t> packed;
  Engine().Compress(input.data(), static_cast<std::int32_t>(input.size()), 6, packed);
  std::vector<std::uint8_t> out;
  // The positions hit different guards of the format: the two header bytes, the compressed data in
  // the middle, and the last byte of the closing checksum. The XOR with 0x5A cannot leave a byte
  // unchanged.
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, packed.size() / 2, packed.size() - 1}) {
    SCOPED_TRACE(at);
    std::vector<std::uint8_t> damaged = packed;
    damaged[at] ^= 0x5A;
    EXPECT_EQ(RaisedCode([&] {
                Engine().Decompress(damaged.data(), static_cast<std::int32_t>(damaged.size()),
                                    DecompressBlobLimit, out);
              }),
              ErrUncompressing);
    EXPECT_TRUE(out.empty());
  }
  // Cut short: the stream's end is missing.
  EXPECT_EQ(RaisedCode([&] {
              // Five bytes are the four-byte checksum and the last byte of compressed data. The
              // inflater uses up its input with output room left over, and ZlibInflate takes that
              // as a missing end.
              Engine().Decompress(packed.data(), static_cast<std::int32_t>(packed.size() - 5),
                                  DecompressBlobLimit, out);
            }),
            ErrUncompressing);
  // Without input, inflate makes no progress and reports Z_BUF_ERROR. That code alone is not fatal
  // in ZlibInflate; the unused output room is what makes the call fail.
  EXPECT_EQ(RaisedCode([&] { Engine().Decompress("", 0, DecompressBlobLimit, out); }),
            ErrUncompressing);
}

TEST_F(EngineHooksTest, DecompressionStopsAtTheCallersLimit) {
  std::vector<std::uint8_t> packed;
  std::vector<std::uint8_t> out;
  // A small stream that inflates to a megabyte: refused past a copy chunk.
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  Engine().Compress(zeros.data(), static_cast<std::int32_t>(zeros.size()), 9, packed);
  ASSERT_LT(packed.size(), 2000u);
  // The output buffer never grows past the limit. Once it is full, ZlibInflate offers one spare
  // byte, and a stream that writes into it has more to give and is refused, so the full megabyte
  // is never produced.
  EXPECT_EQ(RaisedCode([&] {
              Engine().Decompress(packed.data(), static_cast<std::int32_t>(packed.size()),
                                  DecompressCopyChunkLimit, out);
            }),
            ErrUncompressing);
  EXPECT_TRUE(out.empty());

  // Exactly at the limit is allowed; one byte less is not.
  const std::vector<std::uint8_t> chunk = TextLike(DecompressCopyChunkLimit);
  Engine().Compress(chunk.data(), static_cast<std::int32_t>(chunk.size()), 6, packed);
  // A full buffer does not prove that the stream is too long, as its end may not have been
  // reported yet. Ending without using the spare byte counts as success.
  Engine().Decompress(packed.data(), static_cast<std::int32_t>(packed.size()),
                      DecompressCopyChunkLimit, out);
  EXPECT_EQ(out, chunk);
  EXPECT_EQ(RaisedCode([&] {
              Engine().Decompress(packed.data(), static_cast<std::int32_t>(packed.size()),
                                  DecompressCopyChunkLimit - 1, out);
            }),
            ErrUncompressing);
  // A limit below the first buffer (a small announced size).
  const std::vector<std::uint8_t> small = TextLike(100);
  // The first buffer is the smaller of 65536 and the limit, so here it has just 100 bytes and is
  // full at once. With 99 the last byte of the text lands in the spare byte, and the call fails.
  Engine().Compress(small.data(), 100, 6, packed);
  Engine().Decompress(packed.data(), static_cast<std::int32_t>(packed.size()), 100, out);
  EXPECT_EQ(out, small);
  EXPECT_EQ(RaisedCode([&] {
              Engine().Decompress(packed.data(), static_cast<std::int32_t>(packed.size()), 99, out);
            }),
            ErrUncompressing);
}

TEST_F(EngineHooksTest, CompressionFailuresGive15001And15002) {
  std::vector<std::uint8_t> out(10, 1);
  // zlib accepts levels 0 to 9 here, so opening the stream fails before the output is touched. The
  // ten bytes already in out must still go, which CompressionStep sees to.
  EXPECT_EQ(RaisedCode([&] { Engine().Compress("abc", 3, 10, out); }), ErrCompressing);
  EXPECT_TRUE(out.empty());

  Engine().OnCompress = [](const void*, std::int32_t, std::uint8_t,
                           std::vector<std::uint8_t>& Out) {
    Out.assign(5000, 7);  // partly produced, then failing
    throw std::runtime_error("compressor failed");
  };
  Engine().OnDecompress = [](const void*, std::int32_t, std::vector<std::uint8_t>& Out) {
    Out.assign(5000, 7);
    // Even an engine error with a code of its own is replaced: the caller sees ErrUncompressing,
    // not ErrOutOfMemory.
    throw EMORVATEngineError(ErrOutOfMemory, "", {}, 0, 0);
  };
  EXPECT_EQ(RaisedCode([&] { Engine().Compress("abc", 3, 6, out); }), ErrCompressing);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(RaisedCode([&] { Engine().Decompress("abc", 3, DecompressBlobLimit, out); }),
            ErrUncompressing);
  EXPECT_TRUE(out.empty());

  // An event's output is held to the limit too.
  Engine().OnDecompress = [](const void*, std::int32_t, std::vector<std::uint8_t>& Out) {
    Out.assign(101, 7);
  };
  // The size is compared after the event returns: 101 bytes fail against a limit of 100 and pass
  // against 101.
  EXPECT_EQ(RaisedCode([&] { Engine().Decompress("abc", 3, 100, out); }), ErrUncompressing);
  Engine().Decompress("abc", 3, 101, out);
  EXPECT_EQ(out.size(), 101u);

  // Events that work replace the built-in compression.
  Engine().OnCompress = [](const void* In, std::int32_t InBytes, std::uint8_t Level,
                           std::vector<std::uint8_t>& Out) {
    Out.assign(static_cast<const std::uint8_t*>(In),
               static_cast<const std::uint8_t*>(In) + InBytes);
    Out.push_back(Level);
  };
  Engine().Compress("abc", 3, 4, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{'a', 'b', 'c', 4}));
}

// ---------------------------------------------------------------------------
// Full-text words

struct TWordCase {
  const char* Name;
  std::string Text;
  // Decides what the numbers in Words mean: with true, how often the word occurs; with false, the
  // zero-based offset of its first occurrence in the text.
  bool Occurrences;
  bool PartialWords;
  std::vector<std::pair<std::string, std::intptr_t>> Words;  // with their numbers, in list order
};

TEST_F(EngineHooksTest, BuildWordList) {
  const std::string seventy(70, 'w');
  // In "alpha, alpha beta" the comma at 5 and the space at 6 both end words, so beta starts at 13,
  // and the repeated alpha keeps position 0. In the cut case characters 60 to 69 are dropped
  // without starting a new word; the space at 70 ends it and x stands at 71. In "ab?c d" the
  // question mark is in neither set, so it is skipped and the word goes on.
  const TWordCase cases[] = {
      {"counts", "alpha, alpha beta", true, false, {{"alpha", 2}, {"beta", 1}}},
      {"positions", "alpha, alpha beta", false, false, {{"alpha", 0}, {"beta", 13}}},
      {"case-insensitive entries keep the first form", "Beta BETA", true, false, {{"Beta", 2}}},
      {"cut at 60", seventy + " x", false, false, {{std::string(60, 'w'), 0}, {"x", 71}}},
      {"partial keeps the asterisk", "abc* def", false, true, {{"abc*", 0}, {"def", 5}}},
      {"asterisk ends a word otherwise", "abc*def", false, false, {{"abc", 0}, {"def", 4}}},
      {"other characters are skipped inside a word",
       "ab?c d",
       false,
       false,
       {{"abc", 0}, {"d", 5}}},
      {"a leading skipped character is not the position", "?ab", false, false, {{"ab", 1}}},
      {"empty", "", true, false, {}},
      {"only spaces", " ,. ", true, false, {}},
  };
  const TMORVATCharSet spaces = TMORVATEngineManager::GetDefaultTextIndexSpaceChars();
  const TMORVATCharSet includes = TMORVATEngineManager::GetDefaultTextIndexIncludeChars();
  TMORVATLocaleStringList list;
  // The list is filled beforehand and shared by the cases, so each one also shows that
  // BuildWordList clears what was there.
  list.Add("left over");
  for (const TWordCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Engine().BuildWordList("t", "f", c.Text.data(), static_cast<std::int32_t>(c.Text.size()), list,
                           spaces, includes, c.Occurrences, c.PartialWords);
    EXPECT_EQ(mtest::ListItems(list), c.Words);
  }
}

TEST_F(EngineHooksTest, OccurrenceCountsStopAt65535) {
  std::string text;
  // Five occurrences more than the cap: the count starts at 1 and rises only while it is below
  // 65535. The word "a" is counted although the default stop words contain it, because
  // BuildWordList does not look at stop words.
  for (int i = 0; i < 65540; ++i)
    text += "a ";
  TMORVATLocaleStringList list;
  Engine().BuildWordList("t", "f", text.data(), static_cast<std::int32_t>(text.size()), list,
                         TMORVATEngineManager::GetDefaultTextIndexSpaceChars(),
                         TMORVATEngineManager::GetDefaultTextIndexIncludeChars(), true, false);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Objects(0), 65535);
}

TEST_F(EngineHooksTest, TokenFilterDecidesAndAFailingFilterIncludesTheWord) {
  std::vector<std::string> asked;
  Engine().OnTextIndexTokenFilter = [&](const std::string& Table, const std::string& Field,
                                        const std::string& Token, bool& Include) {
    // Recorded before the throw, so the order of asking is known for the failing word too. It
    // follows the text, unlike the order of the finished list.
    asked.push_back(Table + "." + Field + ":" + Token);
    if (Token == "boom") throw std::runtime_error("filter failed");
    Include = Token != "skip";
  };
  TMORVATLocaleStringList list;
  const std::string text = "keep skip boom";
  Engine().BuildWordList("T", "F", text.data(), static_cast<std::int32_t>(text.size()), list,
                         TMORVATEngineManager::GetDefaultTextIndexSpaceChars(),
                         TMORVATEngineManager::GetDefaultTextIndexIncludeChars(), false, false);
  EXPECT_EQ(asked, (std::vector<std::string>{"T.F:keep", "T.F:skip", "T.F:boom"}));
  // The list is sorted, so boom comes before keep although it stands later in the text, at offset
  // 10.
  EXPECT_EQ(mtest::ListItems(list),
            (std::vector<std::pair<std::string, std::intptr_t>>{{"boom", 10}, {"keep", 0}}));
}

TEST_F(EngineHooksTest, TextIndexFilterReplacesTheTextUnlessItFails) {
  std::string replacement;
  const std::string text = "original";
  // Comparing the data pointers shows that without a filter the caller gets a view of its own text
  // and not a copy.
  EXPECT_EQ(Engine().TextIndexFilter("t", "f", text, replacement).data(), text.data());
  Engine().OnTextIndexFilter = [](const std::string& Table, const std::string&, std::string& Text) {
    if (Table == "bad") throw std::runtime_error("filter failed");
    Text = "filtered " + Text;
  };
  // The returned view points into replacement, which therefore has to live, unchanged, as long as
  // the view is used.
  EXPECT_EQ(Engine().TextIndexFilter("t", "f", text, replacement), "filtered original");
  EXPECT_EQ(Engine().TextIndexFilter("bad", "f", text, replacement).data(), text.data());
}

TEST_F(EngineHooksTest, DefaultTextIndexParameters) {
  TMORVATLocaleStringList stopWords;
  TMORVATCharSet spaces;
  TMORVATCharSet includes;
  // The stop words are added to the list without clearing it, so the count of 22 below holds only
  // because the list starts empty.
  TMORVATEngineManager::GetDefaultTextIndexParams(stopWords, spaces, includes);
  EXPECT_EQ(stopWords.Count(), 22);
  for (const char* word :
       {"A",  "AN",   "AND", "BE",   "FOR", "HOW", "IN",   "IS",   "IT",    "OF",  "ON",
        "OR", "THAT", "THE", "THIS", "TO",  "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"}) {
    int index = 0;
    EXPECT_TRUE(stopWords.Find(word, index)) << word;
  }
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    const char ch = static_cast<char>(c);
    // The two sets do not overlap, and some characters are in neither, such as 0, '?' and 255.
    // Those are skipped inside a word without ending it.
    const bool space = (c >= 1 && c <= 32) || (c >= '*' && c <= '/') || (c >= ':' && c <= '>') ||
                       c == '\\' || c == '`';
    const bool include = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                         (c >= '0' && c <= '9') || (c >= 128 && c <= 254);
    EXPECT_EQ(spaces.Contains(ch), space);
    EXPECT_EQ(includes.Contains(ch), include);
  }
}

// ---------------------------------------------------------------------------
// Custom functions

std::unique_ptr<TMORVATFunctionDefinition> Definition(const std::string& Name) {
  auto definition = std::make_unique<TMORVATFunctionDefinition>();
  definition->SetName(Name);
  definition->ResultType = 6;
  return definition;
}

TEST(EngineHooksFunctions, DefinitionsLiveFromInitializeToReset) {
  TMORVATEngineManager m;
  m.OnGetCustomFunctions = [](std::vector<std::unique_ptr<TMORVATFunctionDefinition>>& Defs) {
    // Six definitions more than the 1024 that are kept, so Func1025 to Func1030 must be dropped.
    // Positions count from 1 while this vector counts from 0: Defs[0] is found at position 1.
    for (int i = 1; i <= 1030; ++i)
      Defs.push_back(Definition("Func" + std::to_string(i)));
    Defs[0]->ParamCount = 64;
    Defs[1]->ParamCount = 200;  // more than a declaration has room for
  };
  m.Initialize("morvat.lck");
  EXPECT_EQ(m.FunctionCount(), 1024);
  EXPECT_EQ(m.GetFunctionDefinitionByPos(0), nullptr);
  ASSERT_NE(m.GetFunctionDefinitionByPos(1), nullptr);
  EXPECT_EQ(m.GetFunctionDefinitionByPos(1)->ParamCount, 64);
  EXPECT_EQ(m.GetFunctionDefinitionByPos(2)->ParamCount, 64);
  EXPECT_EQ(m.GetFunctionDefinitionByPos(1)->Name(), "Func1");
  EXPECT_EQ(m.GetFunctionDefinitionByPos(1024)->Name(), "Func1024");
  EXPECT_EQ(m.GetFunctionDefinitionByPos(1025), nullptr);
  // The lookup by name ignores case: "FUNC17" finds the definition declared as "Func17".
  EXPECT_EQ(m.GetFunctionDefinitionByName("FUNC17"), m.GetFunctionDefinitionByPos(17));
  EXPECT_EQ(m.GetFunctionDefinitionByName("Func1025"), nullptr);
  m.Reset();
  EXPECT_EQ(m.FunctionCount(), 0);
  EXPECT_EQ(m.GetFunctionDefinitionByPos(1), nullptr);

  // A handler that fails leaves the engine reset and nothing allocated.
  m.OnGetCustomFunctions = [](std::vector<std::unique_ptr<TMORVATFunctionDefinition>>& Defs) {
    // One definition already exists when the handler throws, so the failure comes with work half
    // done. Initialize has to pass the exception on and still end up uninitialized with no
    // functions.
    Defs.push_back(Definition("First"));
    throw std::runtime_error("declarations failed");
  };
  EXPECT_THROW(m.Initialize("morvat.lck"), std::runtime_error);
  EXPECT_FALSE(m.Initialized());
  EXPECT_EQ(m.FunctionCount(), 0);
}

TEST(EngineHooksFunctions, NamesAreCutAt128Characters) {
  TMORVATFunctionDefinition definition;
  definition.SetName(std::string(200, 'N'));
  // Element 0 of FunctionName holds the length of the name, so the cut must show there as well as
  // in Name().
  EXPECT_EQ(definition.FunctionName[0], 128);
  EXPECT_EQ(definition.Name(), std::string(128, 'N'));
}

TEST_F(EngineHooksTest, CustomFunctionStartsWithoutAResult) {
  // The buffer and size start out filled, so the call has to clear both even though no event is
  // set. Otherwise a caller could take old data for a result.
  TMORVATMemoryPtr result(std::malloc(8));
  std::int32_t size = 8;
  Engine().CustomFunction("F", 0, nullptr, nullptr, nullptr, 1, 0, size, result);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(size, 0);
  Engine().OnCustomFunction = [](const std::string& Name, std::uint16_t,
                                 TMORVATFieldDefinition* const*, const void*, const void* const*,
                                 std::uint8_t, std::uint8_t, std::int32_t& Size,
                                 TMORVATMemoryPtr& Buffer) {
    // The extra zeroed byte ends the copied name, which gives 6 + 1 = 7 bytes for "DOUBLE" and
    // lets it be compared as a C string.
    Buffer.reset(std::calloc(1, Name.size() + 1));
    std::memcpy(Buffer.get(), Name.data(), Name.size());
    Size = static_cast<std::int32_t>(Name.size() + 1);
  };
  Engine().CustomFunction("DOUBLE", 0, nullptr, nullptr, nullptr, 1, 0, size, result);
  EXPECT_EQ(size, 7);
  EXPECT_STREQ(static_cast<const char*>(result.get()), "DOUBLE");
}

// ---------------------------------------------------------------------------
// Dispatch

TEST_F(EngineHooksTest, InsideEngineIsRestoredAfterEveryDispatch) {
  TMORVATSessionManager* session = nullptr;
  Engine().StartSession(session);
  bool insideDuringEvent = false;
  bool fail = false;
  auto during = [&] {
    // The flag is read before the possible throw, so the failing runs also show its value during
    // the event.
    insideDuringEvent = session->InsideEngine();
    if (fail) throw std::runtime_error("handler failed");
  };
  Engine().OnTrigger = [&](std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*,
                           TMORVATCursor*, std::int32_t, void*, void*) { during(); };
  Engine().OnError = [&](std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*,
                         TMORVATCursor*, std::int32_t, void*, const std::exception&,
                         std::uint8_t& Response) {
    Response = 2;
    during();
  };
  Engine().OnRecordLockTrigger = [&](std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*,
                                     TMORVATCursor*, std::int32_t) { during(); };
  Engine().OnTransactionTrigger = [&](std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*,
                                      const std::vector<std::string>*) { during(); };
  Engine().OnSQLTrigger = [&](TMORVATSessionManager*, TMORVATDatabaseManager*, std::uint8_t,
                              const std::string&, double, std::int32_t) { during(); };
  std::uint8_t response = 0;
  const std::runtime_error failure("insert failed");
  const std::function<void()> dispatches[] = {
      [&] { Engine().Trigger(0, session, nullptr, nullptr, -1, nullptr, nullptr); },
      [&] { Engine().Error(0, session, nullptr, nullptr, 1, nullptr, failure, response); },
      [&] { Engine().RecordLockTrigger(0, session, nullptr, nullptr, 1); },
      [&] { Engine().TransactionTrigger(1, session, nullptr, nullptr); },
      [&] { Engine().SQLTrigger(session, nullptr, 1, "SELECT 1", 0.5, 0); },
  };
  for (std::size_t i = 0; i < std::size(dispatches); ++i) {
    SCOPED_TRACE(i);
    // Each dispatch runs with both starting values and both outcomes, 20 runs in all. Starting
    // from true matters: a dispatch that simply cleared the flag afterwards would pass with false
    // alone.
    for (bool wasInside : {false, true}) {
      for (bool throws : {false, true}) {
        session->SetInsideEngine(wasInside);
        fail = throws;
        // Cleared before each run, since a true left by the run before would hide an event that
        // was not called.
        insideDuringEvent = false;
        if (throws) {
          EXPECT_THROW(dispatches[i](), std::runtime_error);
        } else {
          dispatches[i]();
        }
        EXPECT_TRUE(insideDuringEvent);
        EXPECT_EQ(session->InsideEngine(), wasInside);
      }
    }
  }
  EXPECT_EQ(response, 2);
}

TEST_F(EngineHooksTest, DispatchWithoutEventsDoesNothing) {
  TMORVATSessionManager* session = nullptr;
  Engine().StartSession(session);
  std::uint8_t response = 0;
  Engine().Trigger(0, session, nullptr, nullptr, -1, nullptr, nullptr);
  Engine().Error(1, session, nullptr, nullptr, 1, nullptr, std::runtime_error("x"), response);
  EXPECT_EQ(response, 0);
  EXPECT_FALSE(session->InsideEngine());
}

// The record hooks are looked at without the hook lock when empty: every way
// of assigning one must leave the dispatch seeing what the slot holds.
TEST_F(EngineHooksTest, RecordHooksFireAfterEveryKindOfAssignment) {
  TMORVATSessionManager* session = nullptr;
  Engine().StartSession(session);
  int calls = 0;
  const TMORVATTriggerEvent counting = [&](std::uint8_t, TMORVATSessionManager*,
                                           TMORVATDatabaseManager*, TMORVATCursor*, std::int32_t,
                                           void*, void*) { ++calls; };
  // A reference to the manager's own slot, so the assignments below act on what Trigger looks at.
  TMORVATTriggerEvent& slot = Engine().OnTrigger;
  // The order of the cases matters. Every emptying case follows one that fills the slot, so a
  // stale "set" state would be noticed, and "moved out" needs the handler that "moved in" left
  // there.
  const struct {
    const char* Name;
    std::function<void()> Assign;
    bool Fires;
  } cases[] = {
      {"direct handler", [&] { slot = counting; }, true},
      {"direct nullptr", [&] { slot = nullptr; }, false},
      {"lambda",
       [&] {
         slot = [&](std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*, TMORVATCursor*,
                    std::int32_t, void*, void*) { ++calls; };
       },
       true},
      {"empty function",
       [&] {
         slot = std::function<void(std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*,
                                   TMORVATCursor*, std::int32_t, void*, void*)>();
       },
       false},
      {"SetHook handler", [&] { Engine().SetHook(slot, counting); }, true},
      {"SetHook empty", [&] { Engine().SetHook(slot, TMORVATTriggerEvent()); }, false},
      {"moved in",
       [&] {
         TMORVATTriggerEvent moved = counting;
         slot = std::move(moved);
       },
       true},
      {"moved out",
       [&] {
         TMORVATTriggerEvent taken = std::move(slot);
         EXPECT_TRUE(taken);
       },
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.Name);
    test.Assign();
    // MayBeSet is the quick look and HookCopy gives the real content. If the first said no while a
    // handler was present, events would be lost without any error.
    EXPECT_EQ(slot.MayBeSet(), test.Fires);
    EXPECT_EQ(static_cast<bool>(Engine().HookCopy(slot)), test.Fires);
    calls = 0;
    Engine().Trigger(0, session, nullptr, nullptr, 1, nullptr, nullptr);
    EXPECT_EQ(calls, test.Fires ? 1 : 0);
  }
  slot = nullptr;
  int locks = 0;
  Engine().OnRecordLockTrigger = [&](std::uint8_t, TMORVATSessionManager*, TMORVATDatabaseManager*,
                                     TMORVATCursor*, std::int32_t) { ++locks; };
  Engine().RecordLockTrigger(0, session, nullptr, nullptr, 1);
  Engine().SetHook(Engine().OnRecordLockTrigger, TMORVATRecordLockTriggerEvent());
  Engine().RecordLockTrigger(0, session, nullptr, nullptr, 1);
  // The count stays at 1 only if the second dispatch, after SetHook emptied the slot, no longer
  // reaches the handler.
  EXPECT_EQ(locks, 1);
}

}  // namespace
}  // namespace morvat::engine_hooks_test
