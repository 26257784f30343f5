/*
 * Cuts recorded byte streams into frames and makes damaged variants of them for fuzzing.
 * LoadCorpus reads the recordings and splits them with SplitFrames; Mutate then copies a frame,
 * bends it in one to three rounds and may repair its sizes with FitSizes. The mutator finds its
 * targets through ParameterOffsets, which trusts a parameter block only when its lengths add up.
 * Random choices draw on FRandom, so its state and the order of calls decide the outcome.
 * Environment variables set the time budget, the seed and the request codes to aim at.
 */
#include "testing/remote/frame_fuzz.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <utility>

namespace mtest {

namespace {

// The fields lie close together: a 4-byte total at 16, one compression byte at 20, a 2-byte code
// at 21 and a 4-byte parameter size at 23. The parameters therefore start at 23 + 4 = 27.
constexpr std::size_t HeaderBytes = 27;
constexpr std::size_t TotalAt = 16;
constexpr std::size_t CompressionAt = 20;
constexpr std::size_t CodeAt = 21;
constexpr std::size_t ParamSizeAt = 23;

// Writes the low byte first: 300 in two bytes becomes 0x2C 0x01. Higher bytes that do not fit the
// width are dropped, and the caller must ensure that At + Width lies within Bytes.
void PutLE(TBytes& Bytes, std::size_t At, std::size_t Width, std::uint64_t Value) {
  for (std::size_t i = 0; i < Width; ++i)
    Bytes[At + i] = static_cast<std::uint8_t>(Value >> (8 * i));
}

std::int64_t EnvNumber(const char* Name, std::int64_t Default) {
  const char* text = std::getenv(Name);
  if (text == nullptr || *text == 0) return Default;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // The whole text must be a number; "10s" gives the default, not 10.
  return end != nullptr && *end == 0 ? value : Default;
}

// The zlib stream of Plain at Level.
TBytes Deflate(const TBytes& Plain, int Level) {
  // compressBound is the worst case, so the buffer is large enough; compress2 then sets length to
  // the bytes really used.
  uLongf length = compressBound(static_cast<uLong>(Plain.size()));
  TBytes out(length);
  compress2(out.data(), &length, Plain.data(), static_cast<uLong>(Plain.size()), Level);
  out.resize(length);
  return out;
}

}  // namespace

std::vector<TBytes> SplitFrames(const TBytes& Bytes) {
  std::vector<TBytes> frames;
  std::size_t at = 0;
  // Enough bytes must be left to read the total. The subtraction cannot wrap, because at moves
  // only by totals that were checked against the rest.
  while (Bytes.size() - at >= TotalAt + 4) {
    const std::uint32_t total = LittleEndian(Bytes, at + TotalAt, 4);
    // A total below the header size could leave the loop standing still (0), and one beyond the
    // rest is a cut frame. Either ends the split; the frames before it are kept.
    if (total < HeaderBytes || total > Bytes.size() - at) break;
    frames.emplace_back(Bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        Bytes.begin() + static_cast<std::ptrdiff_t>(at + total));
    at += total;
  }
  return frames;
}

std::vector<TRecordedSession> LoadCorpus(const std::string& Folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(Folder))
    if (entry.path().extension() == ".frames") files.push_back(entry.path());
  // Directory order is unspecified; sorting gives the same sessions in the same order on each run,
  // which a repeatable seed needs.
  std::sort(files.begin(), files.end());
  std::vector<TRecordedSession> sessions;
  for (const std::filesystem::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    const TBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    TRecordedSession session{file.filename().string(), SplitFrames(bytes)};
    // A file without a single whole frame is left out, so each session returned has at least one.
    if (!session.Frames.empty()) sessions.push_back(std::move(session));
  }
  return sessions;
}

std::uint16_t FrameCode(const TBytes& Frame) {
  // A frame too short for a header gives 0, which is also a code that frames use, so the result
  // alone does not tell the two apart.
  return Frame.size() < HeaderBytes ? 0 : static_cast<std::uint16_t>(LittleEndian(Frame, CodeAt, 2));
}

std::int32_t FrameTotal(const TBytes& Frame) {
  // The field is read as signed: a total with the top bit set comes out negative.
  return Frame.size() < TotalAt + 4 ? 0 : static_cast<std::int32_t>(LittleEndian(Frame, TotalAt, 4));
}

std::int32_t FrameParamSize(const TBytes& Frame) {
  return Frame.size() < HeaderBytes ? 0 : static_cast<std::int32_t>(LittleEndian(Frame, ParamSizeAt, 4));
}

bool IsWholeFrame(const TBytes& Frame, std::int32_t Cap) {
  // 32 is the 27-byte header rounded up to a multiple of 8.
  if (Frame.size() < 32 || Frame.size() % 8 != 0) return false;
  if (Frame.size() > static_cast<std::size_t>(Cap)) return false;
  const std::int32_t total = FrameTotal(Frame);
  const std::int32_t params = FrameParamSize(Frame);
  // The parameters may be smaller than the room after the header, as padding follows them: in a
  // 32-byte frame up to 5 bytes.
  return total == static_cast<std::int32_t>(Frame.size()) && params >= 0 &&
         static_cast<std::size_t>(params) <= Frame.size() - HeaderBytes;
}

// Gives the position of each parameter's 4-byte length; its value starts 4 bytes later. With a
// length of 4 at 27, the value is at 31 and the next parameter at 35.
std::vector<std::size_t> ParameterOffsets(const TBytes& Frame) {
  std::vector<std::size_t> offsets;
  // A last decimal digit other than 0 marks a compressed block, whose lengths cannot be read in
  // place.
  if (Frame.size() < HeaderBytes || Frame[CompressionAt] % 10 != 0) return offsets;
  const std::int32_t params = FrameParamSize(Frame);
  if (params < 0 || static_cast<std::size_t>(params) > Frame.size() - HeaderBytes) return offsets;
  const std::size_t end = HeaderBytes + static_cast<std::size_t>(params);
  std::size_t at = HeaderBytes;
  while (at < end) {
    // A block that does not add up gives no offsets at all, not even those already found. Callers
    // can thus rely on each offset having its length and its whole value inside the frame.
    if (end - at < 4) return {};
    const std::uint32_t length = LittleEndian(Frame, at, 4);
    if (length > end - at - 4) return {};
    offsets.push_back(at);
    at += 4 + length;
  }
  return offsets;
}

std::chrono::seconds FuzzBudget() {
  const std::int64_t fallback = std::getenv("MORVAT_TEST_EACH") != nullptr ? 5 : 60;
  // At least one second, so that a setting of 0 or less still runs something.
  return std::chrono::seconds(std::max<std::int64_t>(1, EnvNumber("MORVAT_FUZZ_SECONDS", fallback)));
}

std::uint64_t FuzzSeed(std::uint64_t Default) {
  // The seed passes through a signed number and back without losing bits, so a negative setting is
  // a seed as well.
  return static_cast<std::uint64_t>(EnvNumber("MORVAT_FUZZ_SEED", static_cast<std::int64_t>(Default)));
}

bool FuzzAimedAt(std::uint16_t Code) {
  // The ranges, read once; empty for every code.
  static const std::vector<std::pair<long, long>> ranges = [] {
    std::vector<std::pair<long, long>> read;
    const char* text = std::getenv("MORVAT_FUZZ_CODES");
    // "10-20,40" gives the ranges 10 to 20 and 40 to 40. Text that is no number ends the reading,
    // and the ranges before it count.
    for (const char* at = text; at != nullptr && *at != 0;) {
      char* end = nullptr;
      const long first = std::strtol(at, &end, 10);
      if (end == at) break;
      long last = first;
      at = end;
      if (*at == '-') {
        last = std::strtol(at + 1, &end, 10);
        at = end;
      }
      read.emplace_back(first, last);
      while (*at == ',' || *at == ' ')
        ++at;
    }
    return read;
  }();
  // No setting, or one that starts with no number, aims at every code.
  if (ranges.empty()) return true;
  return std::any_of(ranges.begin(), ranges.end(),
                     [Code](const auto& R) { return Code >= R.first && Code <= R.second; });
}

// A version is major * 10000 + minor * 100, so 4.51 is 45100.
const std::vector<std::int64_t>& FuzzVersions() {
  // Each side of every version gate: 4.03 (before the parameter count of a
  // prepare), 4.05 and 4.06 (old expression numbering, transaction lists),
  // 4.09, 4.11, 4.16, 4.17, 4.19, 4.23, 4.24, 4.25, 4.35, 4.38, 4.40, 4.46,
  // 4.47 and the current 4.51.
  static const std::vector<std::int64_t> versions = {
      40300, 40400, 40500, 40600, 40800, 40900, 41000, 41100, 41500, 41600, 41700, 41800,
      41900, 42200, 42300, 42400, 42500, 43400, 43500, 43700, 43800, 44000, 44600, 44700, 45100};
  return versions;
}

void FitSizes(TBytes& Frame) {
  if (Frame.size() < HeaderBytes) Frame.resize(HeaderBytes, 0);
  // Counted before the padding, so that the padding is not taken for parameters. 30 bytes give a
  // parameter size of 3, and the frame grows to a total of 32.
  const std::size_t params = Frame.size() - HeaderBytes;
  Frame.resize((Frame.size() + 7) / 8 * 8, 0);
  PutLE(Frame, TotalAt, 4, Frame.size());
  PutLE(Frame, ParamSizeAt, 4, params);
}

std::size_t TFrameMutator::Below(std::size_t Count) {
  // 0 for a count of 0 avoids a division by zero, but is no valid index then; callers check for
  // empty containers first.
  return Count == 0 ? 0 : static_cast<std::size_t>(FRandom() % Count);
}

std::int32_t TFrameMutator::Interesting(std::int32_t Old) {
  switch (Below(8)) {
    case 0:
      return 0;
    case 1:
      return -1;
    case 2:
      return std::numeric_limits<std::int32_t>::max();
    case 3:
      return std::numeric_limits<std::int32_t>::min();
    case 4:
      // Counted in unsigned, where the largest value wraps to the smallest; in signed arithmetic
      // that overflow would be undefined.
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(Old) + 1u);
    case 5:
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(Old) - 1u);
    case 6:
      return static_cast<std::int32_t>(Below(1100));
    default:
      // A single bit from 1 up to 2^30, since Below(31) is at most 30.
      return static_cast<std::int32_t>(1u << Below(31));
  }
}

TBytes TFrameMutator::Mutate(const TBytes& Frame, const TBytes& Other, std::string* Description) {
  TBytes out = Frame;
  std::string what;
  // The second term is 1 in one case of three, the third in one of four. So half of the calls (2/3
  // * 3/4) make one round, and one in twelve makes three.
  const std::size_t rounds = 1 + Below(3) / 2 + Below(4) / 3;
  for (std::size_t i = 0; i < rounds; ++i)
    MutateOnce(out, Other, what);
  // In half of the cases the sizes are made to agree again, so the damage lies in the contents and
  // not in a header that contradicts the length.
  if (Below(2) == 0) {
    FitSizes(out);
    what += " fit";
  }
  if (Description != nullptr) *Description = what;
  return out;
}

void TFrameMutator::MutateOnce(TBytes& Frame, const TBytes& Other, std::string& Description) {
  // An earlier round may have cut the frame below its header. Padding it back keeps the header
  // writes in bounds and the frame non-empty for the flip at the end.
  if (Frame.size() < HeaderBytes) FitSizes(Frame);
  const std::vector<std::size_t> params = ParameterOffsets(Frame);
  // A case that returns has changed the frame; one that breaks did not suit it and goes on to the
  // byte flip below.
  switch (Below(11)) {
    case 0: {
      // The total or the parameter size of the header.
      const std::size_t at = Below(2) == 0 ? TotalAt : ParamSizeAt;
      const auto old = static_cast<std::int32_t>(LittleEndian(Frame, at, 4));
      const std::int32_t value = Interesting(old);
      PutLE(Frame, at, 4, static_cast<std::uint32_t>(value));
      Description += (at == TotalAt ? " total=" : " paramsize=") + std::to_string(value);
      return;
    }
    case 1:
    case 2: {
      // A parameter's length.
      if (params.empty()) break;
      const std::size_t at = params[Below(params.size())];
      const std::int32_t value = Interesting(static_cast<std::int32_t>(LittleEndian(Frame, at, 4)));
      PutLE(Frame, at, 4, static_cast<std::uint32_t>(value));
      Description += " length@" + std::to_string(at) + "=" + std::to_string(value);
      return;
    }
    case 3:
    case 4: {
      // A count, a handle, a size or a flag: a value of 4, 2 or 1 bytes.
      if (params.empty()) break;
      const std::size_t at = params[Below(params.size())];
      const std::uint32_t length = LittleEndian(Frame, at, 4);
      if (length != 4 && length != 2 && length != 1) break;
      const std::int32_t value = Interesting(static_cast<std::int32_t>(LittleEndian(Frame, at + 4, length)));
      // Only the value's own width is written, so -1 in a one-byte value becomes 255 while the
      // description says -1.
      PutLE(Frame, at + 4, length, static_cast<std::uint32_t>(value));
      Description += " value@" + std::to_string(at) + "=" + std::to_string(value);
      return;
    }
    case 5: {
      // Cut short, anywhere.
      const std::size_t keep = Below(Frame.size());
      Frame.resize(keep);
      Description += " cut=" + std::to_string(keep);
      return;
    }
    case 6: {
      // The start of this frame and the end of the other.
      if (Other.empty()) break;
      const std::size_t head = Below(Frame.size() + 1);
      const std::size_t tail = Below(Other.size() + 1);
      Frame.resize(head);
      Frame.insert(Frame.end(), Other.begin() + static_cast<std::ptrdiff_t>(tail), Other.end());
      Description += " splice=" + std::to_string(head) + "+" + std::to_string(tail);
      return;
    }
    case 7: {
      // The client version of a connect or a reconnect.
      const std::uint16_t code = FrameCode(Frame);
      // The first parameter must be 8 bytes long, or writing the version would run into what
      // follows it.
      if ((code != 0 && code != 10) || params.empty() || LittleEndian(Frame, params[0], 4) != 8) break;
      const std::int64_t version = FuzzVersions()[Below(FuzzVersions().size())];
      PutLE(Frame, params[0] + 4, 8, static_cast<std::uint64_t>(version));
      Description += " version=" + std::to_string(version);
      return;
    }
    case 8: {
      // The compression byte; or the parameter block compressed, then bent.
      if (Below(2) == 0 || params.empty()) {
        const auto value = static_cast<std::uint8_t>(Below(256));
        Frame[CompressionAt] = value;
        Description += " compression=" + std::to_string(value);
        return;
      }
      // Non-empty params imply an uncompressed block whose size was checked, so this range lies
      // inside the frame.
      const TBytes block(Frame.begin() + HeaderBytes,
                         Frame.begin() + HeaderBytes + FrameParamSize(Frame));
      const int level = 1 + static_cast<int>(Below(9));
      TBytes packed = Deflate(block, level);
      const std::size_t flips = Below(3);
      for (std::size_t i = 0; i < flips && !packed.empty(); ++i)
        packed[Below(packed.size())] ^= static_cast<std::uint8_t>(1u << Below(8));
      // Removes the old block and its padding; FitSizes below then records the packed length as
      // the parameter size.
      Frame.resize(HeaderBytes);
      Frame.insert(Frame.end(), packed.begin(), packed.end());
      // The last digit names the level. Adding a multiple of ten up to 90 changes the byte but not
      // that digit, and 99 at most still fits.
      Frame[CompressionAt] = static_cast<std::uint8_t>(level + (Below(2) == 0 ? 0 : 10 * Below(10)));
      FitSizes(Frame);
      Description += " deflated=" + std::to_string(level) + " flips=" + std::to_string(flips);
      return;
    }
    case 9: {
      // Bytes of the part that a cipher covers (from byte 20 on).
      if (Frame.size() <= CompressionAt) break;
      const std::size_t flips = 1 + Below(4);
      for (std::size_t i = 0; i < flips; ++i) {
        const std::size_t at = CompressionAt + Below(Frame.size() - CompressionAt);
        Frame[at] = static_cast<std::uint8_t>(FRandom());
      }
      Description += " bytes=" + std::to_string(flips);
      return;
    }
    default: {
      // Another request code, mostly one a server serves.
      static const std::uint16_t codes[] = {
          0,   1,   10,  20,  30,  40,  41,  50,  60,   70,   80,   110,  120,  130,  131,
          132, 133, 140, 150, 170, 250, 270, 280, 290,  350,  360,  370,  390,  470,  480,
          550, 560, 580, 590, 600, 640, 670, 680, 720,  730,  750,  770,  780,  790,  800,
          810, 820, 830, 840, 850, 900, 990, 1090, 1230, 1251, 1270, 1310, 1340, 1360, 65535};
      const std::uint16_t code = codes[Below(std::size(codes))];
      PutLE(Frame, CodeAt, 2, code);
      Description += " code=" + std::to_string(code);
      return;
    }
  }
  // The mutation chosen did not fit the frame: flip one byte.
  const std::size_t at = Below(Frame.size());
  // Flipping a single bit always changes the byte, unlike writing a random one.
  Frame[at] ^= static_cast<std::uint8_t>(1u << Below(8));
  Description += " flip@" + std::to_string(at);
}

}  // namespace mtest
