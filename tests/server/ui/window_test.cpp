// The window's parts in process, on the offscreen platform: the main frame's title and close,
// a screenshot of it, the message boxes, and the bridge that feeds the main thread's queue
// into the Qt event loop (a message box open at the end included).
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QMessageBox>
#include <QPainter>
#include <QSplashScreen>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/types/codepage.h"
#include "server/app/server_strings.h"
#include "server/app/string_ids.h"
#include "server/ui/main_frame.h"
#include "server/ui/qt_prompt.h"
#include "server/ui/queue_bridge.h"
#include "server/ui/server_window.h"

namespace {

std::string Gbk(const char* utf8) {
    return WideToMultiByte(Utf8ToWide(utf8), CP_GBK);
}

// Answers the next message box that opens with `button`, and records what it showed.
struct BoxAnswer {
    explicit BoxAnswer(QMessageBox::StandardButton answer) : button(answer) {}
    QMessageBox::StandardButton button;
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;

    void Arm() {
        QTimer::singleShot(0, [this] { Answer(); });
    }
    void Answer() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(10, [this] { Answer(); });
            return;
        }
        caption = box->windowTitle();
        text = box->text();
        icon = box->icon();
        buttons = box->standardButtons();
        box->button(button)->click();
    }
};

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        SetProcessAnsiCodePage(CP_GBK);
        RegisterServerStrings();
    }

    void mainFrameIsTitledFromTheTemplateAndAsksBeforeClosing() {
        int closeRequests = 0;
        CMainFrame frame([&] { ++closeRequests; });
        QString expected =
            QString::fromStdString(ServerStringUtf8(IDS_DOC_TEMPLATE)).section('\n', 0, 0);
        QCOMPARE(frame.windowTitle(), expected);
        QCOMPARE(frame.windowTitle(), QString::fromUtf8("Tarvex OPC服务器"));
        QCOMPARE(frame.objectName(), QString("Tarvex.DA.1"));
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        // The close box only asks the application; the window stays until it decides.
        frame.close();
        QCOMPARE(closeRequests, 1);
        QVERIFY(frame.isVisible());
    }

    void screenshotOfTheMainFrame() {
        CMainFrame frame([] {});
        frame.resize(640, 400);
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        // The offscreen platform draws no title bar: the title is drawn above the client area
        // with the application font, as a window manager would.
        QPixmap client = frame.grab();
        QFont font = QApplication::font();
        font.setPointSize(14);
        int bar = QFontMetrics(font).height() + 12;
        QPixmap shot(client.width(), client.height() + bar);
        shot.fill(QColor(0xE0, 0xE0, 0xE0));
        QPainter painter(&shot);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRect(8, 0, shot.width() - 16, bar), Qt::AlignVCenter,
                         frame.windowTitle());
        painter.drawPixmap(0, bar, client);
        painter.end();
        QVERIFY(QDir().mkpath(TX_SCREENSHOT_DIR));
        QString path = QString(TX_SCREENSHOT_DIR) + "/tarvex_main_window.png";
        QVERIFY(shot.save(path));
        qInfo("screenshot: %s", qPrintable(path));
    }

    void splashShowsWhileTheWindowIsCreatedAndAKeyClosesIt() {
        auto splashes = [] {
            int shown = 0;
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (qobject_cast<QSplashScreen*>(w) && w->isVisible())
                    ++shown;
            }
            return shown;
        };
        CTarvexApp app;
        ServerWindow plain(app, ServerWindowOptions{});
        QCOMPARE(splashes(), 0);
        ServerWindowOptions withSplash;
        withSplash.splash = true;
        ServerWindow window(app, withSplash);
        QCOMPARE(splashes(), 1);
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QSplashScreen*>(w))
                QTest::keyClick(w, Qt::Key_Space);
        }
        QCOMPARE(splashes(), 0);
    }

    void promptShowsGbkTextsAndReturnsTheAnswer() {
        QtPrompt prompt;
        BoxAnswer yes(QMessageBox::Yes);
        yes.Arm();
        int answer = prompt.Show(63033, Gbk("确定要退出吗？"), MB_YESNO | MB_ICONWARNING);
        QCOMPARE(answer, IDYES);
        QCOMPARE(yes.text, QString::fromUtf8("确定要退出吗？"));
        QCOMPARE(yes.caption, QString::fromStdString(ServerStringUtf8(IDS_APP_TITLE)));
        QCOMPARE(yes.icon, QMessageBox::Warning);
        QCOMPARE(yes.buttons, QMessageBox::Yes | QMessageBox::No);

        BoxAnswer no(QMessageBox::No);
        no.Arm();
        QCOMPARE(prompt.Show(0, "x", MB_YESNO), IDNO);

        BoxAnswer cancel(QMessageBox::Cancel);
        cancel.Arm();
        QCOMPARE(prompt.ShowCaption("COM Error", Gbk("拒绝访问。"), MB_OKCANCEL | MB_ICONSTOP),
                 IDCANCEL);
        QCOMPARE(cancel.caption, QString("COM Error"));
        QCOMPARE(cancel.text, QString::fromUtf8("拒绝访问。"));
        QCOMPARE(cancel.icon, QMessageBox::Critical);

        BoxAnswer ok(QMessageBox::Ok);
        ok.Arm();
        QCOMPARE(prompt.Show(0, "x", MB_OK | MB_ICONINFORMATION), IDOK);
        QCOMPARE(ok.icon, QMessageBox::Information);
        QCOMPARE(ok.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    }

    void promptFromAnotherThreadShowsItsBoxOnTheMainThread() {
        QtPrompt prompt;
        // A message with only OK (the CSV export worker's failures) does not wait.
        int told = -1;
        std::thread([&] {
            told = prompt.Show(0, Gbk("导出失败"), MB_OK | MB_ICONEXCLAMATION);
        }).join();
        QCOMPARE(told, IDOK);
        BoxAnswer shown(QMessageBox::Ok);
        shown.Arm();
        QTRY_COMPARE_WITH_TIMEOUT(shown.text, QString::fromUtf8("导出失败"), 20000);

        // A question waits for the answer given on the main thread.
        BoxAnswer no(QMessageBox::No);
        no.Arm();
        std::atomic<int> answer{-1};
        std::thread asker([&] { answer = prompt.Show(0, "?", MB_YESNO | MB_ICONQUESTION); });
        QTRY_COMPARE_WITH_TIMEOUT(answer.load(), IDNO, 20000);
        asker.join();
    }

    void bridgeDeliversPostsFromOtherThreadsInOrder() {
        DWORD mainThread = GetCurrentThreadId();
        std::vector<WPARAM> got;
        bool onMainThread = true;
        QueueBridge bridge([&](const MSG& msg) {
            onMainThread = onMainThread && GetCurrentThreadId() == mainThread;
            if (msg.message == WM_APP + 9)
                return true;
            got.push_back(msg.wParam);
            return false;
        });
        QVERIFY(bridge.Watching());
        // Posted before the loop runs, and from another thread while it runs.
        PostThreadMessage(mainThread, WM_APP + 8, 0, 0);
        std::thread poster([mainThread] {
            for (WPARAM i = 1; i <= 50; ++i)
                PostThreadMessage(mainThread, WM_APP + 8, i, 0);
            PostThreadMessage(mainThread, WM_APP + 9, 0, 0);
        });
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
        guard.start(20000);
        int code = QCoreApplication::exec();
        poster.join();
        QCOMPARE(code, 0);
        QVERIFY(bridge.Ending());
        QVERIFY(onMainThread);
        QCOMPARE(got.size(), size_t(51));
        for (size_t i = 0; i < got.size(); ++i)
            QCOMPARE(got[i], WPARAM(i));
        // Messages after the end stay in the queue for whoever drains it next.
        PostThreadMessage(mainThread, WM_APP + 8, 99, 0);
        QCoreApplication::processEvents();
        MSG left;
        QVERIFY(PeekMessage(&left, nullptr, 0, 0, PM_REMOVE));
        QCOMPARE(left.wParam, WPARAM(99));
    }

    void endingWhileAMessageBoxIsOpenLeavesEveryLoop() {
        DWORD mainThread = GetCurrentThreadId();
        QtPrompt prompt;
        int answer = -1;
        std::vector<UINT> handled;
        std::thread ender;
        QueueBridge bridge([&](const MSG& msg) {
            handled.push_back(msg.message);
            if (msg.message == WM_APP + 1) {
                // A question whose box is open when the end arrives from another thread.
                ender = std::thread([mainThread] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    PostThreadMessage(mainThread, WM_APP + 2, 0, 0);
                });
                answer = prompt.Show(0, "?", MB_YESNO | MB_ICONQUESTION);
                return false;
            }
            return msg.message == WM_APP + 2;
        });
        PostThreadMessage(mainThread, WM_APP + 1, 0, 0);
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
        guard.start(20000);
        int code = QCoreApplication::exec();
        ender.join();
        QCOMPARE(code, 0);
        QCOMPARE(handled, (std::vector<UINT>{WM_APP + 1, WM_APP + 2}));
        // Nobody answered: the box says No, the answer that goes on least.
        QCOMPARE(answer, IDNO);
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
