// The engine datasets' BLOB stream: reading and writing a memo of the
// active record through the cursor's BLOB handles, the pending value stored
// on post, the handles given back at post and cancel, and the stream's
// bounds and refusals.

#include "engine/components/blob_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/dataset_test_fixture.h"
#include "platform/dataset/errors.h"
#include "platform/rtl/streams.h"

namespace morvat {
namespace {

using namespace dataset;
using mtest::DatabaseErrorOf;
using mtest::FieldOf;
using mtest::TTableDataSet;

// The helpers build on one another: MakeNotes has to run before Notes can open the table, and
// Stream and AsBytes then work on the memo of whichever record is active. OpenBlobs shows whether
// a test left a handle behind in the cursor.
class BlobStreamTest : public mtest::DataSetTest {
 protected:
  // Notater: Id and a memo Notat; record n holds a memo of n x 10 bytes
  // ("0123456789" repeated), record 0 of none when Count is 0.
  void MakeNotes(std::int32_t Count) {
    MakeTable("Notater", {FieldOf("Id", dtInteger), FieldOf("Notat", dtBlob, 0, sbMemo)}, {}, Count,
              [](TMORVATCursor& Cursor, std::uint8_t* Record, std::int32_t N) {
                Cursor.PutField(1, Record, &N);
                // Each record gets a memo of its own length, so a size alone tells which record
                // was read: with a Count of 3 the first has 10 bytes and the last 30.
                const std::string note = Digits(N * 10);
                // PutBlob writes through the handle that this call opens in the record, so the
                // open has to come first.
                Cursor.OpenBlob(2, Record, BlobOpenWrite);
                Cursor.PutBlob(2, Record, 0, note.data(), static_cast<std::int32_t>(note.size()));
              });
  }
  static std::string Digits(std::size_t Length) {
    std::string text;
    // Whole tens are added until the text is long enough and the surplus is then cut: 12 gives
    // "012345678901", and 0 skips the loop and gives an empty string.
    while (text.size() < Length)
      text += "0123456789";
    return text.substr(0, Length);
  }
  TTableDataSet& Notes() {
    TTableDataSet& table = Table(u"Notater");
    table.Open();
    return table;
  }
  static TField* Memo(TTableDataSet& Table) { return Table.FieldByName(u"Notat"); }
  static std::unique_ptr<TMORVATBlobStream> Stream(TTableDataSet& Table, TBlobStreamMode Mode) {
    // The dataset returns its stream as the base class. The tests need Opened, Modified and
    // Truncate, so ownership is released and taken up again under the derived type; the cast is
    // unchecked and relies on the dataset making this kind of stream.
    std::unique_ptr<rtl::TStream> stream = Table.CreateBlobStream(Memo(Table), Mode);
    return std::unique_ptr<TMORVATBlobStream>(static_cast<TMORVATBlobStream*>(stream.release()));
  }
  // The BLOB buffers the cursor holds open.
  static int OpenBlobs(TTableDataSet& Table) {
    int count = 0;
    std::int32_t handle = 0;
    TMORVATHandleObject* object = nullptr;
    while (Table.Handle()->Blobs().BlobBuffers().NextObject(handle, object))
      ++count;
    return count;
  }
  static std::string AsBytes(TTableDataSet& Table) {
    return static_cast<TBlobField*>(Memo(Table))->AsBytes();
  }
};

TEST_F(BlobStreamTest, AWriteStreamStartsEmptyAndItsBytesArePostedWithTheRecord) {
  MakeNotes(10);
  TTableDataSet& table = Notes();
  // The last record holds 100 bytes, so a size of 0 after opening with bmWrite shows that an
  // existing value was emptied.
  table.Last();
  ASSERT_EQ(AsBytes(table), Digits(100));
  table.Edit();
  {
    // The stream lives in a block of its own because its destructor is what marks the field
    // modified; the checks below depend on it being gone.
    auto stream = Stream(table, bmWrite);
    EXPECT_EQ(stream->Size(), 0);
    EXPECT_EQ(stream->Write("abcdefghij", 10), 10);
  }
  // Pending in the record: the edit sees it, the table does not yet.
  EXPECT_TRUE(static_cast<TBlobField*>(Memo(table))->Modified());
  EXPECT_EQ(AsBytes(table), "abcdefghij");
  EXPECT_TRUE(table.Modified());
  table.Post();
  EXPECT_EQ(OpenBlobs(table), 0);
  EXPECT_FALSE(static_cast<TBlobField*>(Memo(table))->Modified());

  TTableDataSet& other = Notes();
  other.Last();
  EXPECT_EQ(AsBytes(other), "abcdefghij");
}

TEST_F(BlobStreamTest, AReadStreamReadsTheWholeValueInPiecesThenNothing) {
  MakeNotes(10);
  TTableDataSet& table = Notes();
  table.Last();
  auto stream = Stream(table, bmRead);
  EXPECT_EQ(stream->Size(), 100);
  std::string read;
  // The buffer is smaller than the value on purpose: 100 bytes come as three pieces of 32, which
  // make 96, then the remaining 4, then 0 at the end.
  char piece[32];
  std::vector<std::int64_t> counts;
  for (;;) {
    const std::int64_t count = stream->Read(piece, sizeof piece);
    // The count is stored before the loop is left, so the closing 0 is part of the expected list.
    counts.push_back(count);
    if (count == 0) break;
    read.append(piece, static_cast<std::size_t>(count));
  }
  EXPECT_EQ(counts, (std::vector<std::int64_t>{32, 32, 32, 4, 0}));
  EXPECT_EQ(read, Digits(100));
  // Reading changes nothing; the handle goes with the stream.
  stream.reset();
  EXPECT_EQ(OpenBlobs(table), 0);
  EXPECT_EQ(table.State(), dsBrowse);
  EXPECT_FALSE(table.Modified());
}

TEST_F(BlobStreamTest, SeeksSizesAndCountsOutsideTheBoundsMoveNothing) {
  MakeNotes(2);
  TTableDataSet& table = Notes();
  table.Last();  // 20 bytes
  table.Edit();
  auto stream = Stream(table, bmReadWrite);
  // A write past a seek beyond the end leaves a zeroed gap.
  EXPECT_EQ(stream->Seek(5, rtl::soEnd), 25);
  EXPECT_EQ(stream->Write("xy", 2), 2);
  EXPECT_EQ(stream->Size(), 27);
  // Filling with '?' first means that the five zero bytes found in the gap must have come from the
  // stream and not from the string itself.
  std::string all(27, '?');
  stream->SetPosition(0);
  EXPECT_EQ(stream->Read(all.data(), 27), 27);
  EXPECT_EQ(all, Digits(20) + std::string(5, '\0') + "xy");

  // From position 3 a step of -4 would land on -1. Every refused call below must leave this
  // position and the size of 27 as they are.
  stream->SetPosition(3);
  struct TCase {
    const char* Name;
    std::function<void()> Call;
  };
  // Held in 64 bits, so that max + 1 is a real value of 2^31 that reaches the stream instead of
  // overflowing in the test.
  const std::int64_t max = std::numeric_limits<std::int32_t>::max();
  // In the overflow case the end at 27 plus the largest 64-bit offset has no 64-bit result, so the
  // bound has to be tested without relying on a wrapped sum.
  const std::vector<TCase> refused = {
      {"before the start", [&] { stream->Seek(-4, rtl::soCurrent); }},
      {"negative offset", [&] { stream->Seek(-1, rtl::soBeginning); }},
      {"beyond 2^31 - 1", [&] { stream->Seek(max + 1, rtl::soBeginning); }},
      {"64-bit overflow",
       [&] { stream->Seek(std::numeric_limits<std::int64_t>::max(), rtl::soEnd); }},
      {"size beyond 2^31 - 1", [&] { stream->SetSize(max + 1); }},
      {"negative size", [&] { stream->SetSize(-1); }},
  };
  for (const TCase& c : refused) {
    EXPECT_THROW(c.Call(), rtl::EStreamError) << c.Name;
    EXPECT_EQ(stream->Position(), 3) << c.Name;
    EXPECT_EQ(stream->Size(), 27) << c.Name;
  }
  // Counts of zero or less are no error, unlike the seeks and sizes above: they give 0 and leave
  // the position alone.
  char byte = 0;
  EXPECT_EQ(stream->Read(&byte, 0), 0);
  EXPECT_EQ(stream->Read(&byte, -5), 0);
  EXPECT_EQ(stream->Write(&byte, 0), 0);
  EXPECT_EQ(stream->Write(&byte, -5), 0);
  EXPECT_EQ(stream->Position(), 3);
}

TEST_F(BlobStreamTest, SettingTheSameSizeMarksNothing) {
  MakeNotes(3);
  TTableDataSet& table = Notes();
  table.Last();
  table.Edit();
  {
    // Record 3 holds 30 bytes, so setting 30 changes nothing. The stream opened the BLOB itself
    // and therefore releases the handle when it goes, which the count of 0 confirms.
    auto stream = Stream(table, bmReadWrite);
    stream->SetSize(30);
    EXPECT_FALSE(stream->Modified());
  }
  EXPECT_FALSE(static_cast<TBlobField*>(Memo(table))->Modified());
  EXPECT_FALSE(table.Modified());
  EXPECT_EQ(OpenBlobs(table), 0);
  {
    // The same edit is still running. Going from 30 to 12 is a real change that keeps the first 12
    // bytes, pending until the post.
    auto stream = Stream(table, bmReadWrite);
    stream->SetSize(12);
    EXPECT_TRUE(stream->Modified());
  }
  EXPECT_EQ(AsBytes(table), Digits(12));
  table.Post();
  EXPECT_EQ(AsBytes(table), Digits(12));
}

TEST_F(BlobStreamTest, AStreamOnAnEmptyDataSetMovesNothing) {
  // Without records there is no active buffer, so the stream is made without an error but stays
  // closed.
  MakeNotes(0);
  TTableDataSet& table = Notes();
  auto stream = Stream(table, bmRead);
  EXPECT_FALSE(stream->Opened());
  char bytes[4];
  EXPECT_EQ(stream->Read(bytes, 4), 0);
  EXPECT_EQ(stream->Write("abcd", 4), 0);
  EXPECT_EQ(stream->Size(), 0);
}

TEST_F(BlobStreamTest, WritingNeedsAModifiableFieldAndAnEditState) {
  MakeNotes(2);
  TTableDataSet& table = Notes();
  // The dataset has only been opened, so both writing modes are refused because of its state.
  EXPECT_EQ(DatabaseErrorOf([&] { Stream(table, bmWrite); }),
            "Dataset is not in edit or insert mode");
  EXPECT_EQ(DatabaseErrorOf([&] { Stream(table, bmReadWrite); }),
            "Dataset is not in edit or insert mode");
  Memo(table)->SetReadOnly(true);
  // Editing removes the state as a reason for refusal, which leaves the read-only field as the
  // only one.
  table.Edit();
  EXPECT_EQ(DatabaseErrorOf([&] { Stream(table, bmWrite); }), "Field 'Notat' cannot be modified");
  table.Cancel();
  // Nothing stayed open behind the refusals.
  EXPECT_EQ(OpenBlobs(table), 0);
}

TEST_F(BlobStreamTest, AStreamOpenForReadingTakesNoWrite) {
  MakeNotes(2);
  TTableDataSet& table = Notes();
  table.Edit();
  {
    // The dataset is in edit state here, so what blocks the writes is the bmRead mode alone.
    auto stream = Stream(table, bmRead);
    EXPECT_EQ(stream->Write("abc", 3), 0);
    EXPECT_EQ(stream->Position(), 0);
    EXPECT_FALSE(stream->Modified());
    // On a writable BLOB this would empty the value, as the position is 0, and the next call would
    // set it to 2 bytes. Here both return without an error and the size stays 10.
    stream->Truncate();
    stream->SetSize(2);
    EXPECT_FALSE(stream->Modified());
    EXPECT_EQ(stream->Size(), 10);
  }
  EXPECT_FALSE(static_cast<TBlobField*>(Memo(table))->Modified());
  EXPECT_EQ(OpenBlobs(table), 0);
  table.Cancel();
  EXPECT_EQ(AsBytes(table), Digits(10));
}

TEST_F(BlobStreamTest, EditsThroughStreamsLeaveNoHandleOpen) {
  MakeNotes(3);
  TTableDataSet& table = Notes();
  // One handle lost per round would add up to 300, so the count after each loop shows a leak on
  // the cancel, post or append path.
  for (int round = 0; round < 300; ++round) {
    table.Edit();
    static_cast<TBlobField*>(Memo(table))->SetAsBytes("cancelled " + std::to_string(round));
    table.Cancel();
  }
  EXPECT_EQ(OpenBlobs(table), 0);
  EXPECT_EQ(AsBytes(table), Digits(10));
  for (int round = 0; round < 300; ++round) {
    table.Edit();
    static_cast<TBlobField*>(Memo(table))->SetAsBytes("posted " + std::to_string(round));
    table.Post();
  }
  EXPECT_EQ(OpenBlobs(table), 0);
  EXPECT_EQ(AsBytes(table), "posted 299");
  for (int round = 0; round < 300; ++round) {
    table.Append();
    static_cast<TBlobField*>(Memo(table))->SetAsBytes("appended " + std::to_string(round));
    // Even rounds post and odd ones cancel. The final round, 299, is cancelled, so the last record
    // stored is that of round 298.
    if (round % 2 == 0)
      table.Post();
    else
      table.Cancel();
  }
  EXPECT_EQ(OpenBlobs(table), 0);
  table.Last();
  EXPECT_EQ(AsBytes(table), "appended 298");
}

TEST_F(BlobStreamTest, AStreamThatHadToOpenAHandleKeepsItsWrittenValue) {
  MakeNotes(2);
  TTableDataSet& table = Notes();
  table.Edit();
  auto* memo = static_cast<TBlobField*>(Memo(table));
  // This leaves both a modified field and an open handle in the record; the next step takes away
  // only the handle.
  memo->SetAsBytes("first");
  // The record's handle goes (as a cancel of its BLOB changes would free
  // it) while the field is still marked modified.
  table.Handle()->FreeBlob(2, table.ActiveBuffer());
  ASSERT_TRUE(memo->Modified());
  {
    // The stream has to open a handle itself although the field counts as modified. Because it
    // writes, that handle must stay in the record when the stream is freed, or "second" would be
    // lost before the post.
    auto stream = Stream(table, bmWrite);
    EXPECT_EQ(stream->Write("second", 6), 6);
  }
  EXPECT_EQ(AsBytes(table), "second");
  table.Post();
  EXPECT_EQ(OpenBlobs(table), 0);
  EXPECT_EQ(AsBytes(table), "second");
}

TEST_F(BlobStreamTest, ClosingOrSwitchingTheBuffersDetachesLiveStreams) {
  MakeNotes(3);
  TTableDataSet& table = Notes();
  auto stream = Stream(table, bmRead);
  char bytes[4];
  // Four of the memo's 10 bytes are read, so six remain and the 0 after closing comes from the
  // detachment, not from reaching the end.
  ASSERT_EQ(stream->Read(bytes, 4), 4);
  table.Close();
  EXPECT_EQ(stream->Read(bytes, 4), 0);
  EXPECT_EQ(stream->Write("abcd", 4), 0);
  EXPECT_EQ(stream->Size(), 0);
  // Freeing it releases nothing in a cursor that is gone.
  stream.reset();

  table.Open();
  table.Edit();
  stream = Stream(table, bmWrite);
  ASSERT_EQ(stream->Write("abcd", 4), 4);
  // The stream outlives both the cancel and the close, and by then its written "abcd" must no
  // longer reach the record.
  table.Cancel();
  table.Close();
  EXPECT_EQ(stream->Write("abcd", 4), 0);
  stream.reset();
  table.Open();
  EXPECT_EQ(AsBytes(table), Digits(10));
}

TEST_F(BlobStreamTest, AFailingReleaseGoesToTheExceptionHandler) {
  MakeNotes(2);
  TTableDataSet& table = Notes();
  std::vector<std::string> handled;
  // The destructor never raises, so the test can see the failure only by taking the place of the
  // application's handler.
  dataset::SetApplicationExceptionHandler([&](dataset::TObject*, std::exception_ptr E) {
    try {
      // An exception_ptr gives no access to its message, so it is thrown again and caught.
      std::rethrow_exception(E);
    } catch (const std::exception& Error) {
      handled.push_back(Error.what());
    }
  });
  {
    auto stream = Stream(table, bmRead);
    // The handle goes behind the stream's back.
    table.Handle()->FreeBlob(2, table.ActiveBuffer());
  }
  // The handler holds a reference to the local vector, so it has to be taken out before the test
  // returns.
  dataset::SetApplicationExceptionHandler({});
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_NE(handled[0].find("10030"), std::string::npos) << handled[0];
}

}  // namespace
}  // namespace morvat
