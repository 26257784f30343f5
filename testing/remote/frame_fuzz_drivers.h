#pragma once

// The two fuzz targets of the remote protocol, each fed by TFrameMutator
// (frame_fuzz.h):
//
// - The frame reader: bytes in, a message or an error out. The bytes reach a
//   server-side codec through a real connection on 127.0.0.1 whose sender
//   then shuts its side; the codec reads, decodes and unpacks every
//   parameter. A read that ends in anything but a whole message or a
//   failure, an exception other than the engine's 15002, or buffers past
//   their bound is a fault.
//
// - The request handlers: a recorded connection replayed against a running
//   database server over loopback, some of its messages mutated. Callbacks
//   get their answers for no answer (a password prompt false, a filter
//   record rejected, progress aborted, data loss stopped, a stream record
//   response 0), or the answer that the recording holds next. An error reply
//   or a close is fine; a request other than 1 and 30 that gets neither a
//   reply nor a close within the reply time-out is a fault, as is a broken
//   message after which the server neither closes nor answers.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/md5.h"
#include "testing/remote/frame_fuzz.h"

namespace mtest {

struct TReaderInput {
  TBytes Bytes;
  // The codec has a cipher keyed with CipherKey; the bytes from 20 on are
  // encrypted before they go, and then a few of them bent when BendCipher.
  bool Encrypted = false;
  bool BendCipher = false;
  morvat::TMD5Digest CipherKey;
  std::int64_t PeerVersion = 45100;
  std::int32_t FrameCap = 1 << 20;
  std::uint64_t Seed = 0;
};

// A listener on 127.0.0.1 (port 0) that the reader's connections come
// through, one connection for each input.
class TReaderListener {
 public:
  TReaderListener();
  ~TReaderListener();
  TReaderListener(const TReaderListener&) = delete;
  TReaderListener& operator=(const TReaderListener&) = delete;
  // A new connection: the sending end and the accepted end.
  void Connect(int& Sender, int& Receiver);

 private:
  int FSocket = -1;
  int FPort = 0;
};

// Reads one input as the file comment says. Empty when the outcome is
// sound, else what was wrong. Needs a running engine manager.
std::string ReadFrameInput(const TReaderInput& Input, TReaderListener& Listener);

struct TReplaySettings {
  int Port = 0;
  std::int32_t FrameCap = 16 << 20;
  // How long a request may go unanswered.
  int ReplyTimeoutMilliseconds = 60000;
  // When set, each message goes into this file before it is sent (the file
  // starts anew with each replay), so that an input that brings the process
  // down is not lost.
  std::string LastInputFile;
};

// What one replay sent and how it ended.
struct TReplay {
  // The messages as they went, in order.
  std::vector<TBytes> Sent;
  // The mutations made, one line per mutated message.
  std::string Mutations;
  // Empty when sound, else the fault.
  std::string Fault;
};

// Replays Session with one or two of its messages mutated (a splice takes
// its second part from a message of Corpus).
TReplay ReplayMutated(const TReplaySettings& Settings, const TRecordedSession& Session,
                      const std::vector<TRecordedSession>& Corpus, TFrameMutator& Mutator);
// Sends the messages as they are, under the same rules.
TReplay ReplayFrames(const TReplaySettings& Settings, const std::vector<TBytes>& Frames);

// The resident size of this process in KiB (VmRSS).
std::int64_t ResidentKiB();

}  // namespace mtest
