/*
 * Checks the Blowfish CBC routines against fixed ciphertexts and against each other. Hex helpers
 * turn literals into bytes and results back into uppercase text, so most expectations compare
 * strings. Single-block tests use a zero IV, which makes CBC equal to plain block encryption. The
 * fixture tests share one keyed state whose current IV moves with each block, so the order of
 * calls and the resets decide the results. The buffer helpers add the engine's handling of whole
 * blocks and tails, and the last test uses them on a password digest.
 */
#include "engine/base/blowfish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/md5.h"

namespace morvat {
namespace {

using Block = std::array<std::uint8_t, 8>;

// Reads two digits at a time, so "4EF9" gives the bytes 4E and F9. An odd last digit is dropped,
// and an empty string gives no bytes. std::stoi throws if a pair does not start with a hex digit.
std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  // Comparing i + 1 with the size, rather than i with size - 1, keeps the unsigned arithmetic from
  // wrapping on an empty string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// The text may hold at most 16 digits, because the copy runs for as many bytes as were parsed.
// Shorter text leaves zeros at the end of the block.
Block BlockFromHex(std::string_view hex) {
  const std::vector<std::uint8_t> bytes = FromHex(hex);
  Block block{};
  std::copy(bytes.begin(), bytes.end(), block.begin());
  return block;
}

// Writes the high four bits first: 0x4E becomes '4' then 'E'. The digits are uppercase because
// results are compared as text with uppercase literals.
std::string ToHex(const std::uint8_t* bytes, std::size_t length) {
  static constexpr char HexDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::size_t i = 0; i < length; ++i) {
    hex += HexDigits[bytes[i] >> 4];
    hex += HexDigits[bytes[i] & 15];
  }
  return hex;
}

std::string ToHex(const Block& block) {
  return ToHex(block.data(), block.size());
}

// Encryption of one block with a zero IV, i.e. plain (ECB) encryption.
std::string EncryptOne(const std::vector<std::uint8_t>& key, std::string_view plainHex) {
  // A fresh state for each call keeps one vector's ciphertext from becoming the IV of the next.
  TBlowfishState state;
  BlowfishInit(state, key.data(), key.size(), nullptr);
  Block block = BlockFromHex(plainHex);
  BlowfishEncryptCBC(state, block.data());
  return ToHex(block);
}

// The published single-block test vectors: key, plaintext, ciphertext.
TEST(BlowfishTest, PublishedBlockVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
      {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
      {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
      {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
      {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
      {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
      {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
      {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
      {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
      {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
      {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
      {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
      {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
      {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
      {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
      {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
      {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
      {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
      {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
      {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
      {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
      {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
      {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
      {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
      {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.plain);
    const std::vector<std::uint8_t> key = FromHex(c.key);
    // The left side is a std::string, so the comparison is by characters and not by pointer.
    EXPECT_EQ(EncryptOne(key, c.plain), c.cipher);

    // Decryption needs its own state with a zero IV; the final XOR then changes nothing and the
    // block comes out as the plaintext.
    TBlowfishState state;
    BlowfishInit(state, key.data(), key.size(), nullptr);
    Block block = BlockFromHex(c.cipher);
    BlowfishDecryptCBC(state, block.data());
    EXPECT_EQ(ToHex(block), c.plain);
  }
}

// The published vectors for keys of 1 to 24 bytes (prefixes of one key),
// all on the plaintext FEDCBA9876543210. Lengths that are not a multiple of
// 4 make one P word take bytes from the end and the start of the key.
TEST(BlowfishTest, PublishedKeyLengthVectors) {
  const std::vector<std::uint8_t> fullKey =
      FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  // Entry length - 1 belongs to the key made of the first length bytes, so the 24 entries must
  // stay in step with the 24 bytes of fullKey. With length 3 the first P word takes F0 E1 D2 F0
  // and the second E1 D2 F0 E1.
  const char* ciphers[] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
      "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
      "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
      "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
      "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  for (std::size_t length = 1; length <= fullKey.size(); ++length) {
    SCOPED_TRACE(length);
    const std::vector<std::uint8_t> key(fullKey.begin(), fullKey.begin() + length);
    EXPECT_EQ(EncryptOne(key, "FEDCBA9876543210"), ciphers[length - 1]);
  }
}

// A key of length 0 has nothing to mix in: the schedule is that of a key of
// zero bytes, and nothing is read from the key.
TEST(BlowfishTest, EmptyKeyLeavesPArrayUnmixed) {
  TBlowfishState empty, zeros;
  BlowfishInit(empty, nullptr, 0, nullptr);
  // XOR with zero bytes changes nothing, so this key must give the same schedule as no key at all.
  const std::uint8_t zeroKey[4] = {};
  BlowfishInit(zeros, zeroKey, 4, nullptr);
  EXPECT_EQ(empty.P, zeros.P);
  EXPECT_EQ(empty.S, zeros.S);
}

// GoogleTest builds a new fixture object for each test, so every test starts with a newly keyed
// state and a zero chaining value.
class BlowfishCBCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TMD5Digest key = MD5DigestString("secret");
    BlowfishInit(State, key.Bytes.data(), key.Bytes.size(), nullptr);
  }

  // Takes the block by value, so the caller's plaintext survives and can be encrypted again. The
  // call still moves State.CurrentIV on to the ciphertext returned.
  std::string Encrypt(Block block) {
    BlowfishEncryptCBC(State, block.data());
    return ToHex(block);
  }

  TBlowfishState State;
};

TEST_F(BlowfishCBCTest, ChainsBlocksThroughTheCurrentIV) {
  const Block first = BlockFromHex("3031323334353637");   // "01234567"
  const Block second = BlockFromHex("3839414243444546");  // "89ABCDEF"
  EXPECT_EQ(ToHex(State.InitialIV), "0000000000000000");
  EXPECT_EQ(ToHex(State.CurrentIV), "0000000000000000");
  const std::string c1 = Encrypt(first);
  EXPECT_EQ(ToHex(State.CurrentIV), c1);
  const std::string c2 = Encrypt(second);
  EXPECT_EQ(c1 + c2, "54277186FEBAEE7B3BF2501004096A1B");

  // The second block is the plain encryption of itself XOR the first ciphertext.
  Block mixed = second;
  // The first byte of mixed, for example, becomes 38 XOR 54 = 6C.
  const Block chain = BlockFromHex(c1);
  for (std::size_t i = 0; i < 8; ++i)
    mixed[i] ^= chain[i];
  // With the chain back at zero, the cipher's own XOR leaves mixed as it is, so the chaining is
  // done here by hand.
  BlowfishResetIV(State);
  EXPECT_EQ(Encrypt(mixed), c2);
}

TEST_F(BlowfishCBCTest, ResetIVStartsANewChain) {
  const Block block = BlockFromHex("0011223344556677");
  const std::string first = Encrypt(block);
  // Under one key different inputs give different outputs, so the two results could match only if
  // the first ciphertext were all zeros.
  EXPECT_NE(Encrypt(block), first);  // chained on the first ciphertext
  BlowfishResetIV(State);
  EXPECT_EQ(ToHex(State.CurrentIV), "0000000000000000");
  EXPECT_EQ(Encrypt(block), first);
}

TEST_F(BlowfishCBCTest, DecryptReturnsThePlaintextBlockAfterBlock) {
  std::vector<std::uint8_t> data(64);
  // The cast keeps the low 8 bits: i = 7 gives 259, stored as 3. As 37 is odd, the 64 bytes all
  // differ.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 37);
  const std::vector<std::uint8_t> original = data;
  for (std::size_t at = 0; at < data.size(); at += 8)
    BlowfishEncryptCBC(State, data.data() + at);
  // Without this check, routines that did nothing would pass the round trip.
  EXPECT_NE(data, original);
  // Decryption has to start from the IV that encryption started from; otherwise the first block
  // would come out wrong.
  BlowfishResetIV(State);
  for (std::size_t at = 0; at < data.size(); at += 8)
    BlowfishDecryptCBC(State, data.data() + at);
  EXPECT_EQ(data, original);
}

TEST(BlowfishTest, GivenIVIsInitialAndCurrentIV) {
  const std::vector<std::uint8_t> key = FromHex("0123456789ABCDEF");
  const Block iv = BlockFromHex("FEDCBA9876543210");
  TBlowfishState state;
  BlowfishInit(state, key.data(), key.size(), iv.data());
  EXPECT_EQ(state.InitialIV, iv);
  EXPECT_EQ(state.CurrentIV, iv);

  // The first block is encrypted XOR the IV: 0123456789ABCDEF XOR IV is all
  // ones, whose encryption under this key is published.
  Block block = BlockFromHex("0123456789ABCDEF");
  BlowfishEncryptCBC(state, block.data());
  TBlowfishState plain;
  BlowfishInit(plain, key.data(), key.size(), nullptr);
  Block ones = BlockFromHex("FFFFFFFFFFFFFFFF");
  BlowfishEncryptCBC(plain, ones.data());
  // By now ones holds its own ciphertext, so this compares two encryptions.
  EXPECT_EQ(block, ones);

  // The current IV is the ciphertext at this point. The reset must bring back the given IV, not
  // zeros, for the decryption below to recover the plaintext.
  BlowfishResetIV(state);
  EXPECT_EQ(state.CurrentIV, iv);
  BlowfishDecryptCBC(state, block.data());
  EXPECT_EQ(ToHex(block), "0123456789ABCDEF");
}

// How the engine encrypts a buffer: whole blocks chained from a zero IV, the
// tail under 8 bytes left as it is, and a new chain for the next buffer.
void EncryptBuffer(TBlowfishState& state, std::uint8_t* buffer, std::size_t length) {
  // For length 20 the blocks at 0 and 8 are encrypted, and at 16 the loop stops because 24 exceeds
  // 20. Adding to at, rather than subtracting 8 from length, avoids wrapping for short buffers.
  for (std::size_t at = 0; at + 8 <= length; at += 8)
    BlowfishEncryptCBC(state, buffer + at);
  // Runs even when no block was encrypted. The loop does not reset first, so the state must
  // already be at its initial IV on entry.
  BlowfishResetIV(state);
}

// Skips the same tail as EncryptBuffer and relies on the reset at that function's end to start
// from the right IV.
void DecryptBuffer(TBlowfishState& state, std::uint8_t* buffer, std::size_t length) {
  for (std::size_t at = 0; at + 8 <= length; at += 8)
    BlowfishDecryptCBC(state, buffer + at);
  BlowfishResetIV(state);
}

TEST_F(BlowfishCBCTest, EngineBufferEncryption) {
  std::string text = "0123456789ABCDEFGHIJ";  // two blocks and a 4-byte tail
  auto* bytes = reinterpret_cast<std::uint8_t*>(text.data());
  EncryptBuffer(State, bytes, text.size());
  // The first 16 characters are the two blocks of the chaining test and give the same ciphertext;
  // 4748494A is the untouched "GHIJ" in ASCII.
  EXPECT_EQ(ToHex(bytes, text.size()),
            "54277186FEBAEE7B3BF2501004096A1B"
            "4748494A");

  // Each buffer is its own chain: the same plaintext encrypts the same way.
  std::string again = "0123456789ABCDEFGHIJ";
  EncryptBuffer(State, reinterpret_cast<std::uint8_t*>(again.data()), again.size());
  EXPECT_EQ(again, text);

  // A buffer under one block is left as it is, and still ends its chain.
  Block partial = BlockFromHex("AABBCCDDEEFF1122");
  // Moves the chaining value away from zero, so that the last check can show that the short buffer
  // reset it.
  BlowfishEncryptCBC(State, partial.data());
  std::string shortText = "abcde";
  EncryptBuffer(State, reinterpret_cast<std::uint8_t*>(shortText.data()), shortText.size());
  EXPECT_EQ(shortText, "abcde");
  EXPECT_EQ(ToHex(State.CurrentIV), "0000000000000000");
}

TEST_F(BlowfishCBCTest, EngineBufferRoundTripForEveryTailLength) {
  // Lengths 0 to 40 cover each tail of 0 to 7 bytes, with up to five whole blocks before it.
  for (std::size_t length = 0; length <= 40; ++length) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> data(length);
    for (std::size_t i = 0; i < length; ++i)
      data[i] = static_cast<std::uint8_t>(200 - i);
    const std::vector<std::uint8_t> original = data;
    EncryptBuffer(State, data.data(), data.size());
    // Integer division rounds down to whole blocks: 13 / 8 * 8 is 8, leaving a tail of 5 bytes.
    const std::size_t whole = length / 8 * 8;
    // Below 8 bytes both prefixes are empty and therefore equal, so expecting a difference would
    // fail.
    if (whole != 0) {
      EXPECT_NE(std::vector<std::uint8_t>(data.begin(), data.begin() + whole),
                std::vector<std::uint8_t>(original.begin(), original.begin() + whole));
    }
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + whole, data.end()),
              std::vector<std::uint8_t>(original.begin() + whole, original.end()));
    DecryptBuffer(State, data.data(), data.size());
    EXPECT_EQ(data, original);
  }
}

// A table keeps its password's digest encrypted under the password itself
// and recognises the password by decrypting it.
TEST(BlowfishTest, StoredPasswordDigestRoundTrip) {
  const TMD5Digest digest = MD5DigestString("secret");
  TBlowfishState state;
  BlowfishInit(state, digest.Bytes.data(), digest.Bytes.size(), nullptr);
  // Encryption works in place, so it is done on a copy; digest is still needed for the comparison
  // below.
  TMD5Digest stored = digest;
  EncryptBuffer(state, stored.Bytes.data(), stored.Bytes.size());
  // The 16-byte digest is exactly two blocks, so no byte of it is left as a plain tail.
  EXPECT_EQ(MD5DigestToHex(stored), "10887F89094E9B7E8A84DFAD7C96FF6C");

  TMD5Digest check = stored;
  DecryptBuffer(state, check.Bytes.data(), check.Bytes.size());
  EXPECT_TRUE(MD5DigestsEqual(check, digest));

  const TMD5Digest wrong = MD5DigestString("Secret");
  TBlowfishState wrongState;
  BlowfishInit(wrongState, wrong.Bytes.data(), wrong.Bytes.size(), nullptr);
  TMD5Digest attempt = stored;
  DecryptBuffer(wrongState, attempt.Bytes.data(), attempt.Bytes.size());
  // The result is compared with the digest of the password being tried, not the right one: a
  // password is recognised when decrypting under it yields its own digest.
  EXPECT_FALSE(MD5DigestsEqual(attempt, wrong));
}

}  // namespace
}  // namespace morvat
