#include "testing/remote/frame_fuzz_drivers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <set>
#include <thread>

#include "engine/base/engine_error.h"
#include "engine/remote/message_codec.h"
#include "engine/remote/socket_wrapper.h"
#include "engine/storage/engine_manager.h"

namespace mtest {

namespace {

constexpr std::uint16_t CallbackResult = 11284;
constexpr std::uint16_t CallbackAnswer = 780;
constexpr std::uint16_t Ping = 1;
constexpr std::uint16_t Logout = 30;

// Writes every byte, then shuts the sending side so that the reader meets
// the end of the input; false when the peer went away first.
bool SendAllAndShut(int Socket, const TBytes& Bytes) {
  std::size_t done = 0;
  while (done < Bytes.size()) {
    const ssize_t sent = send(Socket, Bytes.data() + done, Bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  shutdown(Socket, SHUT_WR);
  return true;
}

// Encrypts the bytes from 20 on in whole 8-byte blocks, as a sender does.
void EncryptFrom20(TBytes& Bytes, const morvat::TMD5Digest& Key) {
  if (Bytes.size() < 28) return;
  morvat::TMORVATEngineManager& engine = morvat::GetEngineManager();
  morvat::TMORVATMemoryPtr state;
  std::int32_t stateBytes = 0;
  engine.CryptoInit(Key.Bytes.data(), 16, state, stateBytes);
  const std::size_t blocks = (Bytes.size() - 20) / 8 * 8;
  engine.Encrypt(state.get(), Bytes.data() + 20, static_cast<std::int32_t>(blocks));
}

std::string CheckedUnpack(morvat::TMORVATMessageCodec& Codec, std::mt19937_64& Random) {
  // Every parameter, each read as one of the codec's kinds: a wrong width or
  // a read past the end is 15002, nothing else.
  for (int guard = 0; guard < 1 << 20 && Codec.RemainingReplySize() > 0; ++guard) {
    try {
      std::string text;
      std::vector<std::uint8_t> bytes;
      switch (Random() % 8) {
        case 0:
          Codec.UnpackString(text);
          break;
        case 1:
          Codec.UnpackInteger();
          break;
        case 2:
          Codec.UnpackInt64();
          break;
        case 3:
          Codec.UnpackBoolean();
          break;
        case 4:
          Codec.UnpackBytes(bytes);
          break;
        case 5: {
          std::uint8_t small[16];
          Codec.Unpack(small, sizeof small);
          break;
        }
        default:
          Codec.SkipUnpack();
          break;
      }
    } catch (const morvat::EMORVATEngineError& E) {
      if (E.ErrorCode() != morvat::ErrUncompressing)
        return "unpacking raised " + std::string(E.what());
      // The position stays: skip what is left or stop.
      try {
        Codec.SkipUnpack();
      } catch (const morvat::EMORVATEngineError& Again) {
        if (Again.ErrorCode() != morvat::ErrUncompressing)
          return "skipping raised " + std::string(Again.what());
        return std::string();
      }
    }
  }
  return std::string();
}

enum class TRead { Got, Closed, Silent };

// One whole reply, the end of the connection, or nothing within the time.
TRead ReadReply(TRawFrameClient& Raw, int TimeoutMilliseconds, TBytes& Frame) {
  for (;;) {
    pollfd entry{Raw.Socket(), POLLIN, 0};
    const int ready = poll(&entry, 1, TimeoutMilliseconds);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return TRead::Silent;
    if (ready < 0) return TRead::Closed;
    std::uint8_t byte;
    const ssize_t got = recv(Raw.Socket(), &byte, 1, MSG_PEEK);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return TRead::Closed;
    break;
  }
  Frame = Raw.ReadFrame(TimeoutMilliseconds);
  return Frame.empty() ? TRead::Closed : TRead::Got;
}

// The answer to a callback of the type, when one is awaited: each type's
// answer for no answer.
bool DefaultAnswer(std::uint16_t Type, TBytes& Params) {
  const std::uint8_t no = 0, yes = 1;
  switch (Type) {
    case 0:  // the password prompt: none given
    case 1:  // the filter: record rejected
      Params = Param(&no, 1);
      return true;
    case 3:  // progress: abort
    case 7:
      Params = Param(&yes, 1);
      return true;
    case 6:  // data loss: stop, and ask again
      Params = Concat({Param(&no, 1), Param(&no, 1)});
      return true;
    case 8:  // a stream record: response 0
      Params = Param(&no, 1);
      return true;
    default:  // progress, stepped progress and log lines await nothing
      return false;
  }
}

// The callback type of a plain reply 11284; -1 when it has none.
int CallbackType(const TBytes& Reply) {
  if (Reply.size() < 33 || LittleEndian(Reply, 21, 2) != CallbackResult) return -1;
  if (Reply[20] % 10 != 0 || LittleEndian(Reply, 27, 4) != 2) return -1;
  return static_cast<int>(LittleEndian(Reply, 31, 2));
}

TReplay Replay(const TReplaySettings& Settings, const std::vector<TBytes>& Frames,
               const std::set<std::size_t>& MutateAt, const std::vector<TRecordedSession>* Corpus,
               TFrameMutator* Mutator) {
  TReplay replay;
  if (Frames.empty()) return replay;
  TDigestBytes signature{};
  std::copy_n(Frames.front().begin(), std::min<std::size_t>(16, Frames.front().size()),
              signature.begin());
  TRawFrameClient raw(Settings.Port);
  const int timeout = Settings.ReplyTimeoutMilliseconds;
  std::ofstream last;
  if (!Settings.LastInputFile.empty())
    last.open(Settings.LastInputFile, std::ios::binary | std::ios::trunc);
  const auto next = [&](std::size_t Index) {
    TBytes frame = Frames[Index];
    if (MutateAt.count(Index) != 0 && Mutator != nullptr && Corpus != nullptr) {
      const TRecordedSession& other = (*Corpus)[Mutator->Below(Corpus->size())];
      const TBytes& second = other.Frames[Mutator->Below(other.Frames.size())];
      std::string what;
      frame = Mutator->Mutate(frame, second, &what);
      replay.Mutations += "#" + std::to_string(Index) + what + "\n";
    }
    replay.Sent.push_back(frame);
    if (last.is_open()) {
      last.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
      last.flush();
    }
    return frame;
  };
  for (std::size_t i = 0; i < Frames.size(); ++i) {
    const TBytes frame = next(i);
    if (!raw.Send(frame)) return replay;
    const std::uint16_t code = FrameCode(frame);
    const bool signedRight = frame.size() >= 16 && std::equal(signature.begin(), signature.end(), frame.begin());
    if (!signedRight || !IsWholeFrame(frame, Settings.FrameCap)) {
      // A broken message: the server must end the connection once the
      // input ends, whatever it made of the bytes before.
      raw.ShutdownWrite();
      if (!raw.WaitClosed(timeout))
        replay.Fault = "the connection stayed open after a broken message and the end of input";
      return replay;
    }
    if (code == Ping) continue;
    if (code == Logout) {
      raw.WaitClosed(timeout);
      return replay;
    }
    for (;;) {
      TBytes reply;
      const TRead read = ReadReply(raw, timeout, reply);
      if (read == TRead::Closed) return replay;
      if (read == TRead::Silent) {
        replay.Fault = "request " + std::to_string(code) + " unanswered after " +
                       std::to_string(timeout / 1000) + " s";
        return replay;
      }
      const int type = CallbackType(reply);
      if (type < 0) break;
      TBytes answer;
      if (!DefaultAnswer(static_cast<std::uint16_t>(type), answer)) continue;
      if (i + 1 < Frames.size() && FrameCode(Frames[i + 1]) == CallbackAnswer) {
        // The client's own answer from the recording.
        ++i;
        if (!raw.Send(next(i))) return replay;
      } else {
        const TBytes own = MakeFrame(signature, CallbackAnswer, answer);
        replay.Sent.push_back(own);
        if (last.is_open()) {
          last.write(reinterpret_cast<const char*>(own.data()), static_cast<std::streamsize>(own.size()));
          last.flush();
        }
        if (!raw.Send(own)) return replay;
      }
    }
  }
  return replay;
}

}  // namespace

TReaderListener::TReaderListener() {
  FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (FSocket < 0 || bind(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(FSocket, 16) != 0)
    ADD_FAILURE() << "no listener: " << std::strerror(errno);
  socklen_t length = sizeof address;
  getsockname(FSocket, reinterpret_cast<sockaddr*>(&address), &length);
  FPort = ntohs(address.sin_port);
}

TReaderListener::~TReaderListener() {
  if (FSocket >= 0) close(FSocket);
}

void TReaderListener::Connect(int& Sender, int& Receiver) {
  Sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(FPort));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(Sender, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    ADD_FAILURE() << "no connection: " << std::strerror(errno);
  Receiver = accept4(FSocket, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string ReadFrameInput(const TReaderInput& Input, TReaderListener& Listener) {
  using namespace morvat;
  TBytes bytes = Input.Bytes;
  std::mt19937_64 random(Input.Seed);
  if (Input.Encrypted) {
    EncryptFrom20(bytes, Input.CipherKey);
    if (Input.BendCipher && bytes.size() > 20) {
      const std::size_t flips = 1 + random() % 3;
      for (std::size_t i = 0; i < flips; ++i)
        bytes[20 + random() % (bytes.size() - 20)] ^= static_cast<std::uint8_t>(1u << (random() % 8));
    }
  }
  int sender = -1, receiver = -1;
  Listener.Connect(sender, receiver);
  TMORVATSocketWrapper connection(receiver);
  TMORVATMessageCodec codec(TMORVATCodecSide::Server);
  codec.SetFrameCap(Input.FrameCap);
  codec.SetPeerVersion(Input.PeerVersion);
  if (Input.Encrypted) {
    codec.SetCipherKey(Input.CipherKey);
    // Past the first exchange, which travels plain.
    codec.SetCode(0);
    codec.BeginPack();
    codec.EndPack();
  }
  // What the socket's buffers surely hold goes at once; more from a thread,
  // as the reader takes it.
  std::thread writer;
  if (bytes.size() <= 16384)
    SendAllAndShut(sender, bytes);
  else
    writer = std::thread([&] { SendAllAndShut(sender, bytes); });
  std::string fault;
  const TMORVATReceiveResult result = codec.Receive(connection, 20000);
  // The bound of the receive buffer: the cap, in whole steps.
  const std::size_t bound =
      (static_cast<std::size_t>(Input.FrameCap) + TMORVATMessageBuffer::Step - 1) /
      TMORVATMessageBuffer::Step * TMORVATMessageBuffer::Step;
  if (result == rrTimedOut) {
    fault = "a read of " + std::to_string(bytes.size()) + " bytes and the end timed out";
  } else if (result == rrComplete) {
    try {
      codec.BeginUnpack();
      fault = CheckedUnpack(codec, random);
    } catch (const EMORVATEngineError& E) {
      if (E.ErrorCode() != ErrUncompressing) fault = "decoding raised " + std::string(E.what());
    } catch (const std::exception& E) {
      fault = "decoding raised " + std::string(E.what());
    }
  }
  if (fault.empty() && codec.ReceiveBufferSize() > bound)
    fault = "receive buffer of " + std::to_string(codec.ReceiveBufferSize()) + " bytes";
  codec.ShrinkBuffers();
  if (fault.empty() && codec.ReceiveBufferSize() > TMORVATMessageBuffer::Step)
    fault = "receive buffer not shrunk";
  connection.Disconnect();
  if (writer.joinable()) writer.join();
  close(sender);
  return fault;
}

TReplay ReplayMutated(const TReplaySettings& Settings, const TRecordedSession& Session,
                      const std::vector<TRecordedSession>& Corpus, TFrameMutator& Mutator) {
  // The messages that may be mutated, by code: those of the codes aimed
  // at, or all when the connection has none of them. A code is picked
  // first, so that a scan's many reads do not crowd out the rest.
  std::map<std::uint16_t, std::vector<std::size_t>> aimed;
  for (std::size_t i = 0; i < Session.Frames.size(); ++i)
    if (FuzzAimedAt(FrameCode(Session.Frames[i]))) aimed[FrameCode(Session.Frames[i])].push_back(i);
  if (aimed.empty())
    for (std::size_t i = 0; i < Session.Frames.size(); ++i)
      aimed[FrameCode(Session.Frames[i])].push_back(i);
  std::set<std::size_t> at;
  const std::size_t count = 1 + Mutator.Below(2);
  for (std::size_t i = 0; i < count; ++i) {
    auto code = aimed.begin();
    std::advance(code, static_cast<std::ptrdiff_t>(Mutator.Below(aimed.size())));
    at.insert(code->second[Mutator.Below(code->second.size())]);
  }
  return Replay(Settings, Session.Frames, at, &Corpus, &Mutator);
}

TReplay ReplayFrames(const TReplaySettings& Settings, const std::vector<TBytes>& Frames) {
  return Replay(Settings, Frames, {}, nullptr, nullptr);
}

std::int64_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

}  // namespace mtest
