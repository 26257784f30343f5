// The two timed fuzz runs, each for FuzzBudget() (60 s by default; set
// MORVAT_FUZZ_SECONDS for longer runs by hand and MORVAT_FUZZ_SEED for
// another fixed seed). A fault fails the run and leaves its input in a
// folder of ".frames" files, one a connection (below MORVAT_FUZZ_FINDINGS,
// else the working folder), to be made a row of frame_fuzz_test.cpp. With
// MORVAT_FUZZ_FINDINGS set, the request handlers' run also keeps the input
// in hand in "last-input.frames" there, for a fault that ends the process.
// MORVAT_FUZZ_REPLAY, naming such a folder or file, replays it once instead
// of fuzzing. MORVAT_FUZZ_CODES aims the request handlers' run at some
// request codes (frame_fuzz.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/base/md5.h"
#include "engine/storage/test_engine.h"
#include "testing/remote/frame_fuzz.h"
#include "testing/remote/frame_fuzz_drivers.h"
#include "testing/remote/frame_fuzz_fixture.h"

namespace mtest::frame_fuzz_run {
namespace {

using TClock = std::chrono::steady_clock;

// Every message of the corpus, one list.
std::vector<TBytes> AllFrames(const std::vector<TRecordedSession>& Corpus) {
  std::vector<TBytes> frames;
  for (const TRecordedSession& session : Corpus)
    frames.insert(frames.end(), session.Frames.begin(), session.Frames.end());
  return frames;
}

using FrameReaderFuzz = EngineTest;

TEST_F(FrameReaderFuzz, Run) {
  const std::vector<TBytes> frames = AllFrames(LoadCorpus(FuzzCorpusFolder()));
  ASSERT_FALSE(frames.empty());
  const std::uint64_t seed = FuzzSeed(8701);
  TFrameMutator mutator(seed);
  const morvat::TMD5Digest key = morvat::MD5DigestString("fuzzing key");
  const TClock::time_point end = TClock::now() + FuzzBudget();
  std::int64_t inputs = 0;
  TReaderListener listener;
  for (; TClock::now() < end; ++inputs) {
    TReaderInput input;
    std::string what;
    input.Bytes = mutator.Mutate(frames[mutator.Below(frames.size())],
                                 frames[mutator.Below(frames.size())], &what);
    input.Encrypted = mutator.Below(3) == 0;
    input.BendCipher = input.Encrypted && mutator.Below(2) == 0;
    input.CipherKey = key;
    input.PeerVersion = FuzzVersions()[mutator.Below(FuzzVersions().size())];
    input.FrameCap = mutator.Below(2) == 0 ? 1 << 20 : 65536;
    input.Seed = mutator.Random()();
    const std::string fault = ReadFrameInput(input, listener);
    if (!fault.empty()) {
      const std::string file = SaveFinding(
          "reader-" + std::to_string(seed) + "-" + std::to_string(inputs), {{input.Bytes}});
      FAIL() << "input " << inputs << " (" << what << (input.Encrypted ? " encrypted" : "")
             << "): " << fault << "; saved in " << file;
    }
  }
  std::cout << "frame reader: " << inputs << " inputs, seed " << seed << "\n";
}

using RequestHandlerFuzz = HandlerFuzzTest;

TEST_F(RequestHandlerFuzz, Run) {
  const std::vector<TRecordedSession> corpus = LoadCorpus(FuzzCorpusFolder());
  ASSERT_FALSE(corpus.empty());
  // The connections replayed: those with a message of a code aimed at.
  std::vector<const TRecordedSession*> aimed;
  for (const TRecordedSession& session : corpus)
    if (std::any_of(session.Frames.begin(), session.Frames.end(),
                    [](const TBytes& Frame) { return FuzzAimedAt(FrameCode(Frame)); }))
      aimed.push_back(&session);
  ASSERT_FALSE(aimed.empty());
  const std::uint64_t seed = FuzzSeed(8702);
  TFrameMutator mutator(seed);
  TReplaySettings settings = Settings();
  if (const char* replayed = std::getenv("MORVAT_FUZZ_REPLAY"); replayed != nullptr) {
    // A saved finding's connections, in order, or one file.
    std::vector<TRecordedSession> connections;
    if (std::filesystem::is_directory(replayed)) {
      connections = LoadCorpus(replayed);
    } else {
      std::ifstream in(replayed, std::ios::binary);
      const TBytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      connections.push_back({replayed, SplitFrames(bytes)});
    }
    for (const TRecordedSession& connection : connections) {
      EXPECT_EQ(ReplayFrames(settings, connection.Frames).Fault, "") << connection.Name;
      SweepDeadSessions();
    }
    EXPECT_EQ(GoodClient(), "");
    return;
  }
  if (const char* folder = std::getenv("MORVAT_FUZZ_FINDINGS"); folder != nullptr && *folder != 0)
    settings.LastInputFile = std::string(folder) + "/last-input.frames";
  // After every GoodClientEvery inputs a good client logs in, reads and logs
  // out; the inputs since the last one are kept for the report.
  constexpr int GoodClientEvery = 16;
  ASSERT_EQ(GoodClient(), "");
  SweepDeadSessions();
  const std::int64_t startKiB = ResidentKiB();
  // The bound of growth: the sanitizer's quarantine of freed memory (256 MiB)
  // and the server's caches, well below what a leak per input would reach.
  constexpr std::int64_t GrowthKiB = 512 * 1024;
  std::int64_t peakKiB = startKiB;
  std::deque<TReplay> recent;
  const TClock::time_point end = TClock::now() + FuzzBudget();
  std::int64_t inputs = 0;
  const auto report = [&](const std::string& Fault) {
    std::vector<std::vector<TBytes>> connections;
    std::string mutations;
    for (const TReplay& replay : recent) {
      connections.push_back(replay.Sent);
      mutations += replay.Mutations;
    }
    const std::string file = SaveFinding(
        "handlers-" + std::to_string(seed) + "-" + std::to_string(inputs), connections);
    ADD_FAILURE() << "after input " << inputs << ": " << Fault << "\nmutations:\n"
                  << mutations << "saved in " << file;
  };
  for (; TClock::now() < end; ++inputs) {
    const TRecordedSession& session = *aimed[mutator.Below(aimed.size())];
    recent.push_back(ReplayMutated(settings, session, corpus, mutator));
    if (recent.size() > GoodClientEvery) recent.pop_front();
    SweepDeadSessions();
    if (!recent.back().Fault.empty()) {
      report(recent.back().Fault + " (" + session.Name + ")");
      return;
    }
    if (inputs % GoodClientEvery == GoodClientEvery - 1) {
      const std::string fault = GoodClient();
      SweepDeadSessions();
      if (!fault.empty()) {
        report(fault);
        return;
      }
      peakKiB = std::max(peakKiB, ResidentKiB());
      if (peakKiB - startKiB > GrowthKiB) {
        report("resident size grew by " + std::to_string(peakKiB - startKiB) + " KiB");
        return;
      }
      recent.clear();
    }
  }
  EXPECT_EQ(GoodClient(), "");
  std::cout << "request handlers: " << inputs << " inputs, seed " << seed << ", resident "
            << startKiB << " KiB at the start, peak " << peakKiB << " KiB\n";
}

}  // namespace
}  // namespace mtest::frame_fuzz_run
