#pragma once

// Seeded, bounded fuzzing of the remote protocol's frames: a corpus of the
// requests that real clients sent (recorded by the loopback proxy in front of
// the end-to-end tests' server, one file per connection), and a mutator that
// bends them the way hostile peers do: lengths, counts and handles set to 0,
// -1, 2^31-1 or one off; truncations; splices of two frames; the client
// version of a connect or reconnect set to one of the versions whose rules
// differ; compression bytes and compressed blocks; flipped bytes inside the
// encrypted part. The same seed gives the same inputs.
//
//   const std::vector<mtest::TRecordedSession> corpus = mtest::LoadCorpus(Folder);
//   mtest::TFrameMutator mutator(mtest::FuzzSeed(1));
//   std::string what;
//   const TBytes input = mutator.Mutate(frame, other, &what);

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testing/remote/raw_frame_client.h"

namespace mtest {

// One recorded connection: the client's messages in the order they went.
struct TRecordedSession {
  std::string Name;
  std::vector<TBytes> Frames;
};

// The messages of a recording, cut by their totals; bytes after the last
// whole message are dropped.
std::vector<TBytes> SplitFrames(const TBytes& Bytes);
// Every "*.frames" file of the folder, in the order of their names; empty
// files are left out.
std::vector<TRecordedSession> LoadCorpus(const std::string& Folder);

// A message's request code (bytes 21-22), its declared total and parameter
// size; 0 for a message too short to hold them.
std::uint16_t FrameCode(const TBytes& Frame);
std::int32_t FrameTotal(const TBytes& Frame);
std::int32_t FrameParamSize(const TBytes& Frame);
// Whether the bytes are one message as a reader takes it whole: at least a
// header and its padding, a multiple of 8, the declared total equal to the
// bytes, the parameter size within them, no bigger than Cap.
bool IsWholeFrame(const TBytes& Frame, std::int32_t Cap);
// The offsets of the length fields of a plain frame's parameters; empty when
// the block does not parse (compressed or encrypted).
std::vector<std::size_t> ParameterOffsets(const TBytes& Frame);

// How long one fuzz run lasts: MORVAT_FUZZ_SECONDS when set, else 60 s, or
// 5 s when MORVAT_TEST_EACH is set (single tests picked by hand).
std::chrono::seconds FuzzBudget();
// MORVAT_FUZZ_SEED when set, else Default.
std::uint64_t FuzzSeed(std::uint64_t Default);
// Whether the request handlers' run mutates messages of this code: the
// codes MORVAT_FUZZ_CODES names (ranges and single codes, comma-separated,
// as "140-340,390-451,640"), or every code when it is unset.
bool FuzzAimedAt(std::uint16_t Code);

// The client versions (times 10000) at which the protocol's rules change,
// from 4.03 to 4.51.
const std::vector<std::int64_t>& FuzzVersions();

class TFrameMutator {
 public:
  explicit TFrameMutator(std::uint64_t Seed) : FRandom(Seed) {}

  // One to three mutations of Frame; Other is the second frame of a splice.
  // Half of the inputs have their total and parameter size made to fit the
  // bytes again, so that they pass the reader and reach the handlers.
  // Description, when given, gets what was done.
  TBytes Mutate(const TBytes& Frame, const TBytes& Other, std::string* Description = nullptr);

  // A number in 0 ... Count - 1.
  std::size_t Below(std::size_t Count);
  std::mt19937_64& Random() { return FRandom; }

 private:
  // A value of interest near Old: 0, -1, 2^31-1, -2^31, Old + 1, Old - 1,
  // or a small one.
  std::int32_t Interesting(std::int32_t Old);
  void MutateOnce(TBytes& Frame, const TBytes& Other, std::string& Description);

  std::mt19937_64 FRandom;
};

// Sets the total to the bytes (padded to a multiple of 8) and the parameter
// size to the bytes after the header.
void FitSizes(TBytes& Frame);

}  // namespace mtest
