// A BLOB stream works on one record buffer of the window; once that buffer
// holds another record (a scroll, a refill, the ring's rebuild) or is freed,
// the stream refuses every call and its destructor writes nothing.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/dataset/data_source.h"
#include "platform/dataset/dataset.h"
#include "platform/rtl/streams.h"
#include "testing/dataset/dataset_fixture.h"

namespace dataset {
namespace {

using mtest::MakeStore;
using mtest::TMemoryDataSet;

class BlobStreams : public testing::Test {
 protected:
  void SetUp() override {
    DS = new TMemoryDataSet(&Owner, MakeStore(10));
    Link.SetBufferCount(3);
    Link.SetDataSource(&Source);
    Source.SetDataSet(DS);
    DS->Open();
    Note = DS->FieldByName(u"Note");
  }
  std::unique_ptr<rtl::TStream> Stream(TBlobStreamMode Mode) {
    return DS->CreateBlobStream(Note, Mode);
  }
  void ExpectGone(const std::function<void()>& Call) {
    try {
      Call();
      ADD_FAILURE();
    } catch (const rtl::EDatabaseError& e) {
      EXPECT_STREQ(e.what(), "The record of this BLOB stream is no longer in its buffer");
    }
  }
  // Every record's note as the store keeps it.
  std::vector<std::u16string> Notes() {
    std::vector<std::u16string> notes;
    for (DS->First(); !DS->Eof(); DS->Next())
      notes.push_back(Note->AsString());
    return notes;
  }

  TComponent Owner{nullptr};
  TDataSource Source{nullptr};
  mtest::TSpyLink Link;
  TMemoryDataSet* DS = nullptr;
  TField* Note = nullptr;
};

TEST_F(BlobStreams, AStreamOutlivingItsRecordRefusesEveryCall) {
  const std::vector<std::u16string> before = Notes();
  DS->First();
  std::unique_ptr<rtl::TStream> reading = Stream(bmRead);
  char bytes[4] = {};
  EXPECT_EQ(reading->Read(bytes, 3), 3);
  EXPECT_EQ(std::string(bytes, 3), "not");
  DS->MoveBy(3);  // record 1 leaves the window; its buffer takes record 4
  ExpectGone([&] { reading->Read(bytes, 1); });
  ExpectGone([&] { reading->Seek(0, rtl::soBeginning); });
  reading.reset();

  // Written, then the edit is cancelled: the buffer is refilled.
  DS->Edit();
  std::unique_ptr<rtl::TStream> writing = Stream(bmWrite);
  writing->WriteBuffer("lost", 4);
  DS->Cancel();
  ExpectGone([&] { writing->WriteBuffer("x", 1); });
  writing.reset();  // writes nothing, into no record

  // Written, then posted while the stream still lives.
  DS->Edit();
  DS->FieldByName(u"Name")->SetAsString(u"posted");
  writing = Stream(bmWrite);
  writing->WriteBuffer("late", 4);
  DS->Post();
  writing.reset();
  EXPECT_FALSE(DS->Modified());

  // The ring rebuilt, as an index change does: the buffers are freed.
  reading = Stream(bmRead);
  DS->ReplaceRecordBuffers();
  ExpectGone([&] { reading->Read(bytes, 1); });
  reading.reset();  // touches no freed buffer (the address sanitizer watches)
  DS->Refresh();
  EXPECT_EQ(Notes(), before);
}

TEST_F(BlobStreams, AStreamOfTheCurrentRecordWritesOnFreeing) {
  DS->MoveBy(2);
  DS->Edit();
  {
    std::unique_ptr<rtl::TStream> writing = Stream(bmWrite);
    writing->WriteBuffer("fresh", 5);
    EXPECT_EQ(writing->Position(), 5);
    // Positions below 0 are refused; a position plus a count beyond the
    // 64-bit range is refused before anything is written.
    EXPECT_THROW(writing->Seek(-6, rtl::soCurrent), rtl::EStreamError);
    EXPECT_EQ(writing->Position(), 5);
    writing->Seek(std::numeric_limits<std::int64_t>::max() - 1, rtl::soBeginning);
    EXPECT_THROW(writing->Write("xy", 2), rtl::EStreamError);
    writing->SetPosition(0);
  }
  EXPECT_TRUE(DS->Modified());
  EXPECT_EQ(Note->AsString(), u"fresh");
  DS->Post();
  EXPECT_EQ(Note->AsString(), u"fresh");
  EXPECT_THROW(Stream(bmWrite), rtl::EDatabaseError);  // browsing: not editing
  Note->SetReadOnly(true);
  DS->Edit();
  EXPECT_THROW(Stream(bmReadWrite), rtl::EDatabaseError);
  DS->Cancel();
}

// Records the BLOB fields whose BLOB the end of an edit closes.
class TClosingDataSet : public TMemoryDataSet {
 public:
  using TMemoryDataSet::TMemoryDataSet;
  std::vector<TField*> Closed;

 protected:
  void CloseBlob(TField* Field) override {
    Closed.push_back(Field);
    TMemoryDataSet::CloseBlob(Field);
  }
};

// Post and Cancel close the BLOB of exactly the BLOB fields a stream marked
// modified, and clear the marks; the other fields are left alone.
TEST(BlobMarks, TheEndOfAnEditClosesOnlyTheMarkedBlobs) {
  struct Case {
    const char* Name;
    bool Post;
    bool Marked;
  };
  const Case cases[] = {
      {"post, marked", true, true},
      {"post, unmarked", true, false},
      {"cancel, marked", false, true},
      {"cancel, unmarked", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TComponent owner{nullptr};
    auto* ds = new TClosingDataSet(&owner, MakeStore(3));
    ds->Open();
    auto* note = static_cast<TBlobField*>(ds->FieldByName(u"Note"));
    ds->Edit();
    ds->FieldByName(u"Name")->SetAsString(u"changed");
    if (c.Marked) note->SetModified(true);
    if (c.Post)
      ds->Post();
    else
      ds->Cancel();
    EXPECT_EQ(ds->Closed, c.Marked ? std::vector<TField*>{note} : std::vector<TField*>{});
    EXPECT_FALSE(note->Modified());
  }
}

}  // namespace
}  // namespace dataset
