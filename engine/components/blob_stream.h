#pragma once

#include <cstdint>

#include "platform/dataset/dataset_types.h"
#include "platform/rtl/streams.h"

namespace dataset {
class TBlobField;
class TField;
}  // namespace dataset

namespace morvat {

class TMORVATBaseDataSet;
class TMORVATCursor;

// The stream an engine dataset hands out for a BLOB field: it works on the
// field's BLOB in the record buffer that was active when it was made,
// through the cursor's BLOB handles, which keep a written value pending in
// the record until it is posted.
//
// Making it opens the BLOB, unless the field was already changed by a
// stream and still has its open handle in the record (then that is used):
// for reading with bmRead, else for writing, which needs a field that may be
// modified and a dataset in dsEdit, dsInsert or dsSetKey. bmWrite empties the
// value. Without an active buffer the stream stays closed.
//
// Freeing it: a stream that changed the value marks the field modified (the
// dataset closes the BLOB at post or cancel) and keeps the handle pending
// in the record; a stream that opened the BLOB itself and changed nothing,
// or that works on the filter or old-value buffer, releases it. A change is
// then announced to the dataset. Failures on the way go to the dataset's
// exception handling: the destructor never raises.
//
// Positions and sizes are 64-bit and lie within 0 .. 2^31 - 1; a seek or a
// size outside raises rtl::EStreamError and changes nothing. A BLOB open for
// reading takes no writes (Write gives 0). When the dataset closes or lays
// its buffers out anew the stream is detached: it then reads and writes
// nothing and releases nothing.
class TMORVATBlobStream : public rtl::TStream {
 public:
  TMORVATBlobStream(dataset::TField* Field, dataset::TBlobStreamMode Mode);
  ~TMORVATBlobStream() override;

  std::int64_t Read(void* Buffer, std::int64_t Count) override;
  std::int64_t Write(const void* Buffer, std::int64_t Count) override;
  std::int64_t Seek(std::int64_t Offset, rtl::TSeekOrigin Origin) override;
  // The BLOB's size; 0 when not opened.
  std::int64_t Size() override;
  void SetSize(std::int64_t NewSize) override;
  // Cuts the BLOB at the position.
  void Truncate();

  bool Opened() const { return FOpened; }
  bool Modified() const { return FModified; }

  // The dataset lets go of its buffers.
  void Detach() noexcept;

 private:
  // The cursor while the stream has a BLOB to work on; null otherwise.
  TMORVATCursor* Cursor() const;
  // Whether the BLOB is open for writing in the cursor.
  bool Writable() const;

  dataset::TBlobField* FField = nullptr;
  TMORVATBaseDataSet* FDataSet = nullptr;
  std::uint8_t* FBuffer = nullptr;
  std::int32_t FFieldNo = 0;
  // The dataset's fields are the cursor's physical fields.
  bool FPhysical = false;
  // The field had been modified, but the cursor held no handle for it.
  bool FNeedHandle = false;
  // The stream opened the BLOB itself (rather than using the record's open
  // handle).
  bool FOwnHandle = false;
  bool FOpened = false;
  bool FModified = false;
  // Made on the filter or old-value buffer.
  bool FPassingBuffer = false;
  std::int64_t FPosition = 0;
};

}  // namespace morvat
