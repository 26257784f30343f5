/*
 * Exercises whole-file copies in both directions and checks the bytes, positions, progress reports
 * and error codes they leave behind. Most tests build a copy in a memory file, then restore or
 * skip it, or pull it apart with zlib directly so that the format is not judged by the engine's
 * own reader. Damaged streams are made by cutting a good copy or by appending hand-made chunks to
 * a bare header. The later tests use files on disk, where plain copies may take another path and
 * where names go through the registry. A copy out of a stream starts at the handle's current
 * position, so a stream just written must be rewound first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_error.h"
#include "engine/storage/engine_manager.h"
#include "engine/storage/file_registry.h"
#include "engine/storage/shared_file.h"
#include "engine/storage/test_engine.h"

namespace morvat::file_copy_test {
namespace {

using TBytes = std::vector<std::uint8_t>;

// MD5 of "MORVAT_COMP", the marker of a compressed copy.
const TBytes MarkerBytes = {0xdf, 0xe2, 0xb4, 0x97, 0xf4, 0x58, 0x66, 0x28,
                            0x01, 0xa7, 0x02, 0xf6, 0xc0, 0x11, 0x76, 0x47};

// Bytes that deflate somewhat, as table files do.
TBytes Source(std::size_t Count) {
  // The generator has a fixed seed, so equal counts give equal bytes, and a shorter source is a
  // prefix of a longer one. Tests can therefore call this again instead of keeping the bytes.
  TBytes bytes(Count);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < Count; ++i) {
    // Unsigned arithmetic wraps by definition. One byte in seven comes from this state, and the
    // others repeat in runs of about a hundred, so the data shrinks but not to almost nothing.
    state = state * 1103515245u + 12345u;
    bytes[i] =
        (i % 7 == 0) ? static_cast<std::uint8_t>(state >> 24) : static_cast<std::uint8_t>(i / 100);
  }
  return bytes;
}

// Builds the length that precedes a chunk, low byte first: 65570 (0x10022) gives 22 00 01 00 in
// hexadecimal. Tests use it to forge lengths that the writer would not produce.
TBytes LittleEndian32(std::uint32_t Value) {
  return {static_cast<std::uint8_t>(Value), static_cast<std::uint8_t>(Value >> 8),
          static_cast<std::uint8_t>(Value >> 16), static_cast<std::uint8_t>(Value >> 24)};
}

TBytes Deflated(const TBytes& Bytes) {
  // zlib uses this variable both ways: it goes in as the room available and comes back as the
  // bytes written, hence the second resize.
  uLongf length = ::compressBound(Bytes.size());
  TBytes out(length);
  EXPECT_EQ(::compress2(out.data(), &length, Bytes.data(), Bytes.size(), 6), Z_OK);
  out.resize(length);
  return out;
}

TBytes Inflated(const std::uint8_t* Data, std::size_t Count) {
  // The room is 1 MiB, sixteen times what a chunk may hold, so an oversized chunk still inflates
  // here and is caught by the caller's own size check.
  TBytes out(1 << 20);
  uLongf length = out.size();
  EXPECT_EQ(::uncompress(out.data(), &length, Data, Count), Z_OK);
  out.resize(length);
  return out;
}

// Matches a call that raises the engine error.
auto Raises(TMORVATErrorCode Code) {
  // Throws calls the callable it is given, so the tests pass a lambda. Copies report some failures
  // as a negated code and raise others; this matcher is for the raised ones.
  return testing::Throws<EMORVATEngineError>(
      testing::Property(&EMORVATEngineError::ErrorCode, Code));
}

// A memory file that counts its reads.
class TCountingFile : public TMORVATMemoryFile {
 public:
  using TMORVATMemoryFile::TMORVATMemoryFile;
  std::int32_t Read(std::int32_t FileHandle, void* Buffer, std::int32_t NumBytes) override {
    // Counted before the call is passed on, so a read at the end of the file that returns 0 counts
    // too.
    ++Reads;
    return TMORVATMemoryFile::Read(FileHandle, Buffer, NumBytes);
  }
  std::int32_t Reads = 0;
};

// One file of a test with the handle it is used through.
struct TOpenFile {
  std::unique_ptr<TMORVATFile> File;
  std::int32_t Handle = 0;

  TBytes Contents() const {
    TBytes bytes(static_cast<std::size_t>(File->FileSize()));
    // Reading the contents moves the handle's position, so a test that checks the position must do
    // so before it asks for the contents of the same file.
    File->Seek(Handle, 0, FileSeekFromBeginning);
    // A failed read returns a negative count; without the clamp, the conversion to an unsigned
    // size would ask for an enormous vector.
    bytes.resize(
        std::max(0, File->Read(Handle, bytes.data(), static_cast<std::int32_t>(bytes.size()))));
    return bytes;
  }
  void Append(const TBytes& Bytes) const {
    // A fatal assertion needs a function returning void and leaves only that function, so the
    // calling test runs on after a failure here.
    ASSERT_EQ(File->Write(Handle, Bytes.data(), static_cast<std::int32_t>(Bytes.size())),
              static_cast<std::int32_t>(Bytes.size()));
  }
  std::int64_t Position() const { return File->Seek(Handle, 0, FileSeekFromCurrent); }
  void Rewind() const { File->Seek(Handle, 0, FileSeekFromBeginning); }
};

class FileCopyTest : public mtest::EngineTest {
 protected:
  TOpenFile Memory(std::string_view Name, const TBytes& Bytes = {}) {
    TOpenFile file{std::make_unique<TMORVATMemoryFile>(Engine(), Name)};
    file.Handle = file.File->CreateNew();
    // The position is now behind the bytes. With no bytes this is a write of 0, which ends the
    // file at its position, harmless in a new file.
    file.Append(Bytes);
    return file;
  }
  // A copy of the source at the level, as written into a stream.
  TBytes CopyOf(const TBytes& Bytes, std::uint8_t Level) {
    const TOpenFile from = Memory("from", Bytes);
    const TOpenFile stream = Memory("stream");
    // The source needs no rewind because CopyToHandle seeks it to its start itself; the stream is
    // written from wherever it stands.
    EXPECT_EQ(Engine().CopyToHandle(*from.File, from.Handle, *stream.File, stream.Handle, Level,
                                    nullptr, 5),
              0);
    return stream.Contents();
  }
  // Restores a stream of bytes into a fresh target; the result code.
  std::int32_t Restore(const TBytes& Stream, std::int64_t TotalBytes, TBytes* Restored = nullptr) {
    const TOpenFile stream = Memory("stream", Stream);
    stream.Rewind();
    // The target starts with 1000 foreign bytes, so a restore that failed to end the file at the
    // copy would leave some of them visible.
    const TOpenFile to = Memory("to", TBytes(1000, 0xEE));
    const std::int32_t result = Engine().CopyFromHandle(*to.File, to.Handle, *stream.File,
                                                        stream.Handle, TotalBytes, nullptr, 5);
    if (Restored != nullptr) *Restored = to.Contents();
    return result;
  }
  std::int32_t Skip(const TBytes& Stream, std::int64_t TotalBytes) {
    const TOpenFile stream = Memory("stream", Stream);
    stream.Rewind();
    return Engine().SkipFromHandle(*stream.File, stream.Handle, TotalBytes);
  }
};

TEST_F(FileCopyTest, ACompressedCopyIsTheMarkerTheLevelAndChunksThatInflateToTheSource) {
  const TBytes source = Source(200000);
  const TBytes copy = CopyOf(source, 6);
  // 17 is the 16 marker bytes plus the level byte. The assertion also keeps the fixed offsets
  // below within the vector.
  ASSERT_GT(copy.size(), 17u);
  EXPECT_EQ(TBytes(copy.begin(), copy.begin() + 16), MarkerBytes);
  EXPECT_EQ(copy[16], 6);

  TBytes inflated;
  std::size_t at = 17;
  std::int32_t chunks = 0;
  while (at < copy.size()) {
    // Both bounds are asserted before the bytes are used, so a wrong length fails the test rather
    // than reading past the vector.
    ASSERT_LE(at + 4, copy.size());
    const std::uint32_t length = copy[at] | copy[at + 1] << 8 | copy[at + 2] << 16 |
                                 static_cast<std::uint32_t>(copy[at + 3]) << 24;
    at += 4;
    ASSERT_LE(at + length, copy.size());
    const TBytes chunk = Inflated(copy.data() + at, length);
    EXPECT_LE(chunk.size(), 65536u);
    inflated.insert(inflated.end(), chunk.begin(), chunk.end());
    at += length;
    ++chunks;
  }
  // 200000 bytes are three full chunks of 65536 (196608) and one of 3392.
  EXPECT_EQ(chunks, 4);
  EXPECT_EQ(inflated, source);
}

TEST_F(FileCopyTest, APlainCopyIsTheSourceItself) {
  const TBytes source = Source(100000);
  EXPECT_EQ(CopyOf(source, 0), source);
}

TEST_F(FileCopyTest, CopiesRestoreAndSkipExactly) {
  // The sizes sit on both sides of the chunk limit of 65536, where an extra or a missing chunk
  // would show.
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 200000};
  const TBytes tail = {'T', 'A', 'I', 'L'};
  for (const std::uint8_t level : {0, 1, 9}) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << "level " << int(level) << ", " << size << " bytes");
      const TBytes source = Source(size);
      TBytes stream = CopyOf(source, level);
      // The tail stands for whatever follows the copy in a stream. At level 0 and size 0 it is the
      // whole stream: the marker check reads 4 bytes, finds too few and must seek back to 0.
      stream.insert(stream.end(), tail.begin(), tail.end());

      const TOpenFile from = Memory("stream", stream);
      from.Rewind();
      // Longer than the largest source, so each round also shows that the target is shortened.
      const TOpenFile to = Memory("to", TBytes(300000, 0xEE));
      ASSERT_EQ(Engine().CopyFromHandle(*to.File, to.Handle, *from.File, from.Handle,
                                        static_cast<std::int64_t>(size), nullptr, 5),
                0);
      // The target holds exactly the source, and the stream stops right behind the copy.
      EXPECT_EQ(to.Contents(), source);
      // The reader stops once the total has been restored, without trying for another length,
      // which would swallow the tail.
      EXPECT_EQ(from.Position(), static_cast<std::int64_t>(stream.size() - tail.size()));

      from.Rewind();
      ASSERT_EQ(Engine().SkipFromHandle(*from.File, from.Handle, static_cast<std::int64_t>(size)),
                0);
      EXPECT_EQ(from.Position(), static_cast<std::int64_t>(stream.size() - tail.size()));
    }
  }
}

TEST_F(FileCopyTest, ASourceOfExactlyOneChunkTakesTwoReads) {
  TOpenFile from{std::make_unique<TCountingFile>(Engine(), "from")};
  from.Handle = from.File->CreateNew();
  from.Append(Source(65536));
  const TOpenFile stream = Memory("stream");
  ASSERT_EQ(
      Engine().CopyToHandle(*from.File, from.Handle, *stream.File, stream.Handle, 6, nullptr, 5),
      0);
  // The first read fills a whole chunk, so the loop cannot know that the source is finished; the
  // second returns 0 and ends it. No chunk is written for that empty read.
  EXPECT_EQ(static_cast<TCountingFile&>(*from.File).Reads, 2);
  // One chunk only: the marker, the level, one length and its bytes.
  const TBytes copy = stream.Contents();
  const std::uint32_t length = copy[17] | copy[18] << 8 | copy[19] << 16 | copy[20] << 24;
  // 21 is the marker (16), the level (1) and the length (4).
  EXPECT_EQ(copy.size(), 21u + length);
}

TEST_F(FileCopyTest, AnEmptySourceIsTheMarkerAndTheLevelOnly) {
  TBytes stream = CopyOf({}, 6);
  ASSERT_EQ(stream.size(), 17u);
  stream.push_back('X');
  const TOpenFile from = Memory("stream", stream);
  from.Rewind();
  // With a total of 0 no length may be read, or the X behind the header would be taken for the
  // start of one.
  EXPECT_EQ(Engine().SkipFromHandle(*from.File, from.Handle, 0), 0);
  EXPECT_EQ(from.Position(), 17);
  TBytes restored;
  EXPECT_EQ(Restore(stream, 0, &restored), 0);
  EXPECT_TRUE(restored.empty());
}

TEST_F(FileCopyTest, SkippingAPlainCopyLandsRightBehindIt) {
  TBytes stream = Source(100000);
  stream.push_back('X');
  const TOpenFile from = Memory("stream", stream);
  from.Rewind();
  // The skip first seeks to the end to see that 100000 bytes are there, then back to the byte
  // behind them.
  ASSERT_EQ(Engine().SkipFromHandle(*from.File, from.Handle, 100000), 0);
  EXPECT_EQ(from.Position(), 100000);
}

TEST_F(FileCopyTest, ProgressIsReportedInStepsAndEndsAtAHundredOnce) {
  const TOpenFile from = Memory("orders.dat", Source(200000));
  struct TCase {
    std::uint8_t Step;
    std::vector<int> Reports;
  };
  // Chunks of 65536 out of 200000 reach 32, 65, 98 and 100 percent. At step 25 the 100 is less
  // than 25 above 98, so Finish reports it; at step 50, 32 and 98 are too close to the last
  // report. At step 1 the last chunk already reports 100, and Finish must not repeat it.
  const TCase cases[] = {{25, {0, 32, 65, 98, 100}}, {50, {0, 65, 100}}, {1, {0, 32, 65, 98, 100}}};
  for (const TCase& c : cases) {
    std::vector<int> reports;
    const TOpenFile stream = Memory("stream");
    const TMORVATCopyFileEvent event = [&](const std::string& Name, std::uint8_t Percent) {
      EXPECT_EQ(Name, "orders.dat");
      reports.push_back(Percent);
    };
    ASSERT_EQ(Engine().CopyToHandle(*from.File, from.Handle, *stream.File, stream.Handle, 0, event,
                                    c.Step),
              0);
    EXPECT_EQ(reports, c.Reports) << int(c.Step);
  }
}

TEST_F(FileCopyTest, ProgressPercentagesAreExact) {
  // 100 chunks: chunk n is exactly n percent of the source, also for the n
  // whose quotient falls just below n in floating point (29, 57, 58).
  const TOpenFile from = Memory("big.dat", TBytes(100 * 65536, 'x'));
  std::vector<int> expected;
  for (int percent = 0; percent <= 100; ++percent)
    expected.push_back(percent);
  for (const std::uint8_t level : {0, 1}) {
    std::vector<int> reports;
    const TMORVATCopyFileEvent event = [&](const std::string&, std::uint8_t Percent) {
      reports.push_back(Percent);
    };
    const TOpenFile stream = Memory("stream");
    ASSERT_EQ(Engine().CopyToHandle(*from.File, from.Handle, *stream.File, stream.Handle, level,
                                    event, 1),
              0);
    EXPECT_EQ(reports, expected) << int(level);

    // The event captures this vector by reference, so it is emptied before the way back. The
    // restore counts inflated bytes against the total, which makes the percentages the same at
    // both levels.
    reports.clear();
    stream.Rewind();
    const TOpenFile to = Memory("to");
    ASSERT_EQ(Engine().CopyFromHandle(*to.File, to.Handle, *stream.File, stream.Handle, 100 * 65536,
                                      event, 1),
              0);
    EXPECT_EQ(reports, expected) << int(level);
  }
}

TEST_F(FileCopyTest, ACopyThatEndsEarlyFailsWithAReadError) {
  const TBytes plain = Source(100000);
  const TBytes compressed = CopyOf(Source(200000), 6);
  const std::uint32_t firstLength =
      compressed[17] | compressed[18] << 8 | compressed[19] << 16 | compressed[20] << 24;
  // The first chunk begins at 21, behind the marker, the level and its own length.
  const std::size_t firstChunkEnd = 21 + firstLength;
  // A whole first chunk followed by a length of zero. That ends a copy file, but inside a stream
  // it is an error while bytes of the total are still due.
  TBytes zeroLength(compressed.begin(), compressed.begin() + firstChunkEnd);
  const TBytes zero = LittleEndian32(0);
  zeroLength.insert(zeroLength.end(), zero.begin(), zero.end());

  struct TCase {
    const char* What;
    TBytes Stream;
    std::int64_t Total;
  };
  const TCase cases[] = {
      {"plain, half there", TBytes(plain.begin(), plain.begin() + 50000), 100000},
      {"plain, one byte short", TBytes(plain.begin(), plain.end() - 1), 100000},
      {"compressed, cut inside a chunk", TBytes(compressed.begin(), compressed.begin() + 1000),
       200000},
      {"compressed, cut after a chunk",
       TBytes(compressed.begin(), compressed.begin() + firstChunkEnd), 200000},
      {"compressed, cut inside a length",
       TBytes(compressed.begin(), compressed.begin() + firstChunkEnd + 2), 200000},
      {"compressed, a zero length", zeroLength, 200000},
      {"compressed, the level byte missing", TBytes(compressed.begin(), compressed.begin() + 16),
       200000},
      {"a negative total", plain, -1},
  };
  // Restore and Skip must agree on each case, although a plain skip compares sizes by seeking
  // where the restore runs into a short read. The negative total is refused before anything is
  // read.
  for (const TCase& c : cases) {
    TBytes restored;
    EXPECT_EQ(Restore(c.Stream, c.Total, &restored), -ErrReadingFile) << c.What;
    EXPECT_EQ(Skip(c.Stream, c.Total), -ErrReadingFile) << c.What;
  }
}

TEST_F(FileCopyTest, AChunkLengthBeyondWhatAChunkCanDeflateToIsRefused) {
  // zlib's bound for 65536 bytes: 65536 + 16 + 4 + 0 + 13.
  EXPECT_EQ(MaxCompressedCopyChunk(), 65569u);
  // One past the bound, the largest signed value, and one that would turn negative as a signed
  // number. The last is caught only because the length is compared while still unsigned.
  for (const std::uint32_t length : {65570u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    TBytes stream = CopyOf({}, 6);
    const TBytes prefix = LittleEndian32(length);
    stream.insert(stream.end(), prefix.begin(), prefix.end());
    // Bytes do follow the length, but fewer than it claims. The expected code shows that the
    // length is refused before a read of the chunk is tried, which would give a read error.
    stream.resize(stream.size() + 100, 0);
    EXPECT_EQ(Restore(stream, 1000), -ErrUncompressing) << length;
    EXPECT_EQ(Skip(stream, 1000), -ErrUncompressing) << length;
  }
}

TEST_F(FileCopyTest, AChunkThatInflatesPastItsShareIsADecompressionError) {
  // 100000 equal bytes deflate to a very short chunk, so the stored length passes and only the
  // limit on the inflated size can stop it.
  const TBytes big = Deflated(TBytes(100000, 'a'));  // more than one chunk of source in one stream
  const TBytes fair = Deflated(TBytes(65536, 'b'));
  struct TCase {
    const char* What;
    const TBytes& Chunk;
    std::int64_t Total;
  };
  // The limit is the smaller of 65536 and what is left of the total: 65536 for the first case,
  // 1000 for the second, whose chunk would be fine in a longer copy.
  const TCase cases[] = {
      {"past 65536 bytes", big, 200000},
      {"past the total", fair, 1000},
  };
  for (const TCase& c : cases) {
    TBytes stream = CopyOf({}, 6);
    const TBytes prefix = LittleEndian32(static_cast<std::uint32_t>(c.Chunk.size()));
    stream.insert(stream.end(), prefix.begin(), prefix.end());
    stream.insert(stream.end(), c.Chunk.begin(), c.Chunk.end());
    EXPECT_THAT([&] { Restore(stream, c.Total); }, Raises(ErrUncompressing)) << c.What;
    EXPECT_THAT([&] { Skip(stream, c.Total); }, Raises(ErrUncompressing)) << c.What;
  }
}

TEST_F(FileCopyTest, AChunkTooLongToBeReadIsNeverWritten) {
  // The replaced compressor returns 70000 bytes, more than the 65569 that the reader accepts, so
  // the copy must raise before it writes the length.
  Engine().OnCompress = [](const void*, std::int32_t, std::uint8_t,
                           std::vector<std::uint8_t>& Out) { Out.assign(70000, 1); };
  EXPECT_THAT([&] { CopyOf(Source(10), 6); }, Raises(ErrCompressing));
}

TEST_F(FileCopyTest, CopiesBetweenTwoFilesInBothDirectionsAtOnceFinish) {
  // A copy of a written into b while a copy in a is read into b: the writer
  // enters its source first, the reader its target first, so without one
  // fixed order the two would deadlock sooner or later.
  const TOpenFile a = Memory("a");
  const TOpenFile b = Memory("b");
  // Each thread gets its own handle on each file, so the two share the files and their sections
  // but not a handle.
  const std::int32_t a2 = a.File->Open();
  const std::int32_t b2 = b.File->Open();
  std::thread backup([&] {
    for (int i = 0; i < 2000; ++i)
      if (Engine().CopyToHandle(*a.File, a.Handle, *b.File, b.Handle, 0, nullptr, 5) != 0) return;
  });
  std::thread restore([&] {
    for (int i = 0; i < 2000; ++i)
      if (Engine().CopyFromHandle(*b.File, b2, *a.File, a2, 0, nullptr, 5) != 0) return;
  });
  // A deadlock would show as a join that does not return. The files stay empty, so the rounds are
  // short and mostly entering and leaving the file sections.
  backup.join();
  restore.join();
  EXPECT_EQ(a.File->FileSize(), 0);
  EXPECT_EQ(b.File->FileSize(), 0);
}

// ---------------------------------------------------------------------------
// Copies into new files and back, through the registries

TEST_F(FileCopyTest, CopyToAndFromFilesOnDisk) {
  const TBytes source = Source(150000);
  const std::string sourceName =
      FTemp.WriteFile("orders.dat", std::string(source.begin(), source.end()));
  TMORVATFile* from = nullptr;
  bool markedReadOnly = false;
  bool readOnly = false;
  const std::int32_t fromHandle =
      Engine().OpenFile(sourceName, false, from, markedReadOnly, readOnly, false, false, false);
  // Handles are positive; a failed open returns a negated error code instead.
  ASSERT_GT(fromHandle, 0);

  for (const std::uint8_t level : {0, 6}) {
    SCOPED_TRACE(int(level));
    const std::string copyName = File("orders" + std::to_string(level) + ".bak");
    ASSERT_EQ(Engine().CopyToFile(*from, fromHandle, false, copyName, level, nullptr, 5), 0);
    // The new file's handle was closed on the file itself: it stays registered, unused.
    std::int32_t index;
    ASSERT_TRUE(Engine().FindFile(copyName, false, index));
    EXPECT_EQ(static_cast<TMORVATFile*>(Engine().PhysicalFileList().GetObject(index))->UseCount(),
              0);
    const std::string copied = mtest::TempDir::ReadFile(copyName);
    if (level == 0) {
      EXPECT_EQ(copied, std::string(source.begin(), source.end()));
    } else {
      // Only the marker is compared here; the restore below proves the rest.
      EXPECT_EQ(copied.substr(0, 16), std::string(MarkerBytes.begin(), MarkerBytes.end()));
    }

    // Restored over a longer file, which ends with the copy.
    TMORVATFile* to = nullptr;
    const std::int32_t toHandle =
        Engine().CreateFile(File("restored.dat"), false, to, false, false);
    ASSERT_GT(toHandle, 0);
    const TBytes junk(400000, 0xEE);
    ASSERT_EQ(to->Write(toHandle, junk.data(), static_cast<std::int32_t>(junk.size())), 400000);
    ASSERT_EQ(Engine().CopyFromFile(*to, toHandle, false, copyName, nullptr, 5), 0);
    // Closed through the registry because the next round creates the same file again, and creating
    // over a file in use is refused.
    ASSERT_EQ(Engine().CloseFile(to, false, toHandle), 0);
    EXPECT_EQ(mtest::TempDir::ReadFile(File("restored.dat")),
              std::string(source.begin(), source.end()));
  }
  // A target in use is not created over; a missing copy file is not found.
  EXPECT_EQ(Engine().CopyToFile(*from, fromHandle, false, sourceName, 0, nullptr, 5),
            -ErrAccessDenied);
  // The missing source is found out before the target is touched, so passing the open source file
  // as the target does it no harm.
  EXPECT_EQ(Engine().CopyFromFile(*from, fromHandle, false, File("none.bak"), nullptr, 5),
            -ErrFileNotFound);
  EXPECT_EQ(Engine().CloseFile(from, false, fromHandle), 0);
}

TEST_F(FileCopyTest, APlainCopyBetweenFilesOnDiskLandsAtTheTargetsPosition) {
  // Three pieces of 1 MiB and one of 5 bytes, so the copy inside the system needs several calls
  // and ends on a short one.
  const TBytes source = Source(3 * 1024 * 1024 + 5);
  TOpenFile from{std::make_unique<TMORVATPhysicalFile>(Engine(), File("from.dat"))};
  from.Handle = from.File->CreateNew();
  from.Append(source);
  TOpenFile to{std::make_unique<TMORVATPhysicalFile>(Engine(), File("to.dat"))};
  to.Handle = to.File->CreateNew();
  // CopyToHandle does not seek its target, so these four bytes must survive in front of the copy.
  to.Append({'h', 'e', 'a', 'd'});
  ASSERT_EQ(Engine().CopyToHandle(*from.File, from.Handle, *to.File, to.Handle, 0, nullptr, 5), 0);
  // Checked before the contents are read, since that moves the position. It also shows that a copy
  // inside the system moves the handle as ordinary writes would.
  EXPECT_EQ(to.Position(), static_cast<std::int64_t>(4 + source.size()));
  TBytes expected = {'h', 'e', 'a', 'd'};
  expected.insert(expected.end(), source.begin(), source.end());
  EXPECT_EQ(to.Contents(), expected);

  // A target the system will not write to fails as a write, not as a copy.
  to.File->Close(to.Handle);
  // For the write error to come out, the copy inside the system must first decline with a negative
  // count; the loop then reads and writes, and the write fails.
  TMORVATPhysicalFile readOnly(Engine(), File("to.dat"));
  readOnly.SetReadOnly(true);
  const std::int32_t handle = readOnly.Open();
  ASSERT_GT(handle, 0);
  EXPECT_EQ(Engine().CopyToHandle(*from.File, from.Handle, readOnly, handle, 0, nullptr, 5),
            -ErrWritingFile);
}

// Between files on disk a plain copy inside a stream is restored exactly,
// the stream left right behind it; one that ends early is a read error.
TEST_F(FileCopyTest, APlainCopyInAStreamOnDiskRestoresExactly) {
  const TBytes source = Source(3 * 1024 * 1024 + 5);
  TOpenFile stream{std::make_unique<TMORVATPhysicalFile>(Engine(), File("stream.bak"))};
  stream.Handle = stream.File->CreateNew();
  stream.Append({'h', 'e', 'a', 'd'});
  stream.Append(source);
  stream.Append({'T', 'A', 'I', 'L'});
  TOpenFile to{std::make_unique<TMORVATPhysicalFile>(Engine(), File("to.dat"))};
  to.Handle = to.File->CreateNew();
  // At 5000000 bytes the target is longer than the 3145733 of the source, so the restore has to
  // shorten it.
  to.Append(TBytes(5000000, 0xEE));
  std::vector<int> reports;
  const TMORVATCopyFileEvent progress = [&](const std::string&, std::uint8_t Percent) {
    reports.push_back(Percent);
  };
  // The second total is 5 too many, but only the 4 tail bytes follow. After three full pieces 10
  // bytes are wanted and 9 are there, so the copy ends early.
  for (const std::int64_t total :
       {static_cast<std::int64_t>(source.size()), static_cast<std::int64_t>(source.size()) + 5}) {
    SCOPED_TRACE(total);
    reports.clear();
    // The copy starts behind the four leading bytes. Setting the position each round also undoes
    // the move made by the round before.
    stream.File->Seek(stream.Handle, 4, FileSeekFromBeginning);
    const std::int32_t result = Engine().CopyFromHandle(*to.File, to.Handle, *stream.File,
                                                        stream.Handle, total, progress, 25);
    if (total > static_cast<std::int64_t>(source.size())) {
      EXPECT_EQ(result, -ErrReadingFile);
      continue;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(to.Contents(), source);
    EXPECT_EQ(stream.Position(), static_cast<std::int64_t>(4 + source.size()));
    // Only the first and last reports are fixed. Pieces of 1 MiB give 33, 66 and 99 between them,
    // while reads of 65536 bytes would first pass the step at 27.
    EXPECT_EQ(reports.front(), 0);
    EXPECT_EQ(reports.back(), 100);
  }
}

TEST_F(FileCopyTest, ACopyFileThatEndsInsideAChunkFailsWithAReadError) {
  const TBytes copy = CopyOf(Source(200000), 6);
  const std::string target = File("t.dat");
  // The cuts fall inside the first length (bytes 17 to 20), inside the first chunk, and one byte
  // before the end of the last. In a copy file only an end exactly between chunks is clean, so
  // each of these must fail.
  for (const std::size_t cut : {std::size_t{19}, std::size_t{1000}, copy.size() - 1}) {
    const std::string name =
        FTemp.WriteFile("cut.bak", std::string(copy.begin(), copy.begin() + cut));
    TMORVATFile* to = nullptr;
    const std::int32_t handle = Engine().CreateFile(target, false, to, false, false);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(Engine().CopyFromFile(*to, handle, false, name, nullptr, 5), -ErrReadingFile) << cut;
    ASSERT_EQ(Engine().CloseFile(to, false, handle), 0);
  }
}

}  // namespace
}  // namespace morvat::file_copy_test
