// Base classes shared by the whole library: the root object, the owner/owned component
// relation, and the plain exception that carries only a message.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace kv {

/// Root of the class tree; senders of events are passed as TObject*.
class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

/// A component that may have an owner. The owner keeps a registry of the components it owns so
/// that it can list them; the memory itself is owned by whoever created the component (RAII
/// members or smart pointers). A component leaving removes itself from its owner's registry,
/// and an owner that goes first detaches what is still registered, so nothing dangles.
class TComponent : public TObject {
public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int Index) const { return FComponents.at(static_cast<size_t>(Index)); }

private:
  TComponent* FOwner;
  std::vector<TComponent*> FComponents;
};

/// The one exception type of the library: a message and nothing else.
/// Message() is the UTF-16 text; what() gives the same text in UTF-8.
class Exception : public std::exception {
public:
  explicit Exception(std::u16string Message);
  const std::u16string& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FWhat.c_str(); }

private:
  std::u16string FMessage;
  std::string FWhat;
};

/// The message of any standard exception as UTF-16 text (Exception's own text when it is one).
std::u16string ExceptionMessage(const std::exception& E);

} // namespace kv
