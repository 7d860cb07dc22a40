// The server's main window in this process, with the real application, project file, I/O
// engine and OPC toolkit, on the offscreen platform: the demo project opened, its simulated
// device's values changing while monitoring, sorting, deleting, cloning and dragging tags, and
// exiting while a real `vistel-cli watch` client is connected. One application serves the
// cases in order, as a user would go through them. Screenshots go to screenshots/ in the build
// folder.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/types/codepage.h"
#include "server/app/file_services.h"
#include "server/app/io_services.h"
#include "server/app/opc_registration.h"
#include "server/app/server_strings.h"
#include "server/app/string_ids.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/presenter/commands.h"
#include "server/presenter/tag_sort.h"
#include "server/ui/device_view.h"
#include "server/ui/queue_bridge.h"
#include "server/ui/server_window.h"
#include "server/ui/tag_view.h"
#include "tests/server/ui/ui_test_helpers.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using uitest::ReadAll;
using uitest::Utf8;

// Answers the next message box that opens with `button`, and records what it showed.
struct BoxAnswer {
    // Stores the choice only; nothing is answered until Arm is called.
    explicit BoxAnswer(QMessageBox::StandardButton answer) : button(answer) {}
    // Must be one of the buttons the awaited box offers, since box->button() gives null for any
    // other.
    QMessageBox::StandardButton button;
    QString text;
    QMessageBox::StandardButtons buttons;
    // Lets a case tell that the box really came, and not only that the command ended.
    bool answered = false;
    // Armed once this box is answered: the answer to a box that follows at once.
    BoxAnswer* next = nullptr;

    // Call it before the action that opens the box: the box is modal, and the timer fires from the
    // event loop running inside it. The timer keeps a pointer to this object, which must live
    // until the answer is given.
    void Arm() {
        QTimer::singleShot(0, [this] { Answer(); });
    }
    // Looks every 10 ms until the active modal widget is a message box; another kind of dialog is
    // passed over. There is no time limit here, so the waiting case sets one where it needs it.
    void Answer() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(10, [this] { Answer(); });
            return;
        }
        // Text and buttons are copied before the click, because the box may be destroyed once it
        // closes.
        text = box->text();
        buttons = box->standardButtons();
        answered = true;
        // The next answer may be armed before the click: its timer cannot fire until this function
        // returns, and by then this box has closed, so the same box is not answered twice.
        if (next)
            next->Arm();
        box->button(button)->click();
    }
};

}  // namespace

// Drives one running application through tree, tag list, menu commands and drops, comparing what
// the views show with what the model holds. QtTest runs the slots in declaration order and they
// share one document, so monitoring, the selection, the edits and the connected client carry over
// from case to case. Live values reach the list only while events are processed, hence the QTRY
// checks and timed waits. The last case opens a fresh copy of the demo file, and that discards the
// edits gathered on the way.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    std::string bin_;
    std::unique_ptr<tx::test::TempRegistry> registry_;
    std::unique_ptr<tx::test::TempDir> dir_;
    // Created in this order up to bridge_ and released in reverse by cleanupTestCase, since the
    // later ones use the earlier ones.
    std::unique_ptr<FileServices> files_;
    std::unique_ptr<IoServices> io_;
    std::unique_ptr<ToolkitRegistrar> registrar_;
    std::unique_ptr<CTarvexApp> app_;
    std::unique_ptr<QueueBridge> bridge_;
    // A member because the client is started in one case, must stay connected through the next and
    // is killed in the last.
    std::unique_ptr<tx::test::ChildProcess> client_;
    std::string project_;
    // Lent by address to the file services and the application, which cleanupTestCase releases
    // before this member is destroyed.
    SilentPrompt silent_;

    // The cast relies on initTestCase having set CreateServerWindow as the window factory.
    ServerWindow& Window() { return *static_cast<ServerWindow*>(app_->Window()); }
    CMainFrame& Frame() { return Window().Frame(); }
    CTagView& List() { return *Frame().TagView(); }
    CDeviceView& Tree() { return *Frame().DeviceView(); }
    CDoc& Doc() { return *CDoc::Instance(); }

    // With a null group name it gives the device itself. A missing device or group gives null,
    // which the cases use to check that something was deleted.
    OTagGroup* Group(const char* device, const char* group) {
        ODevice* d = Doc().FindDevice(device);
        return d && group ? d->FindGroup(group) : d;
    }
    // Focus moves only within the active window, which a message box leaves for a moment.
    void WaitActive() {
        Frame().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&Frame()));
    }
    // Makes the object current through its tree item, so that the document's selection and the tag
    // list follow as they would after a click.
    void Select(OTagGroup* object) {
        WaitActive();
        Tree().setFocus();
        Tree().setCurrentItem(Tree().ItemOf(object));
        QCoreApplication::processEvents();
    }
    // Gives the index of the tag in the rows shown, or -1. The table has its rows in the same
    // order, so the result also serves as a row number for item() and setCurrentCell().
    int RowOf(const char* name) {
        const auto& rows = List().Rows();
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].Name == name)
                return static_cast<int>(i);
        }
        return -1;
    }
    // Selects exactly the named rows and leaves the focus on the list, so that keys pressed next
    // go there. A name that is not shown fails the case and ends the selecting.
    void SelectRows(const std::vector<const char*>& names) {
        WaitActive();
        List().setFocus();
        List().clearSelection();
        for (const char* name : names) {
            int row = RowOf(name);
            QVERIFY2(row >= 0, name);
            // The Select flag without Clear adds to the selection; with the default command a
            // second name would replace the first.
            List().setCurrentCell(row, 0, QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        QCoreApplication::processEvents();
    }
    // Keeps the order on screen, so comparing the result checks sorting as well as content.
    std::vector<std::string> NamesShown() {
        std::vector<std::string> names;
        for (const auto& row : List().Rows())
            names.push_back(row.Name);
        return names;
    }
    // A tag that is not shown gives the same empty text as a tag without a value; check the row
    // first where the difference matters.
    QString ValueOf(const char* name) {
        int row = RowOf(name);
        return row < 0 ? QString() : List().item(row, TagColumnValue)->text();
    }
    // Sends a real mouse click to the header, so that sorting starts the way a user starts it. The
    // point lies 10 pixels inside the column, because a press on its edge would begin a resize.
    void ClickHeader(int column) {
        QHeaderView* header = List().horizontalHeader();
        QPoint at(header->sectionViewportPosition(column) + 10, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
    }
    // The command is a toggle, so it is sent only when the state differs from the wanted one; the
    // check afterwards catches a toggle that was refused.
    void SetMonitoring(bool on) {
        if ((Doc().Monitoring != FALSE) != on)
            Frame().OnCommand(ID_MONITOR);
        QCOMPARE(Doc().Monitoring != FALSE, on);
    }

    // The frame with a title bar drawn above it (the offscreen platform draws none).
    void Screenshot(const QString& name) {
        QPixmap client = Frame().grab();
        QFont font = QApplication::font();
        font.setPointSize(12);
        // The bar is as high as a line of text plus 12 pixels, and the image is made taller than
        // the window by that much.
        int bar = QFontMetrics(font).height() + 12;
        QPixmap shot(client.width(), client.height() + bar);
        shot.fill(QColor(0xE0, 0xE0, 0xE0));
        QPainter painter(&shot);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRect(8, 0, shot.width() - 16, bar), Qt::AlignVCenter,
                         Frame().windowTitle());
        painter.drawPixmap(0, bar, client);
        // Painting must have ended before the pixmap is saved.
        painter.end();
        QVERIFY(QDir().mkpath(TX_SCREENSHOT_DIR));
        QString path = QString(TX_SCREENSHOT_DIR) + "/" + name;
        QVERIFY(shot.save(path));
        qInfo("screenshot: %s", qPrintable(path));
    }

private slots:
    // Prepares folders, registration and the project copy, then the services, the application and
    // the bridge, in the order in which they need one another.
    void initTestCase() {
        const char* bin = std::getenv("TX_BUILD_BIN");
        QVERIFY(bin);
        bin_ = bin;
        registry_ = std::make_unique<tx::test::TempRegistry>();
        dir_ = std::make_unique<tx::test::TempDir>();
        std::string com = dir_->file("com"), run = dir_->file("run");
        std::filesystem::create_directories(com);
        std::filesystem::create_directories(run);
        std::filesystem::permissions(com, std::filesystem::perms::owner_all);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        // Set before any child process is started, so that the registering server and the later
        // client can inherit the same folders as this process.
        setenv("TX_COM_RUNTIME_DIR", com.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        // The server's registration, so that a client finds it by its ProgID.
        auto reg = tx::test::RunChild({bin_ + "/tarvex", "-RegServer"}, 30s);
        // A failed registration stops here with the child's own output, and not later as a client
        // that never connects.
        QVERIFY2(reg.exitCode == 0, reg.output.c_str());
        // A copy of the demo project, since the cases change and save it.
        project_ = dir_->write("demo.scd", ReadAll(TX_DEMO_PROJECT));

        // Set before anything is shown, since titles, panes and box texts are compared with
        // Chinese strings.
        SetProcessAnsiCodePage(CP_GBK);
        RegisterServerStrings();
        files_ = std::make_unique<FileServices>(&silent_);
        io_ = std::make_unique<IoServices>();
        registrar_ = std::make_unique<ToolkitRegistrar>();
        AppServices services;
        services.registrar = registrar_.get();
        services.protocols = files_->Protocols();
        services.opc = io_->OpcBody();
        services.prompt = &silent_;
        services.createWindow = [](CTarvexApp& app) { return CreateServerWindow(app); };
        // The program's folder is the build's bin/, where Protocol and PlugIns are.
        app_ = std::make_unique<CTarvexApp>(services, bin_ + "/tarvex");
        // Passes the engine's refresh requests on to the application. The callback uses app_, so
        // it is set once app_ exists and taken out in cleanupTestCase before app_ is released.
        io_->Engine().SetMonitorRefresh([this](void* w) { app_->RequestMonitorRefresh(w); });
        int exitCode = 0;
        // The project named on the command line is opened during start-up, so the window comes up
        // already filled.
        QVERIFY(app_->InitInstance({"-nologo", project_}, &exitCode));
        QVERIFY(app_->Window());
        // Its callback needs the window, which exists only after InitInstance.
        bridge_ = std::make_unique<QueueBridge>(
            [this](const MSG& msg) { return Window().HandleMessage(*app_, msg); });
        QVERIFY(bridge_->Watching());
        // Started maximised on the offscreen screen; a window wide enough for all six columns.
        Frame().showNormal();
        Frame().resize(1180, 560);
        QVERIFY(QTest::qWaitForWindowExposed(&Frame()));
        // Accelerators reach the active window only.
        Frame().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&Frame()));
    }

    // The client goes first, so that the application does not end with a connection open. The
    // engine's callback is cleared next because it uses app_; then the application, the bridge and
    // the services follow. The checks cover a set-up that failed half-way.
    void cleanupTestCase() {
        if (client_)
            client_->kill();
        client_.reset();
        if (app_) {
            io_->Engine().SetMonitorRefresh({});
            app_->ExitInstance();
        }
        bridge_.reset();
        app_.reset();
        registrar_.reset();
        io_.reset();
        files_.reset();
    }

    void theDemoProjectFillsTheFrame() {
        // No star after the file name: opening alone must not mark the project as changed.
        QCOMPARE(Frame().windowTitle(), Utf8("demo.scd - Tarvex OPC服务器"));
        QCOMPARE(Tree().topLevelItemCount(), 2);
        QCOMPARE(Tree().topLevelItem(0)->text(0), QString("Boiler1"));
        QCOMPARE(Tree().topLevelItem(0)->child(0)->text(0), QString("Inputs"));
        QCOMPARE(Tree().topLevelItem(0)->child(1)->text(0), QString("Outputs"));
        // The status panes: "就绪", the welcome, the limit and the total.
        QCOMPARE(Frame().PaneText(1), Utf8("就绪"));
        QCOMPARE(Frame().PaneText(2), Utf8("Ostrel欢迎您使用Tarvex服务器"));
        QCOMPARE(Frame().PaneText(3), Utf8("标签上限：65535"));
        QCOMPARE(Frame().PaneText(4), QString(Utf8("标签总数：%1")).arg(TagTotal.Get()));
        // The tree takes a third of the width.
        QList<int> sizes = Frame().Splitter()->sizes();
        // A third against two thirds means that twice the tree's width equals the list's. Widths
        // of 390 and 785 give 780 against 785, within the 20 pixels allowed for handle and
        // rounding.
        QVERIFY2(std::abs(sizes[0] * 2 - sizes[1]) < 20,
                 qPrintable(QString("%1 %2").arg(sizes[0]).arg(sizes[1])));
        // The driver list and Monitor are enabled; add tag needs a selected device or group.
        Frame().UpdateCommandStates();
        QVERIFY(Frame().Action(ID_ADD_DRIVER)->isEnabled());
        // Compared with the selection and not with a fixed value, so the check holds whether or
        // not something is selected after opening.
        QCOMPARE(Frame().Action(ID_ADD_TAG)->isEnabled(), Doc().Selection != nullptr);
        QVERIFY(Frame().Action(ID_MONITOR)->isEnabled());
        QVERIFY(!Frame().Action(ID_MONITOR)->isChecked());
        QCOMPARE(Frame().Action(ID_FILE_NEW)->text(), Utf8("新建(&N)\tCtrl+N"));
        QCOMPARE(Frame().Action(ID_EDIT_CLONE)->shortcuts().size(), 2);
    }

    void selectingAGroupShowsItsTagsAndMonitoringBringsValues() {
        Select(Group("Boiler1", "Inputs"));
        QCOMPARE(Doc().Selection, Group("Boiler1", "Inputs"));
        QCOMPARE(NamesShown(),
                 (std::vector<std::string>{"Alarm", "Flow", "Level", "Pressure", "Temp", "Valve"}));
        QCOMPARE(List().item(RowOf("Temp"), TagColumnRegister)->text(), QString("Analog"));
        // Without monitoring the value column stays empty.
        QTest::qWait(600);
        // The row was found just above, so empty text here means an empty cell and not a missing
        // tag.
        QCOMPARE(ValueOf("Temp"), QString());

        SetMonitoring(true);
        Frame().UpdateCommandStates();
        QVERIFY(Frame().Action(ID_MONITOR)->isChecked());
        // QTRY processes events while it waits, which lets the values arrive; the 20 seconds are a
        // ceiling, not a delay.
        QTRY_VERIFY_WITH_TIMEOUT(!ValueOf("Temp").isEmpty(), 20000);
        // A second, different value shows that polling continues and that the first was not a
        // single fill.
        QString first = ValueOf("Temp");
        QTRY_VERIFY_WITH_TIMEOUT(ValueOf("Temp") != first, 20000);
        QVERIFY(ValueOf("Alarm") == "On" || ValueOf("Alarm") == "Off");
        // toInt reports through the flag whether the text was a number; the value itself changes
        // and is not compared.
        bool number = false;
        ValueOf("Level").toInt(&number);
        QVERIFY(number);
        Screenshot("tarvex_main_window_live.png");
    }

    // The second click on the same header must give the exact reverse of the first. Monitoring is
    // still on from the case before, so values keep arriving while rows change places.
    void sortingByAddressAlternates() {
        ClickHeader(TagColumnAddress);
        QCOMPARE(NamesShown(),
                 (std::vector<std::string>{"Temp", "Pressure", "Level", "Flow", "Valve", "Alarm"}));
        ClickHeader(TagColumnAddress);
        QCOMPARE(NamesShown(),
                 (std::vector<std::string>{"Alarm", "Valve", "Flow", "Level", "Pressure", "Temp"}));
        // Values still land in the right rows after sorting.
        QString before = ValueOf("Temp");
        QTRY_VERIFY_WITH_TIMEOUT(ValueOf("Temp") != before, 20000);
        // Switched off for the editing cases that follow.
        SetMonitoring(false);
    }

    void deleteAndCloneFromTheTagList() {
        // Taken at the start as the reference: the delete makes it one less and the clone brings
        // it back to the same number.
        LONG total = TagTotal.Get();
        SelectRows({"Valve"});
        // The Delete key acts on the current view, so the list must be it; otherwise the key would
        // be meant for the tree.
        QCOMPARE(Frame().CurrentView(), ActiveView::TagList);
        QTest::keyClick(&List(), Qt::Key_Delete);
        QCOMPARE(RowOf("Valve"), -1);
        // Checked in the model as well as in the list, since a row could vanish while its tag
        // stays.
        QVERIFY(!Group("Boiler1", "Inputs")->FindTag("Valve"));
        QCOMPARE(TagTotal.Get(), total - 1);
        // The pane catches up with the counter a little later, so this check waits where the one
        // above does not.
        QTRY_COMPARE(Frame().PaneText(4), QString(Utf8("标签总数：%1")).arg(total - 1));
        QCOMPARE(Frame().windowTitle(), Utf8("demo.scd * - Tarvex OPC服务器"));

        SelectRows({"Temp"});
        QTest::keyClick(&List(), Qt::Key_C, Qt::ControlModifier);
        OTag* copy = Group("Boiler1", "Inputs")->FindTag("Temp1");
        QVERIFY(copy);
        OTag* source = Group("Boiler1", "Inputs")->FindTag("Temp");
        // The clone takes a new name, Temp1, and must not share the address of Temp; a difference
        // in one of the three parts is enough.
        QVERIFY(copy->Addr != source->Addr || copy->SubAddr != source->SubAddr ||
                copy->ShiftAddr != source->ShiftAddr);
        QVERIFY(RowOf("Temp1") >= 0);
        QCOMPARE(TagTotal.Get(), total);
        QVERIFY(copy->TagHandle != 0);  // published
    }

    void renameAndDeleteThroughTheTree() {
        OTagGroup* outputs = Group("Pump1", "Outputs");
        QTreeWidgetItem* item = Tree().ItemOf(outputs);
        // Changing the item's text is what an edit in place ends in; the tree takes it as a rename
        // and passes it to the model.
        item->setText(0, "Commands");
        QCOMPARE(outputs->Name(), std::string("Commands"));
        // An empty name is refused with 63022 and the item shows the name again.
        BoxAnswer ok(QMessageBox::Ok);
        // Armed first because the refusal box opens inside setText, which returns only after the
        // answer. The result can therefore be checked without waiting.
        ok.Arm();
        item->setText(0, "");
        QVERIFY(ok.answered);
        QCOMPARE(ok.text, QString::fromStdString(ServerStringUtf8(IDS_GROUP_NAME_EMPTY)));
        QCOMPARE(outputs->Name(), std::string("Commands"));
        QCOMPARE(item->text(0), QString("Commands"));

        LONG total = TagTotal.Get();
        // Counted before the delete, since outputs must not be used once its group is gone; from
        // there on the group is looked up by name.
        LONG below = outputs->CountTags();
        Select(outputs);
        QCOMPARE(Frame().CurrentView(), ActiveView::DeviceTree);
        QTest::keyClick(&Tree(), Qt::Key_Delete);
        QVERIFY(!Group("Pump1", "Commands"));
        QCOMPARE(Tree().topLevelItem(1)->childCount(), 1);
        // Deleting a group takes all its tags with it, so the total drops by the number counted
        // beneath it.
        QCOMPARE(TagTotal.Get(), total - below);
        // The selected group no longer exists, so the next case is given a valid selection.
        Select(Group("Boiler1", "Inputs"));
    }

    // Performs the steps of a drag by hand, because a real one would run its own event loop:
    // CreateDragData packs the selection, DropEffectFor gives the effect for target and keys, Drop
    // puts the tags in place and FinishDrag settles the source according to the answer.
    void draggingATagToAnotherGroupMovesIt() {
        OTagGroup* inputs = Group("Boiler1", "Inputs");
        OTagGroup* outputs = Group("Boiler1", "Outputs");
        // On its own group the drop takes nothing, so the originals stay.
        SelectRows({"Level"});
        TagDragPayload payload;
        std::unique_ptr<QMimeData> data(List().CreateDragData(&payload));
        QVERIFY(data);
        QTreeWidgetItem* own = Tree().ItemOf(inputs);
        DropEffect effect = Tree().DropEffectFor(data.get(), own, Qt::NoModifier);
        // The effect alone promises a move even over the tag's own group; it is Drop that finds
        // nothing to take and answers with IgnoreAction.
        QCOMPARE(effect, DropEffect::Move);
        Qt::DropAction action = Tree().Drop(data.get(), own, effect);
        QCOMPARE(action, Qt::IgnoreAction);
        // The answer None must leave the source alone; treating it as a move would delete the tag
        // without a new one in its place.
        List().FinishDrag(payload, {inputs->FindTag("Level")}, DropAnswer::None);
        QVERIFY(inputs->FindTag("Level"));

        // To the other group: a move.
        SelectRows({"Flow", "Level"});
        // Remembered before the drop, because FinishDrag is told which originals were dragged.
        // After a finished move these pointers must not be used again.
        std::vector<OTag*> dragged = List().SelectedTags();
        data.reset(List().CreateDragData(&payload));
        QTreeWidgetItem* other = Tree().ItemOf(outputs);
        effect = Tree().DropEffectFor(data.get(), other, Qt::NoModifier);
        QCOMPARE(effect, DropEffect::Move);
        action = Tree().Drop(data.get(), other, effect);
        QCOMPARE(action, Qt::MoveAction);
        // Only this step removes the originals: Drop has already created the tags in the other
        // group.
        List().FinishDrag(payload, dragged, DropAnswer::Move);
        QVERIFY(!inputs->FindTag("Flow"));
        QVERIFY(!inputs->FindTag("Level"));
        QVERIFY(outputs->FindTag("Flow"));
        QVERIFY(outputs->FindTag("Level"));
        QCOMPARE(RowOf("Flow"), -1);

        // Ctrl copies: the original stays.
        SelectRows({"Temp"});
        dragged = List().SelectedTags();
        data.reset(List().CreateDragData(&payload));
        // The same target gives a copy once Ctrl is held, and FinishDrag then keeps the original.
        effect = Tree().DropEffectFor(data.get(), other, Qt::ControlModifier);
        QCOMPARE(effect, DropEffect::Copy);
        action = Tree().Drop(data.get(), other, effect);
        QCOMPARE(action, Qt::CopyAction);
        List().FinishDrag(payload, dragged, DropAnswer::Copy);
        QVERIFY(inputs->FindTag("Temp"));
        QVERIFY(outputs->FindTag("Temp"));

        // A tag of another protocol (the Modbus device) is refused.
        Select(Group("Pump1", "Inputs"));
        SelectRows({"Speed"});
        data.reset(List().CreateDragData(&payload));
        // Drop is called directly with Move, so the refusal is shown to lie in Drop itself and not
        // only in the effect offered beforehand.
        QCOMPARE(Tree().Drop(data.get(), other, DropEffect::Move), Qt::IgnoreAction);
        QVERIFY(!outputs->FindTag("Speed"));
        // Puts the selection back where the following cases expect it.
        Select(inputs);
    }

    void exitWithAConnectedClientAsksAndNoKeepsRunning() {
        SetMonitoring(true);
        // The client finds the server by its registered ProgID and keeps watching one tag, which
        // holds a connection open through this case and the next.
        client_ = std::make_unique<tx::test::ChildProcess>(
            std::vector<std::string>{bin_ + "/vistel-cli", "--server", "Ostrel.DA.1", "--rate",
                                     "200", "watch", "Boiler1.Status"});
        // The comma expression calls wait on each round and drops its result; the count of
        // connections decides.
        QTRY_VERIFY_WITH_TIMEOUT(
            (client_->wait(0ms), model_services::Publisher().NumberOfClientConnections() > 0),
            30000);
        // A drop is refused while a client is connected.
        OTagGroup* outputs = Group("Boiler1", "Outputs");
        SelectRows({"Pressure"});
        TagDragPayload payload;
        std::unique_ptr<QMimeData> data(List().CreateDragData(&payload));
        // The refusal comes already at the effect, so no drop would be offered to the user.
        QCOMPARE(Tree().DropEffectFor(data.get(), Tree().ItemOf(outputs), Qt::NoModifier),
                 DropEffect::None);

        // With monitoring on, a double-click on a read-only tag refuses to write.
        SelectRows({"Alarm"});
        BoxAnswer readOnly(QMessageBox::Ok);
        readOnly.Arm();
        // visualRect is in viewport coordinates, so the double-click goes to the viewport and not
        // to the table.
        QRect cell = List().visualRect(List().model()->index(RowOf("Alarm"), 0));
        QTest::mouseDClick(List().viewport(), Qt::LeftButton, {}, cell.center());
        QVERIFY(readOnly.answered);
        QCOMPARE(readOnly.text, QString::fromStdString(ServerStringUtf8(IDS_TAG_READ_ONLY)));

        BoxAnswer no(QMessageBox::No);
        no.Arm();
        Frame().OnCommand(ID_APP_EXIT);
        // The question need not open within OnCommand, so the case waits for the answer before it
        // reads the text.
        QTRY_VERIFY_WITH_TIMEOUT(no.answered, 20000);
        QCOMPARE(no.text, QString::fromStdString(ServerStringUtf8(IDS_EXIT_WITH_CLIENTS)));
        QCOMPARE(no.buttons, QMessageBox::Yes | QMessageBox::No);
        // Gives an exit that started in spite of No the time to show itself before the two checks
        // below.
        QTest::qWait(300);
        QVERIFY(!bridge_->Ending());
        // A wait of zero that yields no value means the client process is still running.
        QVERIFY(!client_->wait(0ms).has_value());
        // Polling goes on.
        QString before = ValueOf("Temp");
        QTRY_VERIFY_WITH_TIMEOUT(ValueOf("Temp") != before, 20000);
    }

    void cancellingTheSaveQuestionKeepsPolling() {
        // The edits of the earlier cases are needed here: without unsaved changes there would be
        // no save question to cancel.
        QVERIFY(Doc().IsModified());
        BoxAnswer yes(QMessageBox::Yes);
        BoxAnswer cancel(QMessageBox::Cancel);
        // Two questions follow one another: Yes to leaving the connected client, then Cancel to
        // saving. The second answer is armed by the first.
        yes.next = &cancel;
        yes.Arm();
        Frame().OnCommand(ID_APP_EXIT);
        // Waits for the second answer, which implies the first.
        QTRY_VERIFY_WITH_TIMEOUT(cancel.answered, 20000);
        QVERIFY(yes.answered);
        QVERIFY(cancel.text.contains("demo.scd"));
        QTest::qWait(300);
        QVERIFY(!bridge_->Ending());
        // Cancel must end the whole exit: the document still runs and values still change,
        // although the first question was answered with Yes.
        QVERIFY(Doc().Running != 0);
        QString before = ValueOf("Temp");
        QTRY_VERIFY_WITH_TIMEOUT(ValueOf("Temp") != before, 20000);
        Screenshot("tarvex_main_window_edited.png");
    }

    void aFileDroppedOnTheWindowOpensAfterTheSaveQuestion() {
        std::string other = dir_->write("other.scd", ReadAll(TX_DEMO_PROJECT));
        auto mime = std::make_unique<QMimeData>();
        mime->setUrls({QUrl::fromLocalFile(QString::fromStdString(other))});
        // Refused while a client is connected or monitoring is on.
        QVERIFY(!Frame().OpenDroppedFile(QString::fromStdString(other)));
        // The connection count falls some time after the process has died, so the case waits for
        // zero before it goes on.
        client_->kill();
        QTRY_COMPARE_WITH_TIMEOUT(model_services::Publisher().NumberOfClientConnections(), DWORD(0),
                                  30000);
        // With client and monitoring both gone, nothing stands in the way of opening the file.
        SetMonitoring(false);

        // No discards the edits, so the copy opens without the changed project being saved.
        BoxAnswer no(QMessageBox::No);
        no.Arm();
        // The drop is made of the two events Qt would deliver, and the window has to accept the
        // entry before the drop means anything. The events only point to the mime data, which must
        // outlive them.
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, mime.get(), Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(&Frame(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(20, 20), Qt::CopyAction, mime.get(), Qt::LeftButton,
                        Qt::NoModifier);
        QCoreApplication::sendEvent(&Frame(), &drop);
        QVERIFY(drop.isAccepted());
        // The file is opened after the drop has been accepted, so the new title is waited for.
        QTRY_COMPARE_WITH_TIMEOUT(Frame().windowTitle(), Utf8("other.scd - Tarvex OPC服务器"),
                                  20000);
        QVERIFY(no.answered);
        // The changes belonged to the project that was closed; the new one starts unmodified.
        QVERIFY(!Doc().IsModified());
        QVERIFY(Group("Boiler1", "Inputs")->FindTag("Valve"));  // the file as it was
        QCOMPARE(Tree().topLevelItemCount(), 2);
        // The file opened last stands first in the list of recent files.
        QCOMPARE(QString::fromStdU16String(app_->RecentFiles()[0]), QString::fromStdString(other));
    }
};

// Supplies main with the QApplication that widgets need and runs the slots; the include below it
// is required for a Q_OBJECT class declared in a .cpp file.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
