// The main window on a screen smaller than its design: a 1920 x 1080 screen at twice the scale.
#include "KvAppTestSupport.h"

#include "fMain.h"

#include <QScreen>

using namespace kv;
using namespace kv::test;

class ScaledScreenTests : public QObject {
  Q_OBJECT

private slots:
  // The window fits the screen's free area, title bar included, and may be made no larger than it.
  void windowFitsASmallScreen() {
    QTemporaryDir Store;
    QVERIFY(Store.isValid());
    TForm2::SetTokenStoreFolder(Store.path().toStdString());
    std::unique_ptr<TForm2> W = CreateProgramWindows();
    W->show();
    QVERIFY(QTest::qWaitForWindowExposed(W.get()));
    const QRect Available = W->screen()->availableGeometry();
    QVERIFY2(Available.height() < MainClientSize.height(), "the test needs a screen smaller than the window");
    QVERIFY(W->minimumWidth() <= Available.width());
    QVERIFY(W->minimumHeight() <= Available.height());
    QVERIFY2(Available.contains(W->frameGeometry()), qPrintable(QStringLiteral("frame %1,%2 %3x%4")
                                                                    .arg(W->frameGeometry().x())
                                                                    .arg(W->frameGeometry().y())
                                                                    .arg(W->frameGeometry().width())
                                                                    .arg(W->frameGeometry().height())));
    // As wide as the design where the screen allows it.
    QCOMPARE(W->minimumWidth(), std::min(MainClientSize.width(), Available.width()));
    TForm2::SetTokenStoreFolder({});
  }
};

KV_APP_TEST_MAIN(ScaledScreenTests)
#include "ScaledScreenTests.moc"
