// The fuzzers' corpus and their findings: the corpus holds a request of
// every code the database server serves, the same seed gives the same
// inputs, and every input that once made a fault, made a row here, is sent
// to the server, which answers it and then serves a good client.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/base/error_codes.h"
#include "engine/server/server_test_client.h"
#include "engine/storage/remote_codes.h"
#include "testing/remote/frame_fuzz.h"
#include "testing/remote/frame_fuzz_drivers.h"
#include "testing/remote/frame_fuzz_fixture.h"

namespace mtest::frame_fuzz_test {
namespace {

// The request codes of the database server's request table.
std::set<std::uint16_t> ServedCodes() {
  std::set<std::uint16_t> codes = {0,   1,   10,  20,  30,   40,   41,   840,  900,
                                   901, 990, 1090, 1100, 1240, 1250, 1251, 451};
  for (std::uint16_t code = 50; code <= 130; code += 10)
    codes.insert(code);
  codes.insert({131, 132, 133});
  for (std::uint16_t code = 140; code <= 450; code += 10)
    codes.insert(code);
  for (std::uint16_t code = 470; code <= 760; code += 10)
    codes.insert(code);
  for (std::uint16_t code = 790; code <= 830; code += 10)
    codes.insert(code);
  for (std::uint16_t code = 1270; code <= 1360; code += 10)
    codes.insert(code);
  return codes;
}

TEST(FrameFuzzCorpus, HoldsARequestOfEveryServedCode) {
  const std::vector<TRecordedSession> corpus = LoadCorpus(FuzzCorpusFolder());
  ASSERT_FALSE(corpus.empty());
  std::set<std::uint16_t> seen;
  for (const TRecordedSession& session : corpus) {
    // Each recorded connection opens with its connect or reconnect.
    const std::uint16_t first = FrameCode(session.Frames.front());
    EXPECT_TRUE(first == 0 || first == 10) << session.Name;
    for (const TBytes& frame : session.Frames) {
      EXPECT_TRUE(IsWholeFrame(frame, 16 << 20)) << session.Name;
      seen.insert(FrameCode(frame));
    }
  }
  std::string missing;
  for (const std::uint16_t code : ServedCodes())
    if (seen.count(code) == 0) missing += " " + std::to_string(code);
  EXPECT_EQ(missing, "");
}

TEST(FrameFuzzMutator, TheSameSeedGivesTheSameInputs) {
  const std::vector<TRecordedSession> corpus = LoadCorpus(FuzzCorpusFolder());
  ASSERT_FALSE(corpus.empty());
  const auto inputs = [&](std::uint64_t Seed) {
    TFrameMutator mutator(Seed);
    std::vector<TBytes> made;
    for (int i = 0; i < 200; ++i) {
      const TRecordedSession& session = corpus[mutator.Below(corpus.size())];
      made.push_back(mutator.Mutate(session.Frames[mutator.Below(session.Frames.size())],
                                    session.Frames.front()));
    }
    return made;
  };
  const std::vector<TBytes> first = inputs(5);
  EXPECT_EQ(inputs(5), first);
  EXPECT_NE(inputs(6), first);
  // Mutations change the bytes (some may by chance not, not most).
  std::size_t changed = 0;
  TFrameMutator mutator(7);
  for (const TRecordedSession& session : corpus)
    for (const TBytes& frame : session.Frames)
      changed += mutator.Mutate(frame, frame) != frame ? 1 : 0;
  std::size_t total = 0;
  for (const TRecordedSession& session : corpus)
    total += session.Frames.size();
  EXPECT_GT(changed * 10, total * 9);
}

// The inputs that made faults, as rows: each request names a cursor that
// was created on the database "Kunder" and never opened, and carries after
// the cursor the parameters of the corpus's first request of its code. The
// server answers 11308 and then serves a good client.
struct TFindingRow {
  const char* Name;
  std::uint16_t Code;
};

const TFindingRow FindingRows[] = {
    // The server asserted (a null table in a release build) when it moved a
    // cursor that was never opened.
    {"set to begin on a cursor never opened", 190},
    {"next records on a cursor never opened", 250},
    {"a block read on a cursor never opened", 1290},
    {"a BLOB opened on a cursor never opened", 640},
    // ... and when it added a filter to one.
    {"a callback filter on a cursor never opened", 730},
    {"an expression filter on a cursor never opened", 720},
};

// The parameters after the first (the cursor) of the corpus's first request
// of the code.
TBytes RecordedParamsAfterCursor(const std::vector<TRecordedSession>& Corpus, std::uint16_t Code) {
  for (const TRecordedSession& session : Corpus)
    for (const TBytes& frame : session.Frames) {
      if (FrameCode(frame) != Code) continue;
      const std::vector<std::size_t> params = ParameterOffsets(frame);
      if (params.empty()) continue;
      const std::size_t end = 27 + static_cast<std::size_t>(FrameParamSize(frame));
      const std::size_t from = params.size() > 1 ? params[1] : end;
      return TBytes(frame.begin() + static_cast<std::ptrdiff_t>(from),
                    frame.begin() + static_cast<std::ptrdiff_t>(end));
    }
  ADD_FAILURE() << "the corpus has no request " << Code;
  return {};
}

using FrameFuzzFindings = HandlerFuzzTest;

TEST_F(FrameFuzzFindings, RequestsOnACursorNeverOpenedAreRefused) {
  const std::vector<TRecordedSession> corpus = LoadCorpus(FuzzCorpusFolder());
  for (const TFindingRow& row : FindingRows) {
    SCOPED_TRACE(row.Name);
    {
      TClient client(FPort);
      ASSERT_EQ(client.Connect().Code, 0);
      ASSERT_EQ(client.Login("Admin", "KeqWorp").Code, 0);
      const TReply opened =
          client.Request(morvat::REQUEST_OPENDATADIR, Concat({ParamString("Kunder"), Boolean(false)}));
      ASSERT_EQ(opened.Code, 0);
      const TReply created =
          client.Request(morvat::REQUEST_CREATECURSOR, ParamInteger(opened.Int(0)));
      ASSERT_EQ(created.Code, 0);
      const TReply reply = client.Request(
          row.Code,
          Concat({ParamInteger(created.Int(0)), RecordedParamsAfterCursor(corpus, row.Code)}));
      EXPECT_TRUE(reply.Got);
      EXPECT_EQ(reply.Code, morvat::ErrInvalidRequest);
      // The session goes on.
      EXPECT_EQ(client.Request(morvat::REQUEST_GETTABLENAMES, ParamInteger(opened.Int(0))).Code, 0);
      client.Send(morvat::REQUEST_LOGOUT);
      EXPECT_TRUE(client.Raw().WaitClosed(20000));
    }
    EXPECT_EQ(GoodClient(), "");
  }
}

// Rows taken from the corpus as the fuzzer took them: a recorded connection
// replayed up to its first request of the code, whose parameter of that
// index gets the value; that request's reply code is the expected one.
struct TChangedParamRow {
  const char* Name;
  std::uint16_t Code;
  std::size_t Param;
  std::int32_t Value;
  std::uint16_t Expected;
};

const TChangedParamRow ChangedParamRows[] = {
    // The SQL parser counted columns on from the client's offset into a
    // signed overflow.
    {"a prepare's column offset of 2^31-1", 800, 6, 0x7FFFFFFF, morvat::ErrInvalidRequest},
    {"a prepare's line offset of 2^31-1", 800, 5, 0x7FFFFFFF, morvat::ErrInvalidRequest},
};

TEST_F(FrameFuzzFindings, ChangedParametersOfRecordedRequests) {
  const std::vector<TRecordedSession> corpus = LoadCorpus(FuzzCorpusFolder());
  for (const TChangedParamRow& row : ChangedParamRows) {
    SCOPED_TRACE(row.Name);
    // The first connection that makes the request without a callback on
    // the way.
    const TRecordedSession* found = nullptr;
    std::size_t at = 0;
    for (const TRecordedSession& session : corpus) {
      for (at = 0; at < session.Frames.size(); ++at) {
        const std::uint16_t code = FrameCode(session.Frames[at]);
        if (code == row.Code || code == morvat::REQUEST_CALLBACKRESPONSE) break;
      }
      if (at < session.Frames.size() && FrameCode(session.Frames[at]) == row.Code) {
        found = &session;
        break;
      }
    }
    ASSERT_NE(found, nullptr);
    {
      TClient client(FPort);
      for (std::size_t i = 0; i < at; ++i) {
        ASSERT_TRUE(client.Raw().Send(found->Frames[i]));
        const std::uint16_t code = FrameCode(found->Frames[i]);
        if (code == morvat::REQUEST_PING) continue;
        ASSERT_EQ(client.Read().Code, 0) << found->Name << " #" << i;
      }
      TBytes changed = found->Frames[at];
      const std::vector<std::size_t> params = ParameterOffsets(changed);
      ASSERT_GT(params.size(), row.Param);
      ASSERT_EQ(LittleEndian(changed, params[row.Param], 4), 4u);
      for (int i = 0; i < 4; ++i)
        changed[params[row.Param] + 4 + i] = static_cast<std::uint8_t>(
            static_cast<std::uint32_t>(row.Value) >> (8 * i));
      ASSERT_TRUE(client.Raw().Send(changed));
      const TReply reply = client.Read();
      EXPECT_TRUE(reply.Got);
      EXPECT_EQ(reply.Code, row.Expected);
    }
    SweepDeadSessions();
    EXPECT_EQ(GoodClient(), "");
  }
}

}  // namespace
}  // namespace mtest::frame_fuzz_test
