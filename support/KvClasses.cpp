#include "KvClasses.h"

#include "KvText.h"

#include <algorithm>

namespace kv {

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
  if (FOwner)
    FOwner->FComponents.push_back(this);
}

TComponent::~TComponent() {
  for (TComponent* Child : FComponents)
    Child->FOwner = nullptr;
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
