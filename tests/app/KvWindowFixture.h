// The program's windows over a token store of their own in a temporary folder, for the window tests
// that drive whole exchanges.
#pragma once

#include "KvDelivery.h"
#include "KvMessageBox.h"
#include "fMain.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <memory>

namespace kv::test {

/// The control named Name among Parent's children, as the tests find them; a missing one ends the
/// run with its name.
template <class T> T* Child(QObject* Parent, const char* Name) {
  T* Found = Parent->findChild<T*>(QString::fromLatin1(Name));
  if (!Found)
    qFatal("no control named %s", Name);
  return Found;
}

class TWindowFixture {
protected:
  /// A fresh store folder for the windows shown afterwards; false when it cannot be made.
  bool MakeStore() {
    FStore = std::make_unique<QTemporaryDir>();
    if (!FStore->isValid())
      return false;
    TForm2::SetTokenStoreFolder(FStore->path().toStdString());
    return true;
  }
  std::filesystem::path StorePath() const {
    return (FStore->path() + QStringLiteral("/Kv1.cfg")).toStdString();
  }
  /// Makes the program's windows as its main() does and shows the main window, active.
  void Start() {
    FWindows = CreateProgramWindows();
    W = FWindows.get();
    W->show();
    QApplication::setActiveWindow(W);
    QVERIFY(QTest::qWaitForWindowActive(W));
  }

  /// Closes the windows and forgets the test's store and message-box hook; the next test starts with
  /// an empty outbox.
  void TearDownWindows() {
    FWindows.reset();
    QDir(QString::fromStdString(TOutbox::DefaultDir().parent_path().string())).removeRecursively();
    SetMessageBoxHook({});
    TForm2::SetTokenStoreFolder({});
  }

  std::unique_ptr<QTemporaryDir> FStore;
  std::unique_ptr<TForm2> FWindows;
  TForm2* W = nullptr;
};

} // namespace kv::test
