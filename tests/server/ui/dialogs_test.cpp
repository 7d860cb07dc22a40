// The driver list, the serial and network settings, the device and the group dialogs driven
// from the main window of the real application, in this process on the offscreen platform:
// a project is built from an empty one through the dialogs, with their refusals, and saves and
// reopens equal. Each dialog leaves a screenshot in screenshots/ of the build folder.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
#include "server/ui/device_dialogs.h"
#include "server/ui/device_view.h"
#include "server/ui/driver_dialogs.h"
#include "server/ui/num_edit.h"
#include "server/ui/queue_bridge.h"
#include "server/ui/server_window.h"
#include "tests/server/ui/ui_test_helpers.h"
#include "tests/support/test_support.h"

using namespace uitest;

class DialogsTest : public QObject {
    Q_OBJECT

private:
    // Folder of the built programs, taken from TX_BUILD_BIN; the application is told that it runs
    // from here.
    std::string bin_;
    std::unique_ptr<tx::test::TempRegistry> registry_;
    std::unique_ptr<tx::test::TempDir> dir_;
    // From here to bridge_ the members are created in this order and released in reverse by
    // cleanupTestCase, because the application holds raw pointers into the services.
    std::unique_ptr<FileServices> files_;
    std::unique_ptr<IoServices> io_;
    std::unique_ptr<ToolkitRegistrar> registrar_;
    std::unique_ptr<CTarvexApp> app_;
    std::unique_ptr<QueueBridge> bridge_;
    // Lent by address to the file services and the application. It is declared last and so
    // destroyed before the other members, which is why cleanupTestCase releases its borrowers
    // itself.
    SilentPrompt silent_;

    // The cast relies on initTestCase having set CreateServerWindow as the window factory. Usable
    // once InitInstance has made the window.
    ServerWindow& Window() { return *static_cast<ServerWindow*>(app_->Window()); }
    CMainFrame& Frame() { return Window().Frame(); }
    CDeviceView& Tree() { return *Frame().DeviceView(); }
    CDoc& Doc() { return *CDoc::Instance(); }

    // Makes an object the current one through its tree item, as a click would, so that
    // Doc().Selection follows. The window is activated first because focus moves only within an
    // active window. A failed wait returns from this helper alone and the calling case goes on.
    void Select(OTagGroup* object) {
        Frame().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&Frame()));
        Tree().setFocus();
        Tree().setCurrentItem(Tree().ItemOf(object));
        QCoreApplication::processEvents();
    }
    // Reads a whole table row as text, so that one comparison covers all its columns. The cells
    // must hold items, since item() gives null for a cell that was never filled.
    static QStringList Row(QTableWidget* table, int row) {
        QStringList cells;
        for (int c = 0; c < table->columnCount(); ++c)
            cells << table->item(row, c)->text();
        return cells;
    }
    // The text must match in full, including case. An unknown name gives index -1, which leaves
    // the combo box with no protocol chosen.
    static void SelectProtocol(CDriverSettingsDlg* list, const char* name) {
        list->Protocols()->setCurrentIndex(list->Protocols()->findText(QString(name)));
    }
    // Finds the driver by the name in column 0 and selects its row, which also moves the dialog's
    // SelectedDriver. A name that is not listed leaves the selection as it was.
    static void SelectDriverRow(CDriverSettingsDlg* list, const char* name) {
        QTableWidget* table = list->Drivers();
        for (int row = 0; row < table->rowCount(); ++row) {
            if (table->item(row, 0)->text() == QString(name))
                table->selectRow(row);
        }
    }

private slots:
    // Sets up the surroundings first, then the services, then the application and last the message
    // bridge; each stage uses the ones before it.
    void initTestCase() {
        const char* bin = std::getenv("TX_BUILD_BIN");
        QVERIFY(bin);
        bin_ = bin;
        registry_ = std::make_unique<tx::test::TempRegistry>();
        dir_ = std::make_unique<tx::test::TempDir>();
        std::string com = dir_->file("com"), run = dir_->file("run");
        std::filesystem::create_directories(com);
        std::filesystem::create_directories(run);
        // Owner-only access (0700) is what the XDG rules ask of a runtime folder; the same is
        // given to the COM folder.
        std::filesystem::permissions(com, std::filesystem::perms::owner_all);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        // Set before any service or the application is created, so that they run with the
        // temporary folders and not with those of the user's session. setenv copies the text, so
        // the local strings may go away.
        setenv("TX_COM_RUNTIME_DIR", com.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);

        // The titles and prompts compared in the cases are Chinese text from the string table, so
        // code page and strings are in place before anything is shown.
        SetProcessAnsiCodePage(CP_GBK);
        RegisterServerStrings();
        files_ = std::make_unique<FileServices>(&silent_);
        io_ = std::make_unique<IoServices>();
        registrar_ = std::make_unique<ToolkitRegistrar>();
        // Carries plain pointers; the objects behind them are members so that they outlive this
        // local and the application.
        AppServices services;
        services.registrar = registrar_.get();
        services.protocols = files_->Protocols();
        services.opc = io_->OpcBody();
        services.prompt = &silent_;
        services.createWindow = [](CTarvexApp& app) { return CreateServerWindow(app); };
        app_ = std::make_unique<CTarvexApp>(services, bin_ + "/tarvex");
        int exitCode = 0;
        // No project named and none used before: an empty project.
        QVERIFY(app_->InitInstance({"-nologo"}, &exitCode));
        QVERIFY(app_->Window());
        // Made after InitInstance because its callback reaches the window through app_, and the
        // window exists only from then on.
        bridge_ = std::make_unique<QueueBridge>(
            [this](const MSG& msg) { return Window().HandleMessage(*app_, msg); });
        Frame().showNormal();
        Frame().resize(900, 520);
        QVERIFY(QTest::qWaitForWindowExposed(&Frame()));
        Frame().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&Frame()));
    }

    // ExitInstance runs while the bridge and the services still exist. The bridge goes next
    // because its callback uses app_, then the application, then the services it borrowed. The
    // null check covers an initTestCase that failed before app_ was made.
    void cleanupTestCase() {
        if (app_)
            app_->ExitInstance();
        bridge_.reset();
        app_.reset();
        registrar_.reset();
        io_.reset();
        files_.reset();
    }

    void anEmptyProjectOffersOnlyTheDriverList() {
        QVERIFY(Doc().Drivers().empty());
        QVERIFY(Doc().Devices().empty());
        // Brings the enabled states up to date with the document before they are read.
        Frame().UpdateCommandStates();
        QVERIFY(Frame().Action(ID_ADD_DRIVER)->isEnabled());
        QVERIFY(!Frame().Action(ID_ADD_DEVICE)->isEnabled());
        QVERIFY(!Frame().Action(ID_ADD_GROUP)->isEnabled());
    }

    // Runs three levels of modal windows: the list, a settings dialog above it and a message box
    // above that. Each level arms the handler of the next before the click that opens it. The box
    // texts are stored in outer variables and compared after the list has closed.
    void driversAreAddedThroughTheListAndItsSettingsDialogs() {
        QString rangeBox, duplicateBox;
        // Shows that the list handler ran at all; had the dialog not opened, the checks inside it
        // would simply have been skipped.
        bool listSeen = false;
        When<CDriverSettingsDlg>([&](CDriverSettingsDlg* list) {
            listSeen = true;
            QCOMPARE(list->windowTitle(), Utf8("驱动设置"));
            QCOMPARE(list->Protocols()->currentText(), QString("Modbus RTU"));
            // With no driver listed there is nothing to modify; the button becomes enabled once
            // the first one is added.
            QVERIFY(!Child<QPushButton>(list, "modify")->isEnabled());
            QCOMPARE(list->Drivers()->horizontalHeaderItem(3)->text(), Utf8("说明"));

            When<CSerialSettingsDlg>([&](CSerialSettingsDlg* serial) {
                QCOMPARE(serial->windowTitle(), Utf8("Modbus RTU设置串口通信参数"));
                QCOMPARE(Child<QLineEdit>(serial, "driverName")->text(), QString("Driver_0"));
                QVERIFY(!Child<QLineEdit>(serial, "comNum")->isEnabled());
                // The index counts from 0, so 2 is the third port: the list shows it as "Com:3"
                // and the model stores "COM3:".
                Child<QComboBox>(serial, "port")->setCurrentIndex(2);
                auto* baud = Child<QComboBox>(serial, "baudRate");
                baud->setCurrentIndex(baud->findText("19200"));
                auto* parity = Child<QComboBox>(serial, "parity");
                parity->setCurrentIndex(parity->findText("Even"));
                // 30 ms is below the serial range: the prompt, and the dialog stays.
                Child<QLineEdit>(serial, "timeOut")->setText("30");
                // Armed before the click, because the box is modal and the click does not return
                // until it has been answered.
                AnswerBox(&rangeBox);
                ClickButton(serial, IDS_BUTTON_OK);
                QVERIFY(serial->isVisible());
                // A refused OK must leave the document untouched; the driver is added only when
                // the dialog accepts its fields.
                QVERIFY(Doc().Drivers().empty());
                Child<QLineEdit>(serial, "timeOut")->setText("1000");
                Screenshot(serial, "tarvex_serial_settings.png");
                ClickButton(serial, IDS_BUTTON_OK);
            });
            ClickButton(list, IDS_DRIVER_DLG_ADD);
            QCOMPARE(list->Drivers()->rowCount(), 1);
            // The port, 19200 and Even are the values picked above, while 8 and 1 were left as the
            // dialog offered them. The third cell counts the devices using the driver, still 0
            // here.
            QCOMPARE(Row(list->Drivers(), 0),
                     (QStringList{"Driver_0", "Modbus RTU", "0", "Com:3,19200,8,1,Even"}));
            QVERIFY(Child<QPushButton>(list, "modify")->isEnabled());

            // The protocol decides which settings dialog Add opens: the serial one for Modbus RTU,
            // the network one for Modbus TCP.
            SelectProtocol(list, "Modbus TCP");
            When<CNetworkSettingsDlg>([&](CNetworkSettingsDlg* net) {
                QCOMPARE(net->windowTitle(), Utf8("Modbus TCP网口通信参数设置"));
                auto* name = Child<QLineEdit>(net, "driverName");
                QCOMPARE(name->text(), QString("Driver_1"));
                // A name another driver has: 63021, and the dialog stays.
                name->setText("driver_0");
                // The typed driver_0 differs from Driver_0 in case alone, so this also checks that
                // names are compared without regard to case.
                AnswerBox(&duplicateBox);
                ClickButton(net, IDS_BUTTON_OK);
                QVERIFY(net->isVisible());
                name->setText("Line 2");
                Child<QLineEdit>(net, "ip")->setText("10.0.0.9");
                Child<QLineEdit>(net, "timeOut")->setText("30");
                ClickButton(net, IDS_NETWORK_DLG_DEFAULTS);
                QCOMPARE(Child<QLineEdit>(net, "ip")->text(), QString("127.0.0.1"));
                QCOMPARE(Child<QLineEdit>(net, "port")->text(), QString("502"));
                QCOMPARE(Child<QLineEdit>(net, "timeOut")->text(), QString("300"));
                QCOMPARE(name->text(), QString("Line 2"));
                // A network time-out of 30 ms is allowed.
                Child<QLineEdit>(net, "timeOut")->setText("30");
                Screenshot(net, "tarvex_network_settings.png");
                ClickButton(net, IDS_BUTTON_OK);
            });
            ClickButton(list, IDS_DRIVER_DLG_ADD);
            QCOMPARE(list->Drivers()->rowCount(), 2);
            QCOMPARE(Row(list->Drivers(), 1),
                     (QStringList{"Line 2", "Modbus TCP", "0", "IP:127.0.0.1Port:502"}));
            // The driver just added becomes the selected one, in the dialog as well as in the
            // table.
            QCOMPARE(list->SelectedDriver(), Doc().FindDriver("Line 2"));
            QVERIFY(list->Drivers()->item(1, 0)->isSelected());
            Screenshot(list, "tarvex_driver_list.png");
            // Closing this way loses nothing, since the drivers went into the document when their
            // own dialogs were accepted.
            list->reject();
        });
        // Returns after the list has been closed, so everything the handlers recorded is ready for
        // the checks below.
        Frame().OnCommand(ID_ADD_DRIVER);
        QVERIFY(listSeen);
        QCOMPARE(rangeBox, Utf8("请输入一个介于 50 和 10000 之间的整数。"));
        QCOMPARE(duplicateBox, Utf8("驱动名称重名，请重新命名！"));
        ODriver* line = Doc().FindDriver("Line 2");
        QVERIFY(line);
        // The 30 typed after the defaults button is what counts, not the 300 it had put there.
        QCOMPARE(line->Net.TimeOut, DWORD(30));
        // The driver last selected in the list stays current in the document; the next case finds
        // it preselected for a new device.
        QCOMPARE(Doc().CurrentDriver, line);
        ODriver* rtu = Doc().FindDriver("Driver_0");
        QVERIFY(rtu);
        QCOMPARE(rtu->Serial.PortName, std::string("COM3:"));
        QCOMPARE(rtu->Serial.TimeOut, DWORD(1000));
        // The star in the title marks a project with unsaved changes.
        QVERIFY(Frame().windowTitle().contains(" *"));
    }

    void aDeviceIsAddedWithTheDriverChosenInItsDialog() {
        Frame().UpdateCommandStates();
        QVERIFY(Frame().Action(ID_ADD_DEVICE)->isEnabled());
        When<CDevicePropertyDlg>([&](CDevicePropertyDlg* dialog) {
            QCOMPARE(dialog->windowTitle(), Utf8("设备属性"));
            QCOMPARE(Child<QLineEdit>(dialog, "name")->text(), QString("Device_0"));
            auto* driver = Child<QComboBox>(dialog, "driver");
            QCOMPARE(driver->currentText(), QString("Line 2"));
            auto* station = Child<CNumEditCtrl>(dialog, "station");
            QVERIFY(station->isEnabled());
            QCOMPARE(station->text(), QString("1"));
            auto* scan = Child<CNumEditCtrl>(dialog, "scanTime");
            QCOMPARE(scan->text(), QString("300"));
            QVERIFY(Child<QCheckBox>(dialog, "packet")->isChecked());
            // Letters do not go into the station field; the spin steps it.
            station->setFocus();
            station->selectAll();
            // Real key presses, because setText would go round the filter on typed characters.
            // With the old "1" selected, "1x2" replaces it and leaves 12; Up then makes it 13.
            QTest::keyClicks(station, "1x2");
            QCOMPARE(station->text(), QString("12"));
            QTest::keyClick(station, Qt::Key_Up);
            QCOMPARE(station->text(), QString("13"));
            // A scan time below its range is raised to it.
            scan->setText("5");
            driver->setCurrentIndex(driver->findText("Driver_0"));
            Child<QCheckBox>(dialog, "simulate")->setChecked(true);
            Screenshot(dialog, "tarvex_device_dialog.png");
            ClickButton(dialog, IDS_BUTTON_OK);
        });
        Frame().OnCommand(ID_ADD_DEVICE);
        ODevice* device = Doc().FindDevice("Device_0");
        QVERIFY(device);
        // The device refers to its driver by pointer and by name, and both must follow the choice
        // made in the dialog.
        QCOMPARE(device->Driver, Doc().FindDriver("Driver_0"));
        QCOMPARE(device->DriverName, std::string("Driver_0"));
        QCOMPARE(device->Address, DWORD(13));
        // The scan time is kept in TimeOut: the 5 entered above comes out as 20, the lower end of
        // its range.
        QCOMPARE(device->TimeOut, DWORD(20));
        QVERIFY(device->IsSimulate);
        // Counts the devices on this driver. The cast gives both sides the same type, which
        // QCOMPARE requires.
        QCOMPARE(int(device->Driver->UseCount), 1);
        QCOMPARE(Doc().Selection, static_cast<OTagGroup*>(device));
        QCOMPARE(Tree().topLevelItemCount(), 1);
        QCOMPARE(Tree().topLevelItem(0)->text(0), QString("Device_0"));
    }

    void aGroupIsAddedAndRenamedThroughItsDialog() {
        ODevice* device = Doc().FindDevice("Device_0");
        // The new group goes under the selected object, so the device is selected before the
        // command.
        Select(device);
        When<CGroupDlg>([&](CGroupDlg* dialog) {
            QCOMPARE(dialog->windowTitle(), Utf8("添加组"));
            auto* name = Child<QLineEdit>(dialog, "name");
            QCOMPARE(name->text(), QString("Group0"));
            name->setText("Inputs");
            Screenshot(dialog, "tarvex_group_dialog.png");
            ClickButton(dialog, IDS_BUTTON_OK);
        });
        Frame().OnCommand(ID_ADD_GROUP);
        OTagGroup* group = device->FindGroup("Inputs");
        QVERIFY(group);
        // The new group takes over the selection from its device.
        QCOMPARE(Doc().Selection, group);

        // The tree's properties of a group: an empty name is refused and the dialog stays.
        Select(group);
        QString emptyBox;
        // Clicks OK twice in one dialog: the first is refused with a box and leaves it open, the
        // second has a name and closes it.
        When<CGroupDlg>([&](CGroupDlg* dialog) {
            auto* name = Child<QLineEdit>(dialog, "name");
            QCOMPARE(name->text(), QString("Inputs"));
            name->clear();
            AnswerBox(&emptyBox);
            ClickButton(dialog, IDS_BUTTON_OK);
            QVERIFY(dialog->isVisible());
            name->setText("Analog");
            ClickButton(dialog, IDS_BUTTON_OK);
        });
        // Acts on the selected object: a group opens the group dialog here, a device opens the
        // device dialog in the next case.
        Frame().OnCommand(ID_PROPERTIES);
        QCOMPARE(emptyBox, Utf8("请输入组名！"));
        // The group is renamed in place, so the pointer taken before the dialog is still good.
        QCOMPARE(group->Name(), std::string("Analog"));
        QCOMPARE(Tree().topLevelItem(0)->child(0)->text(0), QString("Analog"));
    }

    void theTreesPropertiesChangeADevice() {
        ODevice* device = Doc().FindDevice("Device_0");
        Select(device);
        When<CDevicePropertyDlg>([&](CDevicePropertyDlg* dialog) {
            // The station stepped to 13 when the device was added must come back from the model.
            QCOMPARE(Child<CNumEditCtrl>(dialog, "station")->text(), QString("13"));
            QCOMPARE(Child<QComboBox>(dialog, "driver")->currentText(), QString("Driver_0"));
            Child<QLineEdit>(dialog, "name")->setText("Boiler");
            auto* driver = Child<QComboBox>(dialog, "driver");
            driver->setCurrentIndex(driver->findText("Line 2"));
            ClickButton(dialog, IDS_BUTTON_OK);
        });
        Frame().OnCommand(ID_PROPERTIES);
        QCOMPARE(device->Name(), std::string("Boiler"));
        QCOMPARE(device->DriverName, std::string("Line 2"));
        QCOMPARE(int(Doc().FindDriver("Line 2")->UseCount), 1);
        QCOMPARE(int(Doc().FindDriver("Driver_0")->UseCount), 0);
        QCOMPARE(Tree().topLevelItem(0)->text(0), QString("Boiler"));
    }

    void aDriverInUseStaysAndAnUnusedOneGoes() {
        QString inUseBox;
        When<CDriverSettingsDlg>([&](CDriverSettingsDlg* list) {
            SelectDriverRow(list, "Line 2");
            QCOMPARE(list->SelectedDriver(), Doc().FindDriver("Line 2"));
            AnswerBox(&inUseBox);
            ClickButton(list, IDS_DRIVER_DLG_DELETE);
            // Both rows are still there after the refused delete.
            QCOMPARE(list->Drivers()->rowCount(), 2);
            // Renaming the used driver reaches its device.
            When<CNetworkSettingsDlg>([&](CNetworkSettingsDlg* net) {
                Child<QLineEdit>(net, "driverName")->setText("Line 9");
                ClickButton(net, IDS_BUTTON_OK);
            });
            ClickButton(list, IDS_DRIVER_DLG_MODIFY);
            QCOMPARE(list->Drivers()->item(1, 0)->text(), QString("Line 9"));
            // The rename keeps the row and the count of one device using the driver.
            QCOMPARE(list->Drivers()->item(1, 2)->text(), QString("1"));

            SelectDriverRow(list, "Driver_0");
            ClickButton(list, IDS_DRIVER_DLG_DELETE);
            QCOMPARE(list->Drivers()->rowCount(), 1);
            QCOMPARE(list->SelectedDriver(), Doc().FindDriver("Line 9"));
            QVERIFY(list->Drivers()->item(0, 0)->isSelected());
            list->reject();
        });
        Frame().OnCommand(ID_ADD_DRIVER);
        QCOMPARE(inUseBox, Utf8("驱动已经被设备调用，禁止删除！"));
        QCOMPARE(Doc().Drivers().size(), size_t(1));
        // The device stores the driver's name too, so a rename that missed it would leave it
        // naming a driver that is gone.
        QCOMPARE(Doc().FindDevice("Boiler")->DriverName, std::string("Line 9"));
        QCOMPARE(Doc().CurrentDriver, Doc().FindDriver("Line 9"));
    }

    // Saves, loads that file and saves again. Equal files show that loading keeps what was
    // written; the checks in between look at values directly, since a field left out of both files
    // would not show as a difference.
    void theBuiltProjectSavesAndReopensEqual() {
        std::string first = dir_->file("built.scd");
        std::string second = dir_->file("again.scd");
        QVERIFY(Doc().OnSaveDocument(first));
        QVERIFY(Doc().OnOpenDocument(first));
        // Looked up again by name, because opening a project replaces the objects of the one
        // before.
        ODevice* device = Doc().FindDevice("Boiler");
        QVERIFY(device);
        QCOMPARE(device->DriverName, std::string("Line 9"));
        QCOMPARE(device->Address, DWORD(13));
        QVERIFY(device->FindGroup("Analog"));
        ODriver* driver = Doc().FindDriver("Line 9");
        QVERIFY(driver);
        QCOMPARE(driver->Parameter, std::string("IP:127.0.0.1Port:502"));
        QCOMPARE(driver->Net.TimeOut, DWORD(30));
        QVERIFY(Doc().OnSaveDocument(second));
        QCOMPARE(ReadAll(second), ReadAll(first));
    }

    void closingTheListWithoutDriversTellsToAddOne() {
        // A new project: the list's only driver deleted, closing tells to add one first.
        QVERIFY(Doc().OnNewDocument());
        Frame().UpdateCommandStates();
        When<CDriverSettingsDlg>([&](CDriverSettingsDlg* list) {
            // No protocol is picked here: the list is expected to open on one with network
            // settings, and its defaults are accepted as they stand.
            When<CNetworkSettingsDlg>(
                [&](CNetworkSettingsDlg* net) { ClickButton(net, IDS_BUTTON_OK); });
            ClickButton(list, IDS_DRIVER_DLG_ADD);
            QCOMPARE(list->Drivers()->rowCount(), 1);
            ClickButton(list, IDS_DRIVER_DLG_DELETE);
            QCOMPARE(list->Drivers()->rowCount(), 0);
            // With the last driver gone the selection must be null, not a pointer to the deleted
            // driver; Delete is disabled to match.
            QCOMPARE(list->SelectedDriver(), nullptr);
            QVERIFY(!Child<QPushButton>(list, "delete")->isEnabled());
            QString box;
            // Armed before reject, which asks for a driver and returns once the box is answered,
            // so the text can be compared straight after it.
            AnswerBox(&box);
            list->reject();
            QCOMPARE(box, Utf8("添加设备前，至少添加一个驱动！"));
        });
        Frame().OnCommand(ID_ADD_DRIVER);
        QVERIFY(Doc().Drivers().empty());
        QCOMPARE(Doc().CurrentDriver, nullptr);
    }
};

// Supplies main with the QApplication that widgets need. The include below it brings in the
// meta-object code, which a Q_OBJECT class declared in a .cpp file requires.
QTEST_MAIN(DialogsTest)
#include "dialogs_test.moc"
