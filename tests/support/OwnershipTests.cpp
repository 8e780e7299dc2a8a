// Owners and the components they own: who deletes what, whichever goes first. The cases that hand a
// component to its owner use new on purpose: that is the ownership under test. Run under
// AddressSanitizer, a component deleted twice or never fails them.
#include "KvClasses.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace kv;

namespace {
using TLog = std::vector<std::string>;

// A component that writes its name into a log when it is destroyed.
class TProbe : public TComponent {
public:
  TProbe(TComponent* AOwner, TLog& Log, std::string Name)
      : TComponent(AOwner), FLog(Log), FName(std::move(Name)) {}
  ~TProbe() override { FLog.push_back(FName); }

private:
  TLog& FLog;
  std::string FName;
};

// An owner whose own parts are registered with it: one by value, one through a unique_ptr.
class TAssembly : public TComponent {
public:
  TAssembly(TComponent* AOwner, TLog& Log)
      : TComponent(AOwner), FValue(this, Log, "value"), FHeld(std::make_unique<TProbe>(this, Log, "held")) {}

private:
  TProbe FValue;
  std::unique_ptr<TProbe> FHeld;
};

// Not a component: a plain object on the heap whose member component has an outside owner.
struct TPlainHolder {
  TPlainHolder(TComponent* AOwner, TLog& Log) : Part(AOwner, Log, "part") {}
  TProbe Part;
};
} // namespace

TEST(Ownership, AnOwnerGoingFirstDeletesWhatWasCreatedWithNewLastFirst) {
  TLog Log;
  {
    TComponent Owner(nullptr);
    new TProbe(&Owner, Log, "a");
    auto* B = new TProbe(&Owner, Log, "b");
    new TProbe(B, Log, "b's own");
    EXPECT_EQ(Owner.ComponentCount(), 2);
    EXPECT_EQ(B->Owner(), &Owner);
    EXPECT_TRUE(Log.empty());
  }
  EXPECT_EQ(Log, (TLog{"b", "b's own", "a"}));
}

TEST(Ownership, AComponentGoingFirstLeavesItsOwner) {
  TLog Log;
  {
    TComponent Owner(nullptr);
    auto* A = new TProbe(&Owner, Log, "a");
    auto* B = new TProbe(&Owner, Log, "b");
    delete A;
    ASSERT_EQ(Owner.ComponentCount(), 1);
    EXPECT_EQ(Owner.Components(0), B);
    {
      TProbe Local(&Owner, Log, "local");
      EXPECT_EQ(Owner.ComponentCount(), 2);
    }
    EXPECT_EQ(Owner.ComponentCount(), 1);
    EXPECT_EQ(Log, (TLog{"a", "local"}));
  }
  EXPECT_EQ(Log, (TLog{"a", "local", "b"}));
}

TEST(Ownership, ComponentsNotCreatedWithNewAreOnlyDetachedByAnOwnerGoingFirst) {
  TLog Log;
  std::optional<TComponent> Owner(std::in_place, nullptr);
  TProbe Local(&*Owner, Log, "local");
  auto Shared = std::make_shared<TProbe>(&*Owner, Log, "shared");
  auto Plain = std::make_unique<TPlainHolder>(&*Owner, Log);
  EXPECT_EQ(Owner->ComponentCount(), 3);
  Owner.reset();
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(Local.Owner(), nullptr);
  EXPECT_EQ(Shared->Owner(), nullptr);
  EXPECT_EQ(Plain->Part.Owner(), nullptr);
  Plain.reset();
  Shared.reset();
  EXPECT_EQ(Log, (TLog{"part", "shared"}));
}

TEST(Ownership, UniquePtrHoldersThatEndFirstOrReleaseDeleteOnce) {
  TLog Log;
  {
    TComponent Owner(nullptr);
    {
      auto Held = std::make_unique<TProbe>(&Owner, Log, "held");
      EXPECT_EQ(Owner.ComponentCount(), 1);
    }
    EXPECT_EQ(Owner.ComponentCount(), 0);
    auto Released = std::make_unique<TProbe>(&Owner, Log, "released");
    static_cast<void>(Released.release()); // now the owner's
    EXPECT_EQ(Log, (TLog{"held"}));
  }
  EXPECT_EQ(Log, (TLog{"held", "released"}));
}

TEST(Ownership, PartsHeldByValueOrUniquePtrLeaveBeforeTheirOwnerDeletesAnything) {
  TLog Log;
  {
    TComponent Top(nullptr);
    auto* Assembly = new TAssembly(&Top, Log);
    EXPECT_EQ(Assembly->ComponentCount(), 2);
  }
  // Members go before the base class, each leaving the registry, so each is destroyed once.
  EXPECT_EQ(Log, (TLog{"held", "value"}));
  Log.clear();
  { TAssembly OnStack(nullptr, Log); }
  EXPECT_EQ(Log, (TLog{"held", "value"}));
}
