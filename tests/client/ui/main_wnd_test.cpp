// The main window of the test client, offscreen, against a real server process: connect through
// the server list of 127.0.0.1 with the default ProgID, add a group, import items from CSV, watch
// their values, sort, copy and paste the group, save and reopen the project, and see the
// server's shutdown request when it stops.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QToolTip>
#include <QTreeWidget>
#include <fstream>
#include <functional>
#include <memory>

#include "client/engine/clipboard_records.h"
#include "client/engine/strings.h"
#include "client/ui/dialogs.h"
#include "client/ui/event_view.h"
#include "client/ui/group_view.h"
#include "client/ui/item_view.h"
#include "client/ui/main_wnd.h"
#include "client/ui/property_pages.h"
#include "client/ui/tool_dialogs.h"
#include "client/ui/ui_text.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/com/com.h"
#include "platform/registry/registry.h"
#include "platform/types/codepage.h"
#include "tests/support/test_support.h"

using namespace vistel;
using tx::test::ChildProcess;

namespace {

// An unset variable gives an empty string, because a std::string must not be built from a null
// pointer.
std::string BinDir() {
    const char* bin = std::getenv("TX_BUILD_BIN");
    return bin ? bin : "";
}

// Runs act on the modal dialog of type D as soon as it is shown (within 10 s).
template <typename D>
void WhenShown(std::function<void(D*)> act) {
    // Counts polls, not time: 500 polls at 20 ms make the 10 seconds. It is shared because each
    // timer shot runs its own copy of the closure, and all copies must count down the same number.
    auto deadline = std::make_shared<int>(500);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [act, deadline, poll] {
        // A modal widget of another type does not match the cast, so polling goes on until the
        // expected dialog comes up or the count runs out.
        if (auto* dialog = qobject_cast<D*>(QApplication::activeModalWidget())) {
            act(dialog);
            *poll = nullptr;  // ends the cycle of the shared function
            return;
        }
        if (--*deadline > 0)
            QTimer::singleShot(20, *poll);
    };
    // Nothing runs before the event loop does, so WhenShown must be called before the command that
    // opens the dialog: that command blocks in the dialog's own loop, and the timer fires there.
    // The timer holds a copy of the function, so clearing *poll does not destroy the closure that
    // is running.
    QTimer::singleShot(0, *poll);
}

// Processes whose environment holds entry (only those this test started, directly or through
// activation, carry its runtime folder).
std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc)
        return pids;
    while (dirent* e = readdir(proc)) {
        // Entries of /proc that are not processes, such as "self" or "meminfo", give 0 here and
        // are skipped below.
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0 || pid == getpid())
            continue;
        // If the process has ended meanwhile or belongs to another user, the file cannot be read,
        // the text stays empty and nothing matches.
        std::ifstream env(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        // The variables in environ are separated by NUL. Including it in the search keeps a folder
        // "/tmp/a" from matching "/tmp/ab"; ends_with covers a last variable without a terminator.
        if (all.find(entry + '\0') != std::string::npos || all.ends_with(entry))
            pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

// For shots taken inside a dialog callback. Unlike Screenshot it ignores failures, so a picture
// that cannot be written does not fail the test.
void SaveShot(QWidget* widget, const QString& name) {
    QDir().mkpath(TX_SCREENSHOT_DIR);
    widget->grab().save(QString(TX_SCREENSHOT_DIR) + "/" + name);
}

// Finds the text anywhere within an entry and goes through all the entries the store holds, so one
// written by an earlier test matches as well. Use a text that is specific to the step being waited
// for.
bool Logged(const EventLogStore& log, const QString& text) {
    for (const EventEntry& entry : log.entries())
        if (ToQString(entry.text).contains(text))
            return true;
    return false;
}

}  // namespace

// One long scenario, not independent cases. Qt Test runs initTestCase first, then the slots in the
// order they are declared, then cleanupTestCase, and each slot works on the servers, groups,
// settings and clipboard that the ones before it left. Moving, removing or running a slot alone
// changes what the later ones find. All of them share one window, one server process and the
// prompt hooks set in initTestCase.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void connectsThroughTheServerListWithTheDefaultProgId();
    void addsAGroupAndImportsItemsWithLiveValues();
    void getErrorStringLooksUpDecimalAndHexCodes();
    void enumeratesGroupsByScopeNameAndObject();
    void findsAGroupByName();
    void serverPropertiesShowStatusAndInterfaces();
    void sortsByHeaderClicksAndKeepsTheSelection();
    void copiesAGroupAndPastesItUnderAUniqueName();
    void pasteOfUnreadableRecordsEmptiesTheClipboard();
    void copiesAServerAndPastesItConnected();
    void savesAndReopensTheProject();
    void aProjectThatFailsToLoadLeavesAnEmptyOne();
    void opensTheBundledDemoProject();
    void itemCommandsWriteReadAndSetTheActiveState();
    void oneZeroGroupGetsTheOneZeroCommands();
    void cutAndPasteOfItemsInTheList();
    void tabMovesThroughThePanesAndContextMenusFollowThem();
    void eventLogFilterAndClear();
    void closingWhileBusyBeepsAndStaysOpen();
    void showsTheShutdownRequestWhenTheServerStops();
    void settingsAreKeptForTheNextWindow();

private:
    // Takes the whole main window, and fails the running test if the picture cannot be saved.
    void Screenshot(const QString& name);
    // The item of the shown list with this ID, selected alone.
    CVItem* SelectRow(const char16_t* id) {
        for (CVItem* item : window_->itemView()->RowItems())
            if (item->itemID == id) {
                // The focus moves along with the selection, because commands such as Cut, Paste
                // and Delete are used for both the tree and the list. SelectNode does the same for
                // the tree.
                window_->itemView()->setFocus();
                window_->itemView()->SelectItems({item});
                return item;
            }
        return nullptr;
    }
    QStringList MenuTexts(Pane pane) {
        // The menu is built but never shown; the test owns it, and the texts are copied out before
        // it is destroyed.
        std::unique_ptr<QMenu> menu(window_->BuildContextMenu(pane));
        QStringList texts;
        for (QAction* a : menu->actions())
            if (!a->isSeparator())
                texts << a->text();
        return texts;
    }
    // The first server of the document, or null in an empty project. A pasted server comes to the
    // front, so afterwards this returns the copy; keep a pointer to the earlier one if it is still
    // needed.
    CVServer* Server() const {
        auto all = window_->document().servers();
        return all.empty() ? nullptr : all.front();
    }
    void SelectNode(const void* object) {
        window_->groupView()->setFocus();
        window_->groupView()->Select(object);
    }

    // Members are destroyed in reverse order, so the temporary registry and folders declared here
    // outlast the processes and the window below.
    tx::test::TempRegistry registry_;
    tx::test::TempDir runtime_, work_;
    std::unique_ptr<tx::test::PtyPair> pty_;
    std::unique_ptr<ChildProcess> slave_, server_;
    std::unique_ptr<CVMainWnd> window_;
    // What the file name prompt answers. Set it before each command that asks for a file; the
    // value stays until the next assignment.
    QString nextFile_;
};

void MainWindowTest::initTestCase() {
    // Child processes inherit the environment as it is when they start, so these variables are set
    // before the first child is run. The runtime folder also serves as the mark by which
    // cleanupTestCase finds leftover processes.
    setenv("TX_COM_RUNTIME_DIR", runtime_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    // A free port keeps this run apart from a service that is already listening on the machine.
    setenv("TX_OPCENUM_PORT", std::to_string(tx::test::FreeTcpPort()).c_str(), 1);
    setenv("TX_OPCENUM_PATH", (BinDir() + "/opcenum").c_str(), 1);
    const std::string tarvex = BinDir() + "/tarvex";
    // Registration runs as a process of its own and has to finish first: the class id read back
    // below gives the name of the server's socket.
    auto reg = tx::test::RunChild({tarvex, "-RegServer"}, std::chrono::seconds(30));
    QVERIFY2(reg.exitCode == 0, reg.output.c_str());
    std::u16string clsid;
    QCOMPARE(RegGetString(HKEY_CLASSES_ROOT, u"Ostrel.DA.1\\CLSID", u"", &clsid), 0L);

    // The demo's Modbus line COM7: on a pseudo-terminal with a slave behind it.
    pty_ = std::make_unique<tx::test::PtyPair>();
    QVERIFY(pty_->ok());
    QCOMPARE(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts", u"COM7",
                          Utf8ToWide(pty_->a())),
             0L);
    // The slave holds end b while COM7 names end a, so what the server sends on COM7 reaches the
    // slave. Both are set up before the server starts.
    slave_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        TX_DEMO_SLAVE, "--device", pty_->b(), "--station", "1", "--period", "200"});
    QVERIFY(slave_->started());
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{tarvex, "-Headless", TX_DEMO_PROJECT});
    QVERIFY(server_->started());
    const std::string socket = runtime_.path() + "/" + WideToUtf8(clsid) + ".sock";
    // The started process is not ready at once. The socket, named after the class id, shows that
    // it can be reached; without this wait the first connection could come too early.
    QTRY_VERIFY_WITH_TIMEOUT(::access(socket.c_str(), F_OK) == 0, 30000);

    // COM is initialized and the OPC interfaces are registered before the window exists, and
    // cleanupTestCase destroys the window before it calls CoUninitialize.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    tx::remoting::RegisterOpcInterfaces();
    window_ = std::make_unique<CVMainWnd>();
    window_->resize(1100, 640);
    // The hooks stand in for the message boxes and file dialogs, which would otherwise wait for a
    // user. This lambda reads nextFile_ when it is called, not when it is installed.
    window_->prompts().fileName = [this](const QString&, const QString&, const QString&,
                                         const QString&, bool) { return nextFile_; };
    // By default a message is a failure, so each test that does not replace this hook also checks
    // that its commands complain about nothing. QFAIL returns from the lambda only, so the command
    // goes on after it.
    window_->prompts().message = [](const QString& text) {
        QFAIL(qPrintable("unexpected message: " + text));
    };
    // Unsaved changes are dropped without asking, which lets later tests open another project over
    // a modified one.
    window_->prompts().saveChanges = [](const QString&) { return int(QMessageBox::No); };
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    window_->activateWindow();
    // hasFocus is true only in the active window, so the tests that move the focus need this one
    // to be active.
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
}

void MainWindowTest::cleanupTestCase() {
    // The window goes first, while COM is still initialized and the server process still runs.
    window_.reset();
    CoUninitialize();
    // The machine service that activation started, the server and the slave, by their ids.
    std::ifstream service(runtime_.file("opcenum.pid"));
    // With no pid file the first read fails and the loop does not run.
    for (int pid; service >> pid;)
        ::kill(pid, SIGKILL);
    for (pid_t pid : ProcessesWithEnv("TX_COM_RUNTIME_DIR=" + runtime_.path())) {
        ::kill(pid, SIGKILL);
        // Collects a child that has already ended. WNOHANG keeps the call from blocking, and for a
        // process that is not a child it simply fails.
        waitpid(pid, nullptr, WNOHANG);
    }
    server_.reset();
    slave_.reset();
    // The pseudo-terminal goes last, since the server and the slave hold its two ends.
    pty_.reset();
}

// QVERIFY returns from this method only: the calling test is marked as failed but carries on with
// its next line.
void MainWindowTest::Screenshot(const QString& name) {
    QVERIFY(QDir().mkpath(TX_SCREENSHOT_DIR));
    QVERIFY(window_->grab().save(QString(TX_SCREENSHOT_DIR) + "/" + name));
}

void MainWindowTest::connectsThroughTheServerListWithTheDefaultProgId() {
    // With no server yet, there is nothing to add a group to and nothing to save.
    QVERIFY(!window_->action(Command::NewGroup)->isEnabled());
    QVERIFY(!window_->action(Command::SaveAs)->isEnabled());
    bool listed = false;
    // This has to be set up before Execute, which does not return until the dialog is closed. The
    // lambda runs inside that call, so it may refer to listed on the stack.
    WhenShown<CVServerDialog>([&](CVServerDialog* dialog) {
        QCOMPARE(dialog->progIdEdit()->text(), QString("Ostrel.DA.1"));
        dialog->remoteMachineEdit()->setText("127.0.0.1");
        dialog->ListServers();
        QTreeWidget* tree = dialog->serverTree();
        // The search is recursive because the ProgIDs need not be top-level nodes of the tree.
        listed = !tree->findItems("Ostrel.DA.1", Qt::MatchExactly | Qt::MatchRecursive).empty();
        SaveShot(dialog, "vistel_new_server.png");
        dialog->accept();
    });
    QVERIFY(window_->Execute(Command::NewServer));
    // Checked out here, since a failing QVERIFY in the lambda would leave only the lambda and not
    // the test.
    QVERIFY(listed);
    // Connecting goes on in the background after Execute has returned. Server() is tested first
    // because it is null until the server is added.
    QTRY_VERIFY_WITH_TIMEOUT(Server() && Server()->connected, 30000);
    QTRY_VERIFY(!window_->document().busy());
    QTRY_VERIFY(Logged(window_->eventLog(), "Connected to server 'Ostrel.DA.1'."));
    QCOMPARE(Server()->remoteMachine, std::u16string(u"127.0.0.1"));
    // The new server is selected, so its commands are enabled.
    QTRY_COMPARE(window_->document().selectedServer, Server());
    QTRY_VERIFY(window_->action(Command::NewGroup)->isEnabled());
    QVERIFY(window_->action(Command::Disconnect)->isEnabled());
    QVERIFY(!window_->action(Command::Connect)->isEnabled());
    QVERIFY(window_->action(Command::SaveAs)->isEnabled());
    QVERIFY(window_->modified());
}

void MainWindowTest::addsAGroupAndImportsItemsWithLiveValues() {
    // New Group works on the selected server, so it is selected again and not assumed to be.
    SelectNode(Server());
    WhenShown<CVGroupDialog>([](CVGroupDialog* dialog) {
        dialog->nameEdit()->setText("Boiler");
        dialog->rateEdit()->setValue(100);
        SaveShot(dialog, "vistel_new_group.png");
        dialog->accept();
    });
    QVERIFY(window_->Execute(Command::NewGroup));
    QCOMPARE(Server()->groupCount(), size_t(1));
    // The pointer is used through the rest of the test, while the group stays in the document.
    CVGroup* group = Server()->groups().front();
    QVERIFY(group->valid);
    QCOMPARE(window_->document().selectedGroup, group);
    QVERIFY(window_->groupView()->NodeOf(group));

    // Six rows, the last with an ID the server does not know. The checks below expect six rows but
    // five added items, so an item that fails stays in the group and in the list.
    nextFile_ = QString::fromStdString(work_.write("boiler.csv",
                                                   "Item ID,Access Path,Data Type,Active\r\n"
                                                   "Boiler1.Inputs.Temp,\"\",Native,TRUE\r\n"
                                                   "Boiler1.Inputs.Pressure,\"\",Native,TRUE\r\n"
                                                   "Boiler1.Inputs.Level,\"\",Native,TRUE\r\n"
                                                   "Boiler1.Status,\"\",Native,TRUE\r\n"
                                                   "Pump1.Counter,\"\",Native,TRUE\r\n"
                                                   "No.Such.Tag,\"\",Native,TRUE\r\n"));
    QVERIFY(window_->Execute(Command::ImportCsv));
    QTRY_COMPARE(window_->itemView()->model()->rowCount(), 6);
    QTRY_VERIFY(Logged(window_->eventLog(), "Added 5 items to group 'Boiler'."));
    QTRY_VERIFY(Logged(window_->eventLog(), "Failed to add item 'No.Such.Tag'"));
    // Values arrive and are counted; the rows show them from the items' current texts.
    CVItem* temp = nullptr;
    for (CVItem* item : group->items())
        if (item->itemID == u"Boiler1.Inputs.Temp")
            temp = item;
    QVERIFY(temp);
    // Three updates, not one, show that values keep coming. At a rate of 100 ms they need well
    // under a second once the server has data; the long limit is for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(temp->updateCount() >= 3, 20000);
    QCOMPARE(temp->QualityText(), std::u16string(u"Good"));
    QTRY_VERIFY_WITH_TIMEOUT(window_->itemView()->RowItems().size() == 6, 5000);
    QAbstractItemModel* model = window_->itemView()->model();
    int row = -1;
    // The row is looked up by its text, because the position depends on the sort order and not on
    // the order of the CSV file.
    for (int r = 0; r < model->rowCount(); ++r)
        if (model->index(r, 0).data().toString() == "Boiler1.Inputs.Temp")
            row = r;
    QVERIFY(row >= 0);
    QCOMPARE(model->index(row, 4).data().toString(), QString("Good"));
    // The count goes on rising while the test reads it, so only a lower bound can be checked.
    QVERIFY(model->index(row, 5).data().toString().toInt() >= 3);
    QTRY_VERIFY(model->index(row, 2).data().toString() != "Unknown");
    QTRY_COMPARE(window_->statusPane(1)->text(), QString("Item Count: 6"));
    QTRY_COMPARE(window_->statusPane(0)->text(), QString("Ready"));
    // The Modbus device's counter reaches the list too.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            // The lambda is called inside the macro's condition, so each retry searches the items
            // and reads the quality anew.
            for (CVItem* item : group->items())
                if (item->itemID == u"Pump1.Counter")
                    return item->QualityText() == u"Good";
            return false;
        }(),
        20000);
    // The list refreshes every 250 ms at this point, so 600 ms covers two refreshes before the
    // picture is taken.
    QTest::qWait(600);
    Screenshot("vistel_live_values.png");
}

void MainWindowTest::getErrorStringLooksUpDecimalAndHexCodes() {
    SelectNode(Server());
    QStringList messages;
    // The default hook is kept and put back after the dialog, so later tests fail on an unexpected
    // message again.
    auto expectNone = window_->prompts().message;
    window_->prompts().message = [&](const QString& text) { messages << text; };
    struct Case {
        const char* typed;
        const char* rewritten;
        const char* message;  // empty: none; null: not checked (the server may know 12)
    };
    // The first code is complete and stays as typed. "12G" is refused and also stays. "12" has no
    // prefix and is read as decimal: 12 is C in hexadecimal, so the field is rewritten to eight
    // digits, 0x0000000C.
    const Case cases[] = {
        {"0xC0040007", "0xC0040007", ""},
        {"12G", "12G", "Invalid hexadecmial number."},
        {"12", "0x0000000C", nullptr},
    };
    QString description;
    WhenShown<CVErrorStringDialog>([&](CVErrorStringDialog* dialog) {
        QVERIFY(!dialog->applyButton()->isEnabled());
        for (const Case& c : cases) {
            // Cleared for each case, so that a message from the one before is not counted again.
            messages.clear();
            dialog->codeEdit()->clear();
            QTest::keyClicks(dialog->codeEdit(), c.typed);
            QVERIFY(dialog->applyButton()->isEnabled());
            dialog->applyButton()->click();
            QCOMPARE(dialog->codeEdit()->text(), QString(c.rewritten));
            if (c.message)
                QCOMPARE(messages.join(""), QString(c.message));
            // Keeps the first description that is not empty, and takes the picture only that one
            // time.
            if (description.isEmpty()) {
                description = dialog->descriptionEdit()->toPlainText();
                SaveShot(dialog, "vistel_error_string.png");
            }
        }
        dialog->reject();
    });
    QVERIFY(window_->Execute(Command::GetErrorString));
    window_->prompts().message = expectNone;
    QVERIFY(!description.isEmpty());
}

void MainWindowTest::enumeratesGroupsByScopeNameAndObject() {
    SelectNode(Server());
    QVERIFY(window_->action(Command::EnumerateGroups)->isEnabled());
    WhenShown<CVEnumGroupsDialog>([](CVEnumGroupsDialog* dialog) {
        // On opening: all groups by name, the first selected and shown.
        QCOMPARE(dialog->scopeBox()->currentText(), QString("All Groups"));
        QCOMPARE(dialog->byBox()->currentText(), QString("Group Name"));
        // Apply is off while the list matches the two boxes. Changing a box turns it on, and
        // pressing it fills the list and turns it off again, as the checks below follow.
        QVERIFY(!dialog->applyButton()->isEnabled());
        QCOMPARE(dialog->list()->count(), 1);
        QCOMPARE(dialog->list()->item(0)->text(), QString("Boiler"));
        QCOMPARE(dialog->fields()->nameEdit()->text(), QString("Boiler"));
        QCOMPARE(dialog->fields()->rateEdit()->text(), QString("100"));
        SaveShot(dialog, "vistel_enumerate_groups.png");
        // No public groups: an empty list and cleared fields.
        dialog->scopeBox()->setCurrentIndex(1);
        QVERIFY(dialog->applyButton()->isEnabled());
        dialog->applyButton()->click();
        QCOMPARE(dialog->list()->count(), 0);
        QVERIFY(dialog->fields()->nameEdit()->text().isEmpty());
        QVERIFY(!dialog->applyButton()->isEnabled());
        // Private groups by object.
        dialog->scopeBox()->setCurrentIndex(0);
        // Both boxes are set before a single Apply, so the query runs once with the new pair.
        dialog->byBox()->setCurrentIndex(0);
        dialog->applyButton()->click();
        QCOMPARE(dialog->list()->count(), 1);
        QCOMPARE(dialog->fields()->nameEdit()->text(), QString("Boiler"));
        dialog->reject();
    });
    QVERIFY(window_->Execute(Command::EnumerateGroups));
}

void MainWindowTest::findsAGroupByName() {
    SelectNode(Server());
    WhenShown<CVGroupByNameDialog>([](CVGroupByNameDialog* dialog) {
        QVERIFY(!dialog->applyButton()->isEnabled());
        // Typed key by key as a user would; Apply has to become enabled by the typing alone.
        QTest::keyClicks(dialog->nameEdit(), "Boiler");
        QVERIFY(dialog->applyButton()->isEnabled());
        dialog->applyButton()->click();
        QCOMPARE(dialog->fields()->nameEdit()->text(), QString("Boiler"));
        // The name was typed, but the rate of 100 was not: it shows that the fields were filled
        // from the group that was found.
        QCOMPARE(dialog->fields()->rateEdit()->text(), QString("100"));
        SaveShot(dialog, "vistel_group_by_name.png");
        // An unknown name empties every field, the name typed included.
        dialog->nameEdit()->setText("No Such Group");
        // No message may appear for an unknown name either, since the default message hook would
        // fail the test.
        dialog->applyButton()->click();
        QVERIFY(dialog->nameEdit()->text().isEmpty());
        QVERIFY(dialog->fields()->nameEdit()->text().isEmpty());
        QVERIFY(dialog->fields()->rateEdit()->text().isEmpty());
        QVERIFY(!dialog->applyButton()->isEnabled());
        dialog->reject();
    });
    QVERIFY(window_->Execute(Command::GetGroupByName));
}

void MainWindowTest::serverPropertiesShowStatusAndInterfaces() {
    SelectNode(Server());
    WhenShown<CVServerPropertySheet>([](CVServerPropertySheet* sheet) {
        QCOMPARE(sheet->windowTitle(), QString("Server Properties"));
        QCOMPARE(sheet->tabs()->count(), 2);
        // The status texts end their lines with \r\n, but toPlainText gives \n for each line
        // break, so the expected lines below end in \n.
        const QString status = sheet->statusText()->toPlainText();
        // Start Time and Group Count are checked by label only, because their values depend on the
        // run.
        for (const char* line :
             {"ProgID:\t\t\tOstrel.DA.1\n", "Remote Machine:\t127.0.0.1\n", "Start Time:\t\t",
              "Server State:\t\tRunning\n", "Group Count:\t\t"})
            QVERIFY2(status.contains(line), qPrintable(status));
        SaveShot(sheet, "vistel_server_status.png");
        sheet->tabs()->setCurrentIndex(1);
        QTreeWidget* list = sheet->interfaces();
        QCOMPARE(list->topLevelItemCount(), 7);
        QTreeWidgetItem* first = list->topLevelItem(0);
        // The three columns are joined to compare them at once: the interface name, then "Yes" and
        // "Yes".
        QCOMPARE(first->text(0) + first->text(1) + first->text(2), QString("IOPCServerYesYes"));
        SaveShot(sheet, "vistel_server_interfaces.png");
        sheet->reject();
    });
    QVERIFY(window_->Execute(Command::Properties));
    QCOMPARE(Server()->progID, std::u16string(u"Ostrel.DA.1"));
    // The group's items back in the list for the tests that follow.
    SelectNode(Server()->groups().front());
    QTRY_COMPARE(window_->itemView()->RowItems().size(), size_t(6));
}

void MainWindowTest::sortsByHeaderClicksAndKeepsTheSelection() {
    CVItemView* view = window_->itemView();
    // Reads the order of the rows anew at each call, so it is called again after each sort.
    auto ids = [&] {
        QStringList list;
        for (CVItem* item : view->RowItems())
            list << ToQString(item->itemID);
        return list;
    };
    QStringList ascending = ids();
    QStringList sorted = ascending;
    std::sort(sorted.begin(), sorted.end());
    // The list has to start in ascending order of item ID; the toggles below are counted from
    // there.
    QCOMPARE(ascending, sorted);
    // Holds items, not row numbers: rows 1 and 3 show other items once the order is reversed.
    std::vector<CVItem*> chosen = {view->RowItems()[1], view->RowItems()[3]};
    view->setFocus();
    view->SelectItems(chosen);
    QHeaderView* header = view->horizontalHeader();
    // A click on the sort column toggles the order.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(0) + 10, header->height() / 2));
    // Order 1 is descending and 0 ascending.
    QCOMPARE(view->sort().order, 1);
    QStringList descending = ids();
    std::reverse(sorted.begin(), sorted.end());
    QCOMPARE(descending, sorted);
    // Another column keeps the order; the chosen items stay selected.
    view->HeaderClicked(kColumnUpdateCount);
    QCOMPARE(view->sort().column, int(kColumnUpdateCount));
    QCOMPARE(view->sort().order, 1);
    std::vector<CVItem*> selected = view->SelectedItems();
    // The selection comes in an order of its own, so both vectors are sorted by pointer and
    // compared as sets.
    std::sort(selected.begin(), selected.end());
    std::sort(chosen.begin(), chosen.end());
    QVERIFY(selected == chosen);
    // Coming from the update count column, the first click only changes the column and keeps order
    // 1; the second, on the same column, toggles it to 0. A single click would leave the list
    // descending.
    view->HeaderClicked(kColumnItemId);
    view->HeaderClicked(kColumnItemId);
    QCOMPARE(view->sort().order, 0);
    // With items selected in the list, the item commands of the group's interfaces are enabled.
    QTRY_VERIFY(window_->action(Command::SyncDeviceRead)->isEnabled());
    // The group was created with the dialog's default notification, which gives it the 2.0
    // commands and not those of 1.0.
    QVERIFY(window_->action(Command::Async20Read)->isEnabled());
    QVERIFY(!window_->action(Command::Async10CacheRead)->isEnabled());
    QVERIFY(window_->Execute(Command::SyncDeviceRead));
    // The "2 items" are the two chosen before sorting, so this also shows that commands see the
    // kept selection.
    QTRY_VERIFY(Logged(window_->eventLog(), "Synchronous read from device succeeded for 2 items"));
}

void MainWindowTest::copiesAGroupAndPastesItUnderAUniqueName() {
    CVGroup* source = Server()->groups().front();
    SelectNode(source);
    // Export CSV writes the group's items under the four column names.
    nextFile_ = QString::fromStdString(work_.file("exported"));
    QVERIFY(window_->Execute(Command::ExportCsv));
    std::ifstream exported(work_.file("exported.csv"), std::ios::binary);
    std::string csv((std::istreambuf_iterator<char>(exported)), std::istreambuf_iterator<char>());
    // rfind with position 0 can match only at the start, so this asks whether the file begins with
    // the header.
    QVERIFY2(csv.rfind("Item ID,Access Path,Data Type,Active\r\n", 0) == 0, csv.c_str());
    // Imported as Native, the item is exported as Float once the server has accepted it. The item
    // that failed has no type from the server and stays Native.
    QVERIFY(csv.find("Boiler1.Inputs.Temp,\"\",Float,TRUE\r\n") != std::string::npos);
    QVERIFY(csv.find("No.Such.Tag,\"\",Native,TRUE\r\n") != std::string::npos);
    QVERIFY(window_->Execute(Command::Copy));
    const QMimeData* data = QApplication::clipboard()->mimeData();
    QVERIFY(data && data->hasFormat(QString::fromUtf16(kClipboardGroupFormat)));
    // With a group selected only item records could be pasted.
    QVERIFY(!window_->action(Command::Paste)->isEnabled());
    SelectNode(Server());
    QTRY_VERIFY(window_->action(Command::Paste)->isEnabled());
    QVERIFY(window_->Execute(Command::Paste));
    QCOMPARE(Server()->groupCount(), size_t(2));
    // The newest group is at the front, so front() is now the pasted one and no longer source.
    CVGroup* pasted = Server()->groups().front();
    // "Boiler" is taken on this server, so a number is appended to the name.
    QCOMPARE(pasted->name, std::u16string(u"Boiler1"));
    QVERIFY(pasted->valid);
    QCOMPARE(pasted->itemCount(), size_t(6));
    QVERIFY(window_->groupView()->NodeOf(pasted));
    // The unknown tag fails again in the new group: 5 items are added, yet 6 are kept. The status
    // pane counts the whole project, 6 + 6 = 12.
    QTRY_VERIFY(Logged(window_->eventLog(), "Added 5 items to group 'Boiler1'."));
    QTRY_COMPARE(window_->statusPane(1)->text(), QString("Item Count: 12"));
    QCOMPARE(window_->document().selectedGroup, pasted);
    QTRY_COMPARE(window_->itemView()->model()->rowCount(), 6);
    Screenshot("vistel_pasted_group.png");
}

void MainWindowTest::pasteOfUnreadableRecordsEmptiesTheClipboard() {
    SelectNode(Server());
    auto* data = new QMimeData;
    // The length is passed explicitly; without it the data would end at the first zero byte. The
    // clipboard takes ownership of the object below, so it is not deleted here.
    data->setData(QString::fromUtf16(kClipboardGroupFormat), QByteArray("\x05\x00\x00", 3));
    QApplication::clipboard()->setMimeData(data);
    // Paste goes by the format on the clipboard, not by its content, so it is enabled even for
    // records that cannot be read.
    QTRY_VERIFY(window_->action(Command::Paste)->isEnabled());
    QVERIFY(window_->Execute(Command::Paste));
    // Execute still reports that the command ran; what shows the failure is that no group was
    // added and that the format is gone from the clipboard.
    QCOMPARE(Server()->groupCount(), size_t(2));
    const QMimeData* left = QApplication::clipboard()->mimeData();
    QVERIFY(!left || !left->hasFormat(QString::fromUtf16(kClipboardGroupFormat)));
}

void MainWindowTest::copiesAServerAndPastesItConnected() {
    // Kept because Server() returns the copy after the paste.
    CVServer* original = Server();
    SelectNode(original);
    QVERIFY(window_->Execute(Command::Copy));
    // In empty tree space only a server record can be pasted; New Server Connection is offered.
    window_->groupView()->setCurrentItem(nullptr);
    QCOMPARE(window_->document().selectedServer, nullptr);
    QStringList empty = MenuTexts(Pane::Groups);
    QCOMPARE(empty, QStringList({window_->action(Command::NewServer)->text(),
                                 window_->action(Command::Paste)->text()}));
    QVERIFY(window_->Execute(Command::Paste));
    // The pasted server connects in the background and gets its groups then, so they are checked
    // only once the document is idle.
    QTRY_VERIFY_WITH_TIMEOUT(!window_->document().busy(), 30000);
    QCOMPARE(window_->document().serverCount(), size_t(2));
    CVServer* copy = Server();
    QVERIFY(copy != original);
    QVERIFY(copy->connected);
    QCOMPARE(copy->groupCount(), size_t(2));
    for (CVGroup* group : copy->groups())
        QVERIFY(group->valid);
    QCOMPARE(window_->groupView()->topLevelItemCount(), 2);
    QTRY_COMPARE(window_->groupView()->currentItem(), window_->groupView()->NodeOf(copy));
    QCOMPARE(window_->groupView()->NodeOf(copy)->childCount(), 2);
    // Two servers with two groups of six items each: 2 * 2 * 6 = 24.
    QTRY_COMPARE(window_->statusPane(1)->text(), QString("Item Count: 24"));
    // Delete in the tree removes the selected server with its groups.
    SelectNode(copy);
    QVERIFY(window_->Execute(Command::Delete));
    QCOMPARE(window_->document().serverCount(), size_t(1));
    QCOMPARE(window_->groupView()->topLevelItemCount(), 1);
    QTRY_COMPARE(window_->statusPane(1)->text(), QString("Item Count: 12"));
    // Both entries were connected to the same server program, and removing one must not cut off
    // the other.
    QVERIFY(original->connected);
}

void MainWindowTest::savesAndReopensTheProject() {
    nextFile_ = QString::fromStdString(work_.file("demo"));
    QVERIFY(window_->Execute(Command::SaveAs));
    // The name was given without a suffix, and Save As adds ".otc".
    const QString saved = nextFile_ + ".otc";
    QVERIFY(QFileInfo::exists(saved));
    QVERIFY(!window_->modified());
    QVERIFY(!window_->action(Command::Save)->isEnabled());
    QVERIFY(window_->windowTitle().startsWith("demo.otc"));
    QVERIFY(window_->recentFileAction(0)->isVisible());
    // Only the end is compared, so the entry may carry a number or mark in front of the path.
    QVERIFY(window_->recentFileAction(0)->text().endsWith(saved));

    QVERIFY(window_->Execute(Command::New));
    QCOMPARE(window_->document().serverCount(), size_t(0));
    QCOMPARE(window_->groupView()->topLevelItemCount(), 0);
    QCOMPARE(window_->itemView()->model()->rowCount(), 0);
    QTRY_COMPARE(window_->statusPane(1)->text(), QString("Item Count: 0"));

    // The recent projects' first entry opens it again.
    window_->recentFileAction(0)->trigger();
    // Server() alone is not enough: the server is in the document before its connection and groups
    // are complete.
    QTRY_VERIFY_WITH_TIMEOUT(Server() && !window_->document().busy(), 30000);
    QCOMPARE(window_->projectPath(), saved);
    QVERIFY(Server() && Server()->connected);
    QCOMPARE(Server()->groupCount(), size_t(2));
    QStringList names;
    for (CVGroup* group : Server()->groups()) {
        QVERIFY(group->valid);
        // Six again, so the unknown tag was saved and loaded with the others.
        QCOMPARE(group->itemCount(), size_t(6));
        names << ToQString(group->name);
    }
    // Sorted because the order of the groups after loading is not part of this check.
    names.sort();
    QCOMPARE(names, QStringList({"Boiler", "Boiler1"}));
    QCOMPARE(window_->groupView()->topLevelItemCount(), 1);
    QCOMPARE(window_->groupView()->topLevelItem(0)->childCount(), 2);
    // Loading, connecting and creating the groups must not count as a change by the user.
    QVERIFY(!window_->modified());
    SelectNode(Server()->groups().back());
    QTRY_COMPARE(window_->itemView()->model()->rowCount(), 6);
    QTRY_COMPARE(window_->statusPane(1)->text(), QString("Item Count: 12"));
}

void MainWindowTest::aProjectThatFailsToLoadLeavesAnEmptyOne() {
    const std::string bad =
        work_.write("bad.otc", std::string("\x01\x00\x00\x00\x02\x00\x00\x00", 8));
    QString told;
    // The hook refers to a local variable, so it is replaced below before told goes out of scope.
    window_->prompts().message = [&](const QString& text) { told = text; };
    QVERIFY(!window_->OpenProject(QString::fromStdString(bad)));
    window_->prompts().message = [](const QString& text) {
        QFAIL(qPrintable("unexpected message: " + text));
    };
    QVERIFY2(told.startsWith("Failed to open the project '"), qPrintable(told));
    // The project that was open before is not kept: a failed load leaves no servers, no path in
    // the title and nothing to save.
    QCOMPARE(window_->document().serverCount(), size_t(0));
    QCOMPARE(window_->groupView()->topLevelItemCount(), 0);
    QVERIFY(!window_->modified());
    QVERIFY(window_->windowTitle().startsWith("Untitled"));
}

void MainWindowTest::opensTheBundledDemoProject() {
    // The next tests, up to the server's shutdown, work on this project and its group of 15 items.
    QVERIFY(window_->OpenProject(TX_DEMO_OTC));
    QTRY_VERIFY_WITH_TIMEOUT(!window_->document().busy(), 30000);
    QVERIFY(Server() && Server()->connected);
    QCOMPARE(Server()->groupCount(), size_t(1));
    CVGroup* demo = Server()->groups().front();
    QCOMPARE(demo->name, std::u16string(u"Demo"));
    QCOMPARE(demo->itemCount(), size_t(15));
    // The item ID is given as the message, so a failure names the item that the server refused.
    for (CVItem* item : demo->items())
        QVERIFY2(item->valid, qPrintable(ToQString(item->itemID)));
    QTRY_VERIFY(Logged(window_->eventLog(), "Added 15 items to group 'Demo'."));
    SelectNode(demo);
    QTRY_COMPARE(window_->itemView()->model()->rowCount(), 15);
    // Waits until each item has had at least one value, so the picture shows no empty rows.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (CVItem* item : demo->items())
                if (item->updateCount() == 0)
                    return false;
            return true;
        }(),
        20000);
    QTest::qWait(600);
    Screenshot("vistel_demo_project.png");
}

void MainWindowTest::itemCommandsWriteReadAndSetTheActiveState() {
    CVItem* setpoint = SelectRow(u"Boiler1.Outputs.Setpoint");
    // SelectRow gives null when no row has the ID, and the pointer is used further down.
    QVERIFY(setpoint);
    QTRY_VERIFY(window_->action(Command::SyncWrite)->isEnabled());
    WhenShown<CVWriteDialog>([](CVWriteDialog* dialog) {
        QCOMPARE(dialog->table()->rowCount(), 1);
        QCOMPARE(dialog->table()->item(0, 0)->text(), QString("Boiler1.Outputs.Setpoint"));
        // Column 0 holds the item ID and column 2 takes the value to write.
        dialog->table()->item(0, 2)->setText("42");
        SaveShot(dialog, "vistel_write_values.png");
        dialog->accept();
    });
    QVERIFY(window_->Execute(Command::SyncWrite));
    QTRY_VERIFY(
        Logged(window_->eventLog(), "Synchronous write succeeded for 1 items on group 'Demo'."));
    QVERIFY(window_->Execute(Command::SyncCacheRead));
    QTRY_VERIFY(Logged(window_->eventLog(),
                       "Synchronous read from cache succeeded for 1 items on group 'Demo'."));
    QVERIFY(window_->Execute(Command::Async20Read));
    // An asynchronous call logs twice, once when the read is started and once when its answer
    // arrives. Neither text is part of the other, so each wait needs an entry of its own.
    QTRY_VERIFY(Logged(window_->eventLog(), "Asynchronous 2.0 read transaction"));
    QTRY_VERIFY(Logged(window_->eventLog(), "Asynchronous 2.0 transaction"));
    QVERIFY(window_->Execute(Command::Async20DeviceRefresh));
    QTRY_VERIFY(Logged(window_->eventLog(), "Asynchronous 2.0 refresh transaction"));

    QVERIFY(window_->Execute(Command::SetInactive));
    // The item's flag is read after the log entry has appeared, and the item is set active again
    // for the tests that follow.
    QTRY_VERIFY(Logged(window_->eventLog(), "Set active state '0' for 1 items on group 'Demo'."));
    QVERIFY(!setpoint->active);
    QVERIFY(window_->modified());
    QVERIFY(window_->Execute(Command::SetActive));
    QVERIFY(setpoint->active);

    // A 1.0 command stays off for an "OPC 2.0" group.
    QVERIFY(!window_->action(Command::Async10DeviceRead)->isEnabled());
    // Execute refuses a disabled command by returning false, so it does not depend on the menu to
    // keep the command off.
    QVERIFY(!window_->Execute(Command::Async10DeviceRead));

    // A new interval restarts the list's timer.
    WhenShown<CVUpdateIntervalDialog>([](CVUpdateIntervalDialog* dialog) {
        QCOMPARE(dialog->intervalEdit()->value(), 250);
        // The value stays for the rest of the run; settingsAreKeptForTheNextWindow expects 500 in
        // a new window.
        dialog->intervalEdit()->setValue(500);
        dialog->accept();
    });
    QVERIFY(window_->Execute(Command::UpdateInterval));
    QCOMPARE(window_->itemView()->updateInterval(), 500);
}

void MainWindowTest::oneZeroGroupGetsTheOneZeroCommands() {
    SelectNode(Server());
    WhenShown<CVGroupDialog>([](CVGroupDialog* dialog) {
        dialog->nameEdit()->setText("Old");
        dialog->notificationBox()->setCurrentIndex(1);  // "OPC 1.0 (With Timestamp)"
        dialog->accept();
    });
    QVERIFY(window_->Execute(Command::NewGroup));
    // As with pasting, a new group is placed at the front.
    CVGroup* old = Server()->groups().front();
    QCOMPARE(old->name, std::u16string(u"Old"));
    QCOMPARE(old->updateNotification, DWORD(kUpdateOpc10Time));
    // Only the ID column is required; this file leaves out the other three.
    nextFile_ = QString::fromStdString(
        work_.write("old.csv", "Item ID\r\nBoiler1.Inputs.Temp\r\nBoiler1.Inputs.Level\r\n"));
    QVERIFY(window_->Execute(Command::ImportCsv));
    QTRY_COMPARE(window_->itemView()->model()->rowCount(), 2);
    // CSV items are inactive unless the file says otherwise; a read still answers for them.
    QVERIFY(SelectRow(u"Boiler1.Inputs.Temp"));
    QTRY_VERIFY(window_->action(Command::Async10CacheRead)->isEnabled());
    QVERIFY(!window_->action(Command::Async20Read)->isEnabled());
    QVERIFY(window_->Execute(Command::Async10CacheRead));
    QTRY_VERIFY(Logged(window_->eventLog(), "Asynchronous 1.0 read transaction"));
    QTRY_VERIFY(Logged(window_->eventLog(), "Asynchronous 1.0 transaction"));
    CVItem* temp = window_->itemView()->SelectedItems().front();
    // The items are inactive, so the server sends no updates of its own accord and the count can
    // come only from the read above.
    QTRY_VERIFY(temp->updateCount() >= 1);
    // A cell whose text does not fit tells it as a tool tip; one that fits does not.
    CVItemView* view = window_->itemView();
    // The help event is sent to the viewport directly, which needs no mouse movement and no hover
    // delay.
    QRect idCell = view->visualRect(view->model()->index(0, kColumnItemId));
    QHelpEvent tip(QEvent::ToolTip, idCell.center(),
                   view->viewport()->mapToGlobal(idCell.center()));
    QApplication::sendEvent(view->viewport(), &tip);
    QTRY_VERIFY(QToolTip::isVisible());
    // Only the common start is compared, because either of the two items may be in the first row.
    QVERIFY(QToolTip::text().startsWith("Boiler1.Inputs."));
    QToolTip::hideText();
    // The first tip has to be gone before the second cell is tried, or it would be taken for that
    // cell's tip.
    QTRY_VERIFY(!QToolTip::isVisible());
    QRect typeCell = view->visualRect(view->model()->index(0, kColumnDataType));
    QHelpEvent none(QEvent::ToolTip, typeCell.center(),
                    view->viewport()->mapToGlobal(typeCell.center()));
    QApplication::sendEvent(view->viewport(), &none);
    // Something that must not appear cannot be polled for, so the test waits a short fixed time
    // and then looks.
    QTest::qWait(100);
    QVERIFY2(!QToolTip::isVisible(), qPrintable(QToolTip::text()));
    // Removed again, so that the rest sees the demo project as it was.
    SelectNode(old);
    QVERIFY(window_->Execute(Command::Delete));
    QCOMPARE(Server()->groupCount(), size_t(1));

    // QDialog as the type accepts any modal dialog, which is enough here as the command opens just
    // one.
    WhenShown<QDialog>([](QDialog* about) {
        SaveShot(about, "vistel_about.png");
        QVERIFY(about->windowTitle() == "About Vistel");
        about->accept();
    });
    QVERIFY(window_->Execute(Command::About));
}

void MainWindowTest::cutAndPasteOfItemsInTheList() {
    // The group is held by pointer, since the list and the clipboard change around it: 15 items,
    // 14 after Cut, 15 after Paste.
    CVGroup* demo = Server()->groups().front();
    QVERIFY(SelectRow(u"Pump1.Counter"));
    QTRY_VERIFY(window_->action(Command::Cut)->isEnabled());
    QVERIFY(window_->Execute(Command::Cut));
    QCOMPARE(demo->itemCount(), size_t(14));
    QTRY_COMPARE(window_->itemView()->model()->rowCount(), 14);
    QTRY_VERIFY(Logged(window_->eventLog(), "Removed 1 items from group 'Demo'."));
    QVERIFY(QApplication::clipboard()->mimeData()->hasFormat(
        QString::fromUtf16(kClipboardItemsFormat)));
    // Beside the rows: nothing selected; Paste is offered for the item records.
    window_->itemView()->clearSelection();
    QVERIFY(MenuTexts(Pane::Items).contains(window_->action(Command::Paste)->text()));
    QVERIFY(window_->Execute(Command::Paste));
    QCOMPARE(demo->itemCount(), size_t(15));
    QTRY_COMPARE(window_->itemView()->model()->rowCount(), 15);
    // A pasted item goes to the front of the group, although Cut may have taken it from elsewhere.
    CVItem* back = demo->items().front();
    QCOMPARE(back->itemID, std::u16string(u"Pump1.Counter"));
    QVERIFY(back->valid);
}

void MainWindowTest::tabMovesThroughThePanesAndContextMenusFollowThem() {
    // The dialogs of earlier tests may have taken the activation, and without it hasFocus stays
    // false.
    window_->activateWindow();
    window_->groupView()->setFocus();
    QTRY_VERIFY(window_->groupView()->hasFocus());
    QTest::keyClick(window_->groupView(), Qt::Key_Tab);
    QTRY_VERIFY(window_->itemView()->hasFocus());
    QTest::keyClick(window_->itemView(), Qt::Key_Tab);
    QTRY_VERIFY(window_->eventView()->hasFocus());
    // The third Tab returns to the tree, which closes the circle of tree, list and log.
    QTest::keyClick(window_->eventView(), Qt::Key_Tab);
    QTRY_VERIFY(window_->groupView()->hasFocus());

    auto text = [&](Command c) { return window_->action(c)->text(); };
    SelectNode(Server());
    // What a menu leaves out matters as much as what it holds: a server offers no cloning, a group
    // no connecting, and items of a 2.0 group no 1.0 write.
    QStringList server = MenuTexts(Pane::Groups);
    QVERIFY(server.contains(text(Command::NewGroup)));
    QVERIFY(server.contains(text(Command::Reconnect)));
    QVERIFY(!server.contains(text(Command::CloneGroup)));
    SelectNode(Server()->groups().front());
    QStringList group = MenuTexts(Pane::Groups);
    QVERIFY(group.contains(text(Command::CloneGroup)));
    QVERIFY(group.contains(text(Command::ImportCsv)));
    QVERIFY(!group.contains(text(Command::Connect)));
    QVERIFY(SelectRow(u"Boiler1.Inputs.Temp"));
    QStringList items = MenuTexts(Pane::Items);
    QVERIFY(items.contains(text(Command::SyncDeviceRead)));
    QVERIFY(items.contains(text(Command::Async20Write)));
    QVERIFY(!items.contains(text(Command::Async10Write)));
    QVERIFY(!window_->action(Command::Properties)->isEnabled());
    QStringList events = MenuTexts(Pane::Events);
    // Compared as a whole list, so an extra entry or another order fails too.
    QCOMPARE(events, QStringList({text(Command::ClearMessages), text(Command::LogErrorsOnly)}));

    // Cloning the selected group: the clone has the same items, under the server's name for it.
    SelectNode(Server()->groups().front());
    QVERIFY(window_->Execute(Command::CloneGroup));
    QCOMPARE(Server()->groupCount(), size_t(2));
    // The text leaves out the clone's name, because the server chooses it.
    QTRY_VERIFY(Logged(window_->eventLog(), "(15 items) on server 'Ostrel.DA.1'."));
    QVERIFY(window_->groupView()->NodeOf(Server()->groups().front()));
    // Delete in the tree removes the selected group.
    SelectNode(Server()->groups().front());
    QVERIFY(window_->Execute(Command::Delete));
    QCOMPARE(Server()->groupCount(), size_t(1));
    QCOMPARE(window_->groupView()->topLevelItem(0)->childCount(), 1);

    // The group's properties go to the server, and the tree shows what it reports.
    CVGroup* demo = Server()->groups().front();
    SelectNode(demo);
    WhenShown<CVGroupDialog>([](CVGroupDialog* dialog) {
        QCOMPARE(dialog->nameEdit()->text(), QString("Demo"));
        // 500 is the rate stored in the demo project, so the dialog starts from the group's own
        // values.
        QCOMPARE(dialog->rateEdit()->value(), 500);
        dialog->nameEdit()->setText("Plant");
        dialog->rateEdit()->setValue(200);
        dialog->accept();
    });
    QVERIFY(window_->Execute(Command::Properties));
    QCOMPARE(demo->name, std::u16string(u"Plant"));
    // The group keeps the rate that the server reports, here the requested 200. The new name
    // "Plant" also stays, so later log entries no longer speak of group 'Demo'.
    QCOMPARE(demo->updateRate, DWORD(200));
    QCOMPARE(window_->groupView()->NodeOf(demo)->text(0), QString("Plant"));
}

void MainWindowTest::eventLogFilterAndClear() {
    // The view takes over new entries in batches. Calling MovePending brings them in now, so the
    // counts do not depend on a timer.
    window_->eventView()->MovePending();
    QVERIFY(window_->eventView()->topLevelItemCount() > 0);
    QVERIFY(window_->Execute(Command::ClearMessages));
    QCOMPARE(window_->eventView()->topLevelItemCount(), 0);
    QVERIFY(!window_->action(Command::ClearMessages)->isEnabled());
    QVERIFY(window_->Execute(Command::LogErrorsOnly));
    QVERIFY(window_->action(Command::LogErrorsOnly)->isChecked());
    QVERIFY(SelectRow(u"Boiler1.Inputs.Temp"));
    QVERIFY(window_->Execute(Command::SyncCacheRead));
    // Without this the count could be 0 merely because the entry had not reached the view yet.
    window_->eventView()->MovePending();
    QCOMPARE(window_->eventView()->topLevelItemCount(), 0);
    QVERIFY(window_->Execute(Command::LogErrorsOnly));
    QVERIFY(!window_->action(Command::LogErrorsOnly)->isChecked());
    QVERIFY(window_->Execute(Command::SyncCacheRead));
    // Exactly one line: the read done with the filter on is not added afterwards when the filter
    // is switched off.
    QTRY_COMPARE(window_->eventView()->topLevelItemCount(), 1);
    QVERIFY(window_->eventView()->topLevelItem(0)->text(2).startsWith("Synchronous read"));
}

void MainWindowTest::closingWhileBusyBeepsAndStaysOpen() {
    SelectNode(Server());
    QVERIFY(window_->Execute(Command::Reconnect));
    // The disconnect runs in the background for several calls to the server.
    QVERIFY(window_->document().busy());
    // close() returns false when the window refuses the close event, and the window then has to
    // stay visible.
    QVERIFY(!window_->close());
    QVERIFY(window_->isVisible());
    QVERIFY(!window_->action(Command::NewServer)->isEnabled());
    // The wait also keeps the next test from starting with a connection that is still being made.
    QTRY_VERIFY_WITH_TIMEOUT(!window_->document().busy() && Server()->connected, 30000);
    QTRY_VERIFY(Logged(window_->eventLog(), "Connected to server 'Ostrel.DA.1'."));
    QTRY_VERIFY(window_->action(Command::NewServer)->isEnabled());
}

void MainWindowTest::showsTheShutdownRequestWhenTheServerStops() {
    QVERIFY(Server()->connected);
    ::kill(server_->pid(), SIGTERM);
    // On SIGTERM the server tells its clients before it ends. The client has to react by
    // disconnecting itself, which the next lines wait for.
    QTRY_VERIFY_WITH_TIMEOUT(Logged(window_->eventLog(), "Server 'Ostrel.DA.1' requested shutdown"),
                             30000);
    QTRY_VERIFY_WITH_TIMEOUT(!Server()->connected, 30000);
    QTRY_VERIFY(!window_->document().busy());
    QTRY_VERIFY(Logged(window_->eventLog(), "Disconnected from server 'Ostrel.DA.1'."));
    SelectNode(Server());
    QTRY_VERIFY(window_->action(Command::Connect)->isEnabled());
    QTest::qWait(300);
    Screenshot("vistel_after_shutdown.png");
    // wait gives a value only if the process ended within the 20 seconds, so a server that hangs
    // after its request fails here.
    QVERIFY(server_->wait(std::chrono::seconds(20)).has_value());
}

void MainWindowTest::settingsAreKeptForTheNextWindow() {
    // The three settings checked below differ from a fresh window: the sort column and width set
    // here, and the interval of 500 from an earlier test.
    window_->itemView()->HeaderClicked(kColumnQuality);
    window_->eventView()->setColumnWidth(0, 140);
    window_->prompts().saveChanges = [](const QString&) { return int(QMessageBox::No); };
    // The old window is destroyed before the new one is built, so that what it stores when it goes
    // is there to be read.
    window_.reset();
    CVMainWnd next;
    // next is a window of its own, and window_ stays null from here on; the reset in
    // cleanupTestCase then does nothing.
    QCOMPARE(next.itemView()->updateInterval(), 500);
    QCOMPARE(next.itemView()->sort().column, int(kColumnQuality));
    QCOMPARE(next.eventView()->columnWidth(0), 140);
    QVERIFY(next.recentFileAction(0)->text().endsWith("demo.otc"));
    QVERIFY(next.recentFileAction(1)->isVisible());
    QCOMPARE(next.statusPane(0)->text(), QString("Ready"));
    // The four numbers 1, 0, 0 and 0 fill the version text to "V1.00.0".
    QCOMPARE(ToQString(FormatMessage(kTextAboutVersion, 1, 0, 0, 0)), QString("V1.00.0"));
    QVERIFY(VersionText().startsWith("V") && VersionText().contains(" - U"));
}

// Supplies main with a QApplication and runs the slots. The class with Q_OBJECT is defined in this
// .cpp, so its generated code has to be included here, after the class.
QTEST_MAIN(MainWindowTest)
#include "main_wnd_test.moc"
