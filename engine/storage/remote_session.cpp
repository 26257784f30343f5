#include "engine/storage/remote_session.h"

#include <vector>

namespace morvat {

namespace {

// A reply copied out of the session's buffer.
class TCopiedReply final : public TMORVATHeldReply {
 public:
  std::span<const std::uint8_t> Bytes() const override { return FBytes; }
  void Take(std::span<const std::uint8_t> Bytes) { FBytes.assign(Bytes.begin(), Bytes.end()); }

 private:
  std::vector<std::uint8_t> FBytes;
};

}  // namespace

TMORVATHeldReply::~TMORVATHeldReply() = default;

TMORVATRemoteSession::~TMORVATRemoteSession() = default;

void TMORVATRemoteSession::HoldReply(TMORVATHeldReplyPtr& Held) {
  auto* copied = dynamic_cast<TCopiedReply*>(Held.get());
  if (copied == nullptr) {
    auto made = std::make_unique<TCopiedReply>();
    copied = made.get();
    Held = std::move(made);
  }
  copied->Take(UnreadReply());
  while (RemainingReplySize() > 0)
    SkipUnpack();
}

}  // namespace morvat
