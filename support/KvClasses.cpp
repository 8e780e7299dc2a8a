#include "KvClasses.h"

#include "KvText.h"

#include <algorithm>

namespace kv {

namespace {
// Blocks that TComponent::operator new handed out on this thread and whose component has not been
// constructed yet: usually one, more when a component is created inside another's new expression.
thread_local std::vector<void*> PendingHeapBlocks;

bool ClaimHeapBlock(void* Block) {
  const auto Found = std::find(PendingHeapBlocks.begin(), PendingHeapBlocks.end(), Block);
  if (Found == PendingHeapBlocks.end())
    return false;
  PendingHeapBlocks.erase(Found);
  return true;
}
} // namespace

void* TComponent::operator new(std::size_t Size) {
  void* Block = ::operator new(Size);
  try {
    PendingHeapBlocks.push_back(Block);
  } catch (...) {
    ::operator delete(Block);
    throw;
  }
  return Block;
}

void TComponent::operator delete(void* Block) noexcept {
  ClaimHeapBlock(Block); // still pending when the constructor did not get that far
  ::operator delete(Block);
}

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner), FOnHeap(ClaimHeapBlock(this)) {
  if (FOwner)
    FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
  // Each one is taken off the list before it goes, so a component that deletes a sibling as it goes
  // finds the list in order.
  while (!FComponents.empty()) {
    TComponent* Child = FComponents.back();
    FComponents.pop_back();
    Child->FOwner = nullptr;
    if (Child->FOnHeap)
      delete Child;
  }
  if (FOwner) {
    auto& Siblings = FOwner->FComponents;
    Siblings.erase(std::remove(Siblings.begin(), Siblings.end(), this), Siblings.end());
  }
}

Exception::Exception(std::u16string Message) : FMessage(std::move(Message)), FWhat(Utf16ToUtf8(FMessage)) {}

std::u16string ExceptionMessage(const std::exception& E) {
  if (auto* Own = dynamic_cast<const Exception*>(&E))
    return Own->Message();
  return Utf8ToUtf16(E.what());
}

} // namespace kv
