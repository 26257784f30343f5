#include "engine/remote/message_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace morvat {

TMORVATMessageBuffer::~TMORVATMessageBuffer() {
  std::free(FData);
}

void TMORVATMessageBuffer::Reserve(std::size_t Bytes) {
  if (Bytes > FSize) Resize((Bytes + Step - 1) / Step * Step);
}

void TMORVATMessageBuffer::Shrink(std::size_t KeepUpTo) {
  if (FSize <= std::max(KeepUpTo, Step)) return;
  // A new block rather than a smaller one in place: the large block goes
  // back to the allocator whole, which may hand it out again to the next
  // large message without touching fresh pages.
  auto* data = static_cast<std::uint8_t*>(std::malloc(Step));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, FData, Step);
  std::free(FData);
  FData = data;
  FSize = Step;
}

void TMORVATMessageBuffer::Swap(TMORVATMessageBuffer& Other) noexcept {
  std::swap(FData, Other.FData);
  std::swap(FSize, Other.FSize);
}

void TMORVATMessageBuffer::Resize(std::size_t Bytes) {
  // realloc keeps the content and, for large blocks, often moves no bytes.
  // The new part is left as it comes: clearing a message's worth of bytes
  // that its packing writes next would cost a pass over all of them.
  auto* data = static_cast<std::uint8_t*>(std::realloc(FData, Bytes));
  if (data == nullptr) throw std::bad_alloc();
  FData = data;
  FSize = Bytes;
}

}  // namespace morvat
