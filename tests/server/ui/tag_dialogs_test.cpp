// The tag property sheet, the multi-copy dialog and the write-value dialog driven from the main
// window of the real application, in this process on the offscreen platform, on a copy of the
// demo project: its simulated device, and its Modbus RTU device on a libmodbus slave that logs
// each request. Each window leaves a screenshot in screenshots/ of the build folder.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "platform/registry/registry.h"
#include "platform/types/codepage.h"
#include "server/app/file_services.h"
#include "server/app/io_services.h"
#include "server/app/opc_registration.h"
#include "server/app/server_strings.h"
#include "server/app/string_ids.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/presenter/commands.h"
#include "server/ui/device_view.h"
#include "server/ui/main_frame.h"
#include "server/ui/qt_prompt.h"
#include "server/ui/queue_bridge.h"
#include "server/ui/server_window.h"
#include "server/ui/tag_dialogs.h"
#include "server/ui/tag_view.h"
#include "tests/plugins/modbusrtu/modbus_test_line.h"
#include "tests/server/ui/ui_test_helpers.h"
#include "tests/support/test_support.h"

using namespace uitest;

// Checks that what is entered in the tag dialogs ends up in the document's tags or, for a written
// value, in a request on the serial line. One application, built in initTestCase, serves the whole
// run, so tags added by one slot are still there for the next; counts are therefore compared with
// one taken at the start of the slot. A slot selects a group and, where needed, a row, arms a When
// handler with the steps to do in the dialog, and only then sends the command. The command returns
// after the dialog has closed, which is why the results can be checked right behind it.
class TagDialogsTest : public QObject {
    Q_OBJECT

private:
    std::string bin_;
    std::unique_ptr<tx::test::TempRegistry> registry_;
    std::unique_ptr<tx::test::TempDir> dir_;
    std::unique_ptr<modbustest::SlaveLine> slave_;
    std::unique_ptr<FileServices> files_;
    std::unique_ptr<IoServices> io_;
    std::unique_ptr<ToolkitRegistrar> registrar_;
    std::unique_ptr<CTarvexApp> app_;
    std::unique_ptr<QueueBridge> bridge_;
    // The file services and the application hold its address. It is declared last and so would be
    // destroyed first, but cleanupTestCase has reset those holders by then.
    SilentPrompt silent_;

    // The cast holds because the createWindow callback in initTestCase makes the window with
    // CreateServerWindow. Usable only once InitInstance has succeeded.
    ServerWindow& Window() { return *static_cast<ServerWindow*>(app_->Window()); }
    CMainFrame& Frame() { return Window().Frame(); }
    CTagView& List() { return *Frame().TagView(); }
    CDeviceView& Tree() { return *Frame().DeviceView(); }
    CDoc& Doc() { return *CDoc::Instance(); }

    // A null group gives the device itself, which is a tag group too; an unknown device gives
    // nullptr.
    OTagGroup* Group(const char* device, const char* group) {
        ODevice* d = Doc().FindDevice(device);
        return d && group ? d->FindGroup(group) : d;
    }
    OTag* TagOf(OTagGroup* group, const char* name) {
        for (OTag* tag : group->Tags())
            if (tag->Name() == name)
                return tag;
        return nullptr;
    }
    // By default a failed QVERIFY in a helper returns from the helper alone: the slot is marked as
    // failed, but its remaining lines still run.
    void WaitActive() {
        Frame().activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&Frame()));
    }
    // Makes the object current in the tree, so that the commands sent next act on it. Call it
    // before SelectRow, which looks only among the rows the list shows at that moment.
    void Select(OTagGroup* object) {
        WaitActive();
        Tree().setFocus();
        Tree().setCurrentItem(Tree().ItemOf(object));
        QCoreApplication::processEvents();
    }
    void SelectRow(const char* name) {
        WaitActive();
        List().setFocus();
        // The selection flags used below contain no Clear, so a row selected earlier would stay
        // selected beside the new one.
        List().clearSelection();
        const auto& rows = List().Rows();
        for (size_t i = 0; i < rows.size(); ++i) {
            // The index in Rows() is also the table's row number. Without a match nothing is made
            // current, and the check at the end reports the name.
            if (rows[i].Name == name)
                List().setCurrentCell(static_cast<int>(i), 0,
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        QCoreApplication::processEvents();
        QVERIFY2(List().CurrentTag() && List().CurrentTag()->Name() == name, name);
    }
    void SetMonitoring(bool on) {
        // ID_MONITOR toggles, so it is sent only when the state differs; sending it regardless
        // would turn monitoring off when it is already on. The comparison with FALSE counts every
        // nonzero value as on.
        if ((Doc().Monitoring != FALSE) != on)
            Frame().OnCommand(ID_MONITOR);
        QCOMPARE(Doc().Monitoring != FALSE, on);
    }

private slots:
    void initTestCase() {
        const char* bin = std::getenv("TX_BUILD_BIN");
        QVERIFY(bin);
        bin_ = bin;
        registry_ = std::make_unique<tx::test::TempRegistry>();
        dir_ = std::make_unique<tx::test::TempDir>();
        // Private runtime folders, open to the owner only. The variables are set before the
        // services and the application are created, so that these find them from the start.
        std::string com = dir_->file("com"), run = dir_->file("run");
        std::filesystem::create_directories(com);
        std::filesystem::create_directories(run);
        std::filesystem::permissions(com, std::filesystem::perms::owner_all);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        setenv("TX_COM_RUNTIME_DIR", com.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        // The demo's Pump1 (station 1 on COM7 at 9600 bit/s) answers from the slave.
        slave_ =
            std::make_unique<modbustest::SlaveLine>(std::vector<std::string>{"--hold", "16=0"}, 1);
        QVERIFY2(slave_->ok(), slave_->slaveOutput().c_str());
        std::string master = slave_->masterPath();
        // Maps COM7 to the master end of the slave's line. The key goes into the temporary
        // registry made above and must be there before the project's device opens its port.
        QCOMPARE(RegSetString(HKEY_LOCAL_MACHINE, u"Software\\Tarvex\\SerialPorts", u"COM7",
                              std::u16string(master.begin(), master.end())),
                 ERROR_SUCCESS);
        std::string project = dir_->write("demo.scd", ReadAll(TX_DEMO_PROJECT));

        SetProcessAnsiCodePage(CP_GBK);
        RegisterServerStrings();
        files_ = std::make_unique<FileServices>(&silent_);
        io_ = std::make_unique<IoServices>();
        registrar_ = std::make_unique<ToolkitRegistrar>();
        // The services are passed as plain pointers and stay owned by this fixture, so they have
        // to outlive app_.
        AppServices services;
        services.registrar = registrar_.get();
        services.protocols = files_->Protocols();
        services.opc = io_->OpcBody();
        services.prompt = &silent_;
        services.createWindow = [](CTarvexApp& app) { return CreateServerWindow(app); };
        app_ = std::make_unique<CTarvexApp>(services, bin_ + "/tarvex");
        int exitCode = 0;
        QVERIFY(app_->InitInstance({"-nologo", project}, &exitCode));
        QVERIFY(app_->Window());
        // The handler uses both app_ and its window, so the bridge is made after InitInstance and
        // is reset before app_.
        bridge_ = std::make_unique<QueueBridge>(
            [this](const MSG& msg) { return Window().HandleMessage(*app_, msg); });
        Frame().showNormal();
        Frame().resize(1000, 520);
        QVERIFY(QTest::qWaitForWindowExposed(&Frame()));
        WaitActive();
    }

    void cleanupTestCase() {
        // app_ is null when initTestCase stopped early. Otherwise the instance is ended while the
        // bridge and all services still exist, and then the objects go in the reverse order of
        // their creation: the slave outlasts the I/O services that talk to it, and the folder and
        // registry follow with the fixture itself.
        if (app_)
            app_->ExitInstance();
        bridge_.reset();
        app_.reset();
        registrar_.reset();
        io_.reset();
        files_.reset();
        slave_.reset();
    }

    void addTagMakesANewTagInTheSelectedGroup() {
        OTagGroup* outputs = Group("Boiler1", "Outputs");
        Select(outputs);
        size_t before = outputs->Tags().size();
        When<CTagPropertySheet>([&](CTagPropertySheet* sheet) {
            QCOMPARE(sheet->windowTitle(), Utf8("Tag属性"));
            QWidget* page = sheet->BasicPage();
            // The proposed name carries the number of tags already in the group: with two tags
            // present it is "Tag2".
            QCOMPARE(Child<QLineEdit>(page, "name")->text(), QString("Tag%1").arg(before));
            QVERIFY(Child<QComboBox>(page, "simulation")->isEnabled());
            auto* reg = Child<QComboBox>(page, "register");
            QVERIFY(reg->count() > 0);
            QCOMPARE(reg->currentIndex(), 0);
            Child<QLineEdit>(page, "name")->setText("Fan");
            Child<QLineEdit>(page, "description")->setText(Utf8("风机"));
            Screenshot(sheet, "tarvex_tag_sheet_basic.png");
            auto* tabs = sheet->findChild<QTabWidget*>();
            tabs->setCurrentIndex(1);
            Child<QAbstractButton>(sheet->ScalingPage(), "mode1")->click();
            Child<QLineEdit>(sheet->ScalingPage(), "maxRaw")->setText("1000");
            Child<QLineEdit>(sheet->ScalingPage(), "maxEng")->setText("100");
            Child<QLineEdit>(sheet->ScalingPage(), "unit")->setText("%");
            Screenshot(sheet, "tarvex_tag_sheet_scaling.png");
            ClickButton(sheet, IDS_BUTTON_OK);
        });
        Frame().OnCommand(ID_ADD_TAG);
        OTag* fan = TagOf(outputs, "Fan");
        QVERIFY(fan);
        QCOMPARE(outputs->Tags().size(), before + 1);
        QVERIFY(fan->TagHandle != 0);
        QCOMPARE(fan->Unit, std::string("%"));
        QVERIFY(Doc().IsModified());
    }

    // The first Apply inserts the tag, and OK afterwards must edit that same tag instead of
    // inserting another. With two tags at the start there are three after Apply and still three
    // after OK. Apply goes grey once everything is applied and comes back with the next edit.
    void applyAddsTheNewTagOnceAndTheSheetEditsItFromThenOn() {
        OTagGroup* outputs = Group("Boiler1", "Outputs");
        Select(outputs);
        size_t before = outputs->Tags().size();
        When<CTagPropertySheet>([&](CTagPropertySheet* sheet) {
            QWidget* page = sheet->BasicPage();
            auto* apply = Child<QAbstractButton>(sheet, "apply");
            Child<QLineEdit>(page, "name")->setText("Damper");
            apply->click();
            QVERIFY(!apply->isEnabled());
            QCOMPARE(outputs->Tags().size(), before + 1);
            Child<QLineEdit>(page, "description")->setText("applied twice");
            QVERIFY(apply->isEnabled());
            ClickButton(sheet, IDS_BUTTON_OK);
        });
        Frame().OnCommand(ID_ADD_TAG);
        QCOMPARE(outputs->Tags().size(), before + 1);
        OTag* damper = TagOf(outputs, "Damper");
        QVERIFY(damper);
        QCOMPARE(damper->Description, std::string("applied twice"));
    }

    void propertiesOfADescriptionOnlyEditKeepScaling() {
        OTagGroup* inputs = Group("Pump1", "Inputs");
        Select(inputs);
        SelectRow("Speed");
        OTag* speed = TagOf(inputs, "Speed");
        QVERIFY(speed->EnableProcessing);
        When<CTagPropertySheet>([&](CTagPropertySheet* sheet) {
            QWidget* page = sheet->BasicPage();
            QCOMPARE(Child<QLineEdit>(page, "name")->text(), QString("Speed"));
            QCOMPARE(Child<QComboBox>(page, "register")->currentText(), QString("HoldingBlockA"));
            QCOMPARE(Child<QComboBox>(page, "dataType")->currentText(), QString("VT_I2"));
            QCOMPARE(Child<QLineEdit>(page, "addr")->text(), QString("1"));
            // Pump1 is a real device, so the simulation choice is greyed, unlike on the simulated
            // Boiler1 in the first slot.
            QVERIFY(!Child<QComboBox>(page, "simulation")->isEnabled());
            Child<QLineEdit>(page, "description")->setText("Speed, edited");
            Screenshot(sheet, "tarvex_tag_sheet_edit.png");
            ClickButton(sheet, IDS_BUTTON_OK);
        });
        Frame().OnCommand(ID_PROPERTIES);
        QCOMPARE(speed->Description, std::string("Speed, edited"));
        // The tag is edited in place, so the pointer taken before the sheet opened still shows the
        // result. OK writes back the scaling page too, although it was never visited, and its
        // values must survive.
        QVERIFY(speed->EnableProcessing);
        QCOMPARE(speed->MaxEngRange, 100.0);
    }

    void multiCopyMakesNumberedCopiesAtTheNextAddresses() {
        OTagGroup* outputs = Group("Boiler1", "Outputs");
        Select(outputs);
        SelectRow("Setpoint");
        size_t before = outputs->Tags().size();
        When<CMultiCopyDlg>([&](CMultiCopyDlg* dialog) {
            QCOMPARE(Child<QLineEdit>(dialog, "source")->text(), QString("Setpoint"));
            QCOMPARE(Child<QLineEdit>(dialog, "start")->text(), QString("30"));
            Child<QLineEdit>(dialog, "count")->setText("3");
            Screenshot(dialog, "tarvex_multi_copy.png");
            ClickButton(dialog, IDS_BUTTON_OK);
        });
        Frame().OnCommand(ID_MULTI_COPY);
        QCOMPARE(outputs->Tags().size(), before + 3);
        std::vector<WORD> addresses;
        // Copies are found by the prefix "Setpoint", leaving out the source by its exact name.
        // Sorting makes the check independent of the order of the tags. With the proposed start of
        // 30 left alone and a count of 3, the addresses are 31, 32 and 33.
        for (OTag* tag : outputs->Tags())
            if (tag->Name() != "Setpoint" && tag->Name().rfind("Setpoint", 0) == 0)
                addresses.push_back(tag->Addr);
        std::sort(addresses.begin(), addresses.end());
        QCOMPARE(addresses, (std::vector<WORD>{31, 32, 33}));
    }

    void writeValueReachesTheSlavesRegister() {
        OTagGroup* outputs = Group("Pump1", "Outputs");
        Select(outputs);
        SetMonitoring(true);
        SelectRow("SpeedSet");
        QString emptyBox, wrongBox;
        When<CWriteValueDlg>([&](CWriteValueDlg* dialog) {
            QCOMPARE(dialog->windowTitle(), Utf8("写值到SpeedSet"));
            QCOMPARE(Child<QLabel>(dialog, "prompt")->text(), Utf8("请输入一个整数值"));
            // The answer is armed before the click, because the message box opens during the click
            // and holds it until the box is closed. A refused value leaves the dialog open for the
            // next try.
            AnswerBox(&emptyBox);
            ClickButton(dialog, IDS_WRITE_VALUE_WRITE);
            QVERIFY(dialog->isVisible());
            Child<QLineEdit>(dialog, "value")->setText("abc");
            AnswerBox(&wrongBox);
            ClickButton(dialog, IDS_WRITE_VALUE_WRITE);
            QVERIFY(dialog->isVisible());
            // 25 % on raw 0..1000 is 250 in the register.
            Child<QLineEdit>(dialog, "value")->setText("25");
            Screenshot(dialog, "tarvex_write_value.png");
            ClickButton(dialog, IDS_WRITE_VALUE_WRITE);
        });
        Frame().OnCommand(ID_WRITE_VALUE);
        QCOMPARE(emptyBox, Utf8("值不能为空！"));
        QCOMPARE(wrongBox, Utf8("无法转换成指定的数据类型!"));
        // Function 6 at register 0x0110 (the block's base 0x0100 + address 16) with 250.
        bool written = false;
        // The write goes out some time after the dialog closes, so the log is polled up to 500
        // times at 20 ms, about 10 seconds; qWait keeps the event loop running meanwhile. The
        // prefix reads station 1, function 6, register 0x0110, value 0x00FA = 250. Bytes after it,
        // such as the checksum, are not compared.
        for (int i = 0; i < 500 && !written; ++i) {
            for (const std::string& line : slave_->Requests())
                if (line.rfind("01 06 01 10 00 FA", 0) == 0)
                    written = true;
            if (!written)
                QTest::qWait(20);
        }
        std::string log;
        for (const std::string& line : slave_->Requests())
            log += line + "\n";
        QVERIFY2(written, log.c_str());
        SetMonitoring(false);
    }

    // Two ways to the write dialog are tried on a tag that can't be written: the command is
    // disabled, and a double click brings a message box.
    void readOnlyTagsAndUnsupportedTypesAreNotWritten() {
        OTagGroup* inputs = Group("Boiler1", "Inputs");
        Select(inputs);
        SetMonitoring(true);
        SelectRow("Valve");
        Frame().UpdateCommandStates();
        QVERIFY(!Frame().Action(ID_WRITE_VALUE)->isEnabled());
        QString readOnlyBox;
        AnswerBox(&readOnlyBox);
        // visualItemRect gives viewport coordinates, so the click has to go to the viewport and
        // not to the list itself.
        QRect cell = List().visualItemRect(List().item(List().currentRow(), 0));
        QTest::mouseDClick(List().viewport(), Qt::LeftButton, {}, cell.center());
        QTRY_VERIFY(!readOnlyBox.isEmpty());
        SetMonitoring(false);
        // A VT_UI1 tag takes no typed value.
        QtPrompt prompt;
        // Built directly, since the command is disabled for this tag. The text "1" is a valid
        // number, so the refusal comes from the tag's type and not from the input.
        CWriteValueDlg dialog(*TagOf(inputs, "Valve"), prompt, &Frame());
        QString box;
        When<CWriteValueDlg>([&](CWriteValueDlg* shown) {
            Child<QLineEdit>(shown, "value")->setText("1");
            AnswerBox(&box);
            ClickButton(shown, IDS_WRITE_VALUE_WRITE);
            QVERIFY(shown->isVisible());
            // The refusal leaves the dialog open, so the handler has to close it; otherwise exec()
            // below would not return.
            shown->reject();
        });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        QCOMPARE(box, Utf8("无法转换成指定的数据类型!"));
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TagDialogsTest)
#include "tag_dialogs_test.moc"
