// Links: morvat_remote
// The remote wire between two endpoints on 127.0.0.1, side by side with the
// same bytes over bare loopback sockets: a small request and reply, a 16 MiB
// message (plain, compressed, encrypted; the peer making the copies the
// message buffers make and calling zlib and Blowfish-CBC itself), and a
// connect, one exchange and a close with and without idle connection threads.
// Each pair runs its client and its server thread on the same two cores.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_loopback.h"
#include "bench/bench_times.h"
#include "engine/base/blowfish.h"
#include "engine/base/md5.h"
#include "engine/base/thread.h"
#include "engine/remote/custom_socket.h"
#include "engine/remote/message_codec.h"
#include "engine/storage/engine_manager.h"

namespace {

using namespace morvat;

// Seven pairs, our name first and its peer second. Both round trips, plain and encrypted, are held
// against the same plain loopback exchange, so the encrypted ratio includes the cost of the
// cipher. The last pair has no bare socket in it: both names are our own server, with and without
// cached threads. The names are spelled exactly as the benchmarks pass them to TimeLaps.
const TBenchRatios Ratios(
    "bare loopback sockets (with the same copies, zlib and Blowfish work)",
    {{"RoundTrip plain", "Loopback round trip"},
     {"RoundTrip encrypted", "Loopback round trip"},
     {"16MiB plain", "Loopback 16MiB plain"},
     {"16MiB level 1", "Loopback 16MiB level 1"},
     {"16MiB level 6", "Loopback 16MiB level 6"},
     {"16MiB encrypted", "Loopback 16MiB encrypted"},
     {"Connect cache 10", "Connect cache 0"}});

// 29 bytes of parameter, so that the framed request comes to 60.
constexpr std::size_t RequestParam = 60 - 27 - 4;   // a 60-byte request (64 on the wire)
// 169 bytes of parameter. The bare peer answers with ReplyParam + 31 = 200 bytes to match.
constexpr std::size_t ReplyParam = 200 - 27 - 4;    // a 200-byte reply
constexpr std::size_t LargeSize = 16 * 1024 * 1024;
constexpr std::int32_t Timeout = 30000;
// Both ends of our wire and both ends of the bare peer key their cipher from this one digest, so
// the encrypted pair does the same key setup.
const TMD5Digest Key = MD5DigestString("quintamblor");

// Text-like rows that compress about as records do.
const std::vector<std::uint8_t>& LargeData() {
  // Built once, on the first call, and shared by all the large benchmarks. They call it before
  // their laps start, so building the rows is not timed.
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(LargeSize);
    // A fixed seed and wrapping unsigned arithmetic give the same bytes in every run, so
    // compressed sizes stay comparable between runs.
    std::uint32_t seed = 12345;
    while (bytes.size() < LargeSize) {
      seed = seed * 1103515245 + 12345;
      const std::string row = "Kunde " + std::to_string(seed % 100000) + ";Faktura " +
                              std::to_string(seed % 9973) + ";Beløb " +
                              std::to_string((seed >> 8) % 1000000) + ",00;Forfald 2024-0" +
                              std::to_string(1 + seed % 9) + "-1" + std::to_string(seed % 10) +
                              "\n";
      bytes.insert(bytes.end(), row.begin(), row.end());
    }
    // The last row usually runs past the end; cutting it makes the size exactly 16 MiB, which the
    // server's buffer and the client's check of the answer rely on.
    bytes.resize(LargeSize);
    return bytes;
  }();
  return data;
}

// ---------------------------------------------------------------------------
// Ours: a listener whose threads answer each request.

// Request 70: one parameter, answered with ReplyParam bytes. Request 80: one
// parameter unpacked into a buffer of its own (the 16 MiB case), answered
// with an Integer.
class TWireThread : public TMORVATServerClientThread {
 public:
  TWireThread(TMORVATServerSocketWrapper* Listener, bool Encrypted)
      : TMORVATServerClientThread(Listener), FEncrypted(Encrypted) {}
  // The thread must have ended before this part of the object goes, since ProcessConnection is
  // overridden here and reads FEncrypted. Waiting in the base destructor would be too late.
  ~TWireThread() override { TerminateAndWaitFor(); }

 protected:
  // Serves one connection until a receive does not complete or a send fails. One codec lives as
  // long as the connection, so its cipher setting holds across requests.
  void ProcessConnection() override {
    // Connection threads run at a lower priority; here at the peer's, so
    // that the pair compares the wire and not the scheduler.
    SetPriority(tpNormal);
    Pin(ServerCore);
    TMORVATMessageCodec codec(TMORVATCodecSide::Server);
    codec.SetPeerVersion(45100);
    if (FEncrypted) codec.SetCipherKey(Key);
    TMORVATSocketWrapper& socket = *ClientSocketWrapper();
    const std::vector<std::uint8_t> reply(ReplyParam, 'r');
    std::vector<std::uint8_t> target;
    while (codec.Receive(socket, Timeout) == rrComplete) {
      codec.BeginUnpack();
      codec.SetCode(0);
      // Any code but 80 gets the small reply. This also serves the client's opening exchange,
      // which is sent with code 0.
      if (codec.ReceivedCode() == 80) {
        // Allocates on the first large request only; later ones find the size already right, as
        // the bare peer's target is made once before its loop.
        target.resize(LargeSize);
        const std::uint32_t got =
            codec.Unpack(target.data(), static_cast<std::uint32_t>(target.size()));
        codec.BeginPack();
        codec.PackInteger(static_cast<std::int32_t>(got));
      } else {
        std::uint8_t request[RequestParam + 64];
        codec.Unpack(request, sizeof request);
        codec.BeginPack();
        codec.Pack(reply.data(), static_cast<std::uint32_t>(reply.size()));
      }
      codec.EndPack();
      const bool sent = codec.Send(socket, Timeout);
      // Done for each request, so that each one pays again for growing the buffers, as the bare
      // peer does with TZeroFilled. The result of the send is kept first, so the buffers shrink
      // even when it failed.
      codec.ShrinkBuffers();
      if (!sent) return;
    }
  }

 private:
  const bool FEncrypted;
};

class TWireServer {
 public:
  TWireServer(bool Encrypted, std::int32_t CacheSize = 10) {
    // The handler and the cache size are set before Open, because a connection may need its thread
    // as soon as the socket listens. Encrypted is captured by value, as the handler outlives this
    // constructor.
    FSocket.SocketWrapper().OnGetThread = [Encrypted](TMORVATServerSocketWrapper* Listener,
                                                      TMORVATServerClientThread*& Thread) {
      Thread = NewThread<TWireThread>(Listener, Encrypted);
    };
    FSocket.SetThreadCacheSize(CacheSize);
    FSocket.SetAddress("127.0.0.1");
    FSocket.Open();
  }
  int Port() { return FSocket.SocketWrapper().LocalPort(); }

 private:
  TMORVATServerSocket FSocket;
};

struct TWireClient {
  // Connects and, when encrypted, also completes one exchange, so that a benchmark's laps start
  // with the opening already behind them. Level 0 leaves the messages uncompressed.
  TWireClient(int Port, bool Encrypted, std::uint8_t Level = 0) {
    Socket.Open("", "127.0.0.1", "", Port, Timeout);
    Codec.SetPeerVersion(45100);
    Codec.SetCompression(Level);
    if (!Encrypted) return;
    Codec.SetCipherKey(Key);
    // The opening exchange travels plain.
    Codec.SetCode(0);
    Codec.BeginPack();
    Codec.PackInteger(0);
    Codec.EndPack();
    Exchange();
  }
  // Sends the message already closed by EndPack, waits for the reply and leaves the codec ready to
  // unpack it. A failure ends the process, since a lap cut short would give a false time.
  void Exchange() {
    if (!Codec.Send(Socket, Timeout) || Codec.Receive(Socket, Timeout) != rrComplete)
      std::abort();
    Codec.BeginUnpack();
  }
  // Request 70 with the small request, and its reply.
  void SmallExchange() {
    // Static, so that filling the request is not paid for in each exchange.
    static const std::vector<std::uint8_t> request(RequestParam, 'q');
    std::uint8_t reply[ReplyParam];
    Codec.SetCode(70);
    Codec.BeginPack();
    Codec.Pack(request.data(), static_cast<std::uint32_t>(request.size()));
    Codec.EndPack();
    Exchange();
    Codec.Unpack(reply, sizeof reply);
  }
  TMORVATClientSocketWrapper Socket;
  TMORVATMessageCodec Codec{TMORVATCodecSide::Client};
};

// ---------------------------------------------------------------------------
// The peer: bare blocking sockets.

// What the message buffers cost: a zero-filled buffer grown to the size
// rounded up to 64 KiB, and given back.
struct TZeroFilled {
  // Size must be at least 1. For 16 MiB + 31 bytes the rounding gives 257 blocks of 64 KiB,
  // 16,842,752 bytes. Only the part past the first 64 KiB is cleared; a size within one block
  // clears nothing.
  explicit TZeroFilled(std::size_t Size) {
    const std::size_t rounded = (Size + 65535) / 65536 * 65536;
    Data = static_cast<std::uint8_t*>(std::realloc(std::malloc(65536), rounded));
    std::memset(Data + 65536, 0, rounded - 65536);
  }
  // Shrinks back to 64 KiB before freeing, so the cost of giving the memory back is counted too.
  ~TZeroFilled() { std::free(std::realloc(Data, 65536)); }
  std::uint8_t* Data;
};

// The order matters: LargeName uses the value as its column.
enum class TLargeWork { Plain, Level1, Level6, Encrypted };

// The peer's server: small exchanges (a 4-byte length, then the bytes,
// answered with ReplyParam + 31 bytes), or one large message and its
// 36-byte answer, with the copies and the work of the codec's server.
class TBareServer {
 public:
  explicit TBareServer(TLargeWork Work = TLargeWork::Plain) : FWork(Work) {
    // Listening starts before the thread does, so FPort is set when the constructor returns and a
    // client can connect before accept is reached.
    FListener = BareListen(5, FPort);
    FThread = std::thread([this] { Serve(); });
  }
  // The shutdown wakes an accept still waiting for a client. A connection already accepted ends
  // only when its client closes, so the client's socket must be closed before this runs or the
  // join waits on. The listener is closed last, when the thread no longer uses it.
  ~TBareServer() {
    shutdown(FListener, SHUT_RDWR);
    FThread.join();
    close(FListener);
  }
  int Port() const { return FPort; }

 private:
  void Serve() {
    Pin(ServerCore);
    const int connection = accept(FListener, nullptr, nullptr);
    if (connection < 0) return;
    NoDelay(connection);
    std::vector<std::uint8_t> reply(ReplyParam + 31, 'r');
    std::vector<std::uint8_t> target(LargeSize);
    TBlowfishState cipher;
    BlowfishInit(cipher, Key.Bytes.data(), Key.Bytes.size(), nullptr);
    for (;;) {
      std::uint32_t size = 0;
      // The length travels in the machine's own byte order, which is enough with both ends in one
      // process. A closed connection ends the loop here.
      if (!ReceiveAll(connection, &size, sizeof size)) break;
      // The length alone tells the two kinds apart: 60 is a small exchange, and anything above
      // 1024 is handled as the large message.
      if (size <= 1024) {
        std::uint8_t request[1024];
        if (!ReceiveAll(connection, request, size)) break;
        if (!SendAll(connection, reply.data(), reply.size())) break;
        continue;
      }
      TZeroFilled received(size);
      if (!ReceiveAll(connection, received.Data, size)) break;
      if (FWork == TLargeWork::Encrypted) {
        // Decrypts in place, block by block; 16 MiB is 2,097,152 blocks of 8 bytes with none left
        // over.
        for (std::size_t at = 0; at + 8 <= size; at += 8)
          BlowfishDecryptCBC(cipher, received.Data + at);
        // CBC chains each block to the one before. Both ends reset after each message, so that the
        // next one starts from the same vector on both sides.
        BlowfishResetIV(cipher);
      }
      if (FWork == TLargeWork::Level1 || FWork == TLargeWork::Level6) {
        TZeroFilled inflated(LargeSize);
        // Holds the room available on the way in and the number of bytes produced on the way out.
        uLongf length = LargeSize;
        uncompress(inflated.Data, &length, received.Data, size);
        std::memcpy(target.data(), inflated.Data, length);
      } else {
        // Uncompressed messages are always LargeSize long here, so the copy stays within what was
        // received.
        std::memcpy(target.data(), received.Data, LargeSize);
      }
      std::uint8_t answer[32] = {};
      if (!SendAll(connection, answer, sizeof answer)) break;
    }
    close(connection);
  }

  TLargeWork FWork;
  int FListener = -1;
  int FPort = 0;
  std::thread FThread;
};

// ---------------------------------------------------------------------------
// A small request and its reply

void BM_RoundTrip(benchmark::State& State, bool Encrypted) {
  Engine();
  Pin(ClientCore);
  TWireServer server(Encrypted);
  // Declared after the server, so it is destroyed first and its connection is gone when the server
  // closes.
  TWireClient client(server.Port(), Encrypted);
  TimeLaps(State, Encrypted ? "RoundTrip encrypted" : "RoundTrip plain", 1, [&] {
    client.SmallExchange();
    client.Codec.ShrinkBuffers();
  });
}
BENCHMARK_CAPTURE(BM_RoundTrip, Plain, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTrip, Encrypted, true)->UseRealTime();

void BM_BareRoundTrip(benchmark::State& State) {
  Pin(ClientCore);
  TBareServer server;
  const int client = BareConnect(server.Port());
  std::vector<std::uint8_t> request(64, 'q');
  const std::uint32_t size = 60;
  // The length 60 fills the first 4 of the 64 bytes, so prefix and request leave in a single send.
  std::memcpy(request.data(), &size, sizeof size);
  std::uint8_t reply[ReplyParam + 31];
  TimeLaps(State, "Loopback round trip", 1, [&] {
    SendAll(client, request.data(), request.size());
    ReceiveAll(client, reply, sizeof reply);
  });
  close(client);
}
BENCHMARK(BM_BareRoundTrip)->UseRealTime();

// ---------------------------------------------------------------------------
// 16 MiB framed, sent, read and unpacked

const char* LargeName(TLargeWork Work, bool Ours) {
  // First row the peer's names, second row ours, with the columns in the order of TLargeWork.
  static const char* const names[2][4] = {
      {"Loopback 16MiB plain", "Loopback 16MiB level 1", "Loopback 16MiB level 6",
       "Loopback 16MiB encrypted"},
      {"16MiB plain", "16MiB level 1", "16MiB level 6", "16MiB encrypted"}};
  return names[Ours ? 1 : 0][static_cast<int>(Work)];
}

void BM_Large(benchmark::State& State, TLargeWork Work) {
  Engine();
  Pin(ClientCore);
  const bool encrypted = Work == TLargeWork::Encrypted;
  const std::uint8_t level = Work == TLargeWork::Level1 ? 1 : Work == TLargeWork::Level6 ? 6 : 0;
  TWireServer server(encrypted);
  TWireClient client(server.Port(), encrypted, level);
  const std::vector<std::uint8_t>& data = LargeData();
  TimeLaps(State, LargeName(Work, true), 1, [&] {
    client.Codec.SetCode(80);
    client.Codec.BeginPack();
    client.Codec.Pack(data.data(), static_cast<std::uint32_t>(data.size()));
    client.Codec.EndPack();
    client.Exchange();
    // The server answers with the number of bytes it unpacked, so a message that arrived short
    // stops the run.
    if (client.Codec.UnpackInteger() != static_cast<std::int32_t>(LargeSize)) std::abort();
    client.Codec.ShrinkBuffers();
  });
  // Counts the bytes before compression, so the throughput of all four kinds can be compared.
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * LargeSize));
}
BENCHMARK_CAPTURE(BM_Large, Plain, TLargeWork::Plain)->UseRealTime();
BENCHMARK_CAPTURE(BM_Large, Level1, TLargeWork::Level1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Large, Level6, TLargeWork::Level6)->UseRealTime();
BENCHMARK_CAPTURE(BM_Large, Encrypted, TLargeWork::Encrypted)->UseRealTime();

void BM_BareLarge(benchmark::State& State, TLargeWork Work) {
  Pin(ClientCore);
  TBareServer server(Work);
  const int client = BareConnect(server.Port());
  const std::vector<std::uint8_t>& data = LargeData();
  TBlowfishState cipher;
  BlowfishInit(cipher, Key.Bytes.data(), Key.Bytes.size(), nullptr);
  TimeLaps(State, LargeName(Work, false), 1, [&] {
    // Packed into a zero-filled buffer, compressed or encrypted, sent.
    TZeroFilled packed(LargeSize + 31);
    std::memcpy(packed.Data, data.data(), LargeSize);
    std::uint32_t size = LargeSize;
    const std::uint8_t* out = packed.Data;
    std::vector<std::uint8_t> compressed;
    if (Work == TLargeWork::Level1 || Work == TLargeWork::Level6) {
      // The worst case for this input, so compress2 cannot run out of room. The buffer is made
      // inside the lap, and its allocation is timed.
      compressed.resize(compressBound(LargeSize));
      uLongf length = compressed.size();
      compress2(compressed.data(), &length, packed.Data, LargeSize,
                Work == TLargeWork::Level1 ? 1 : 6);
      size = static_cast<std::uint32_t>(length);
      out = compressed.data();
    }
    if (Work == TLargeWork::Encrypted) {
      // Encrypts in place, so out still points at the right bytes and the size does not change.
      for (std::size_t at = 0; at + 8 <= LargeSize; at += 8)
        BlowfishEncryptCBC(cipher, packed.Data + at);
      BlowfishResetIV(cipher);
    }
    SendAll(client, &size, sizeof size);
    SendAll(client, out, size);
    std::uint8_t answer[32];
    ReceiveAll(client, answer, sizeof answer);
  });
  State.SetBytesProcessed(static_cast<std::int64_t>(State.iterations() * LargeSize));
  close(client);
}
BENCHMARK_CAPTURE(BM_BareLarge, Plain, TLargeWork::Plain)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareLarge, Level1, TLargeWork::Level1)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareLarge, Level6, TLargeWork::Level6)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareLarge, Encrypted, TLargeWork::Encrypted)->UseRealTime();

// ---------------------------------------------------------------------------
// Connect, one exchange, close

void BM_Connect(benchmark::State& State, std::int32_t CacheSize) {
  // The server stays up across the laps; each lap covers the connect, one small exchange and the
  // close at the end of the client's scope. With a cache of 10 a finished connection's thread can
  // serve the next lap, with 0 each connect needs a new one.
  Engine();
  Pin(ClientCore);
  TWireServer server(false, CacheSize);
  TimeLaps(State, CacheSize > 0 ? "Connect cache 10" : "Connect cache 0", 1, [&] {
    TWireClient client(server.Port(), false);
    client.SmallExchange();
  });
}
BENCHMARK_CAPTURE(BM_Connect, Cache10, 10)->UseRealTime();
BENCHMARK_CAPTURE(BM_Connect, Cache0, 0)->UseRealTime();

}  // namespace
