// Base classes shared by the whole library: the root object, the component that owns the components
// created with it as owner, and the plain exception that carries only a message.
#pragma once

#include <cstddef>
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

/// A component that may have an owner, and that owns the components created with it as owner.
///
/// Ownership, as in the class library this one follows:
/// - An owner that is destroyed deletes every component it still owns that was created with `new`
///   (a new expression or std::make_unique), the last created first. So `new TKavoLineNotify(&Form)`
///   lives exactly as long as Form.
/// - A component that lives anywhere else (a member, a local or static variable, std::optional,
///   std::make_shared, new[]) is never deleted by its owner: an owner that goes first only detaches
///   it, and its Owner() becomes nullptr.
/// - A component destroyed before its owner, however it was made, first leaves the owner, so the
///   owner never deletes it again.
/// - Hence the one rule for holders: a component held by a std::unique_ptr (or any holder that
///   deletes it) and created with an owner must be destroyed before that owner, or handed to it with
///   release(). A holder that is a member of the owner, or of an object the owner outlives, always
///   is; a holder that may outlive the owner must create the component without one, or the
///   component is deleted twice.
/// "Created with new" is recorded by this class's operator new and claimed by the constructor of the
/// object that starts at that block, so it holds for classes whose first base chain is TComponent.
class TComponent : public TObject {
public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  static void* operator new(std::size_t Size);
  static void operator delete(void* Block) noexcept;

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int Index) const { return FComponents.at(static_cast<size_t>(Index)); }

private:
  TComponent* FOwner;
  std::vector<TComponent*> FComponents;
  /// Created with new, so an owner that goes first deletes it.
  bool FOnHeap;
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
