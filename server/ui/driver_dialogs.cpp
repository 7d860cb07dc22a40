/*
 * Manages the document's drivers through a list dialog that opens a serial or a network settings
 * dialog for one driver at a time. The list dialog leaves the operations to its DriverList member,
 * which gets OpenSettings as a callback for the user's input; after a change the table is refilled
 * from the document and the chosen row is set again. Both settings dialogs read their fields on
 * OK, check the numbers, and hand a form to ApplySerial or ApplyNet. A null result keeps them
 * open, and a non-null one becomes the answer OpenSettings returns.
 */
#include "server/ui/driver_dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "server/app/string_ids.h"
#include "server/files/protocol/protocol.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/ui/dialog_text.h"

namespace {

struct Column {
    UINT header;
    int width;
};
// The position in this table is the column number that FillDrivers passes to DriverList::CellText,
// so an entry moved here needs the same move there. The loops that use the table count to 4.
const Column kDriverColumns[] = {{IDS_COLUMN_DRIVER_NAME, 80},
                                 {IDS_COLUMN_PROTOCOL, 110},
                                 {IDS_COLUMN_USE_COUNT, 70},
                                 {IDS_COLUMN_DRIVER_PARAMETER, 180}};

QDialogButtonBox* OkCancel(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(DialogText(IDS_BUTTON_OK), QDialogButtonBox::AcceptRole);
    buttons->addButton(DialogText(IDS_BUTTON_CANCEL), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

// The frame "驱动名称" around the name field.
QGroupBox* NameFrame(QWidget* parent, QLineEdit** name) {
    auto* frame = new QGroupBox(DialogText(IDS_DRIVER_NAME_FRAME), parent);
    auto* layout = new QHBoxLayout(frame);
    *name = new QLineEdit(frame);
    (*name)->setObjectName(QStringLiteral("driverName"));
    (*name)->setMaxLength(kNameMaxChars);
    layout->addWidget(*name);
    return frame;
}

QLineEdit* NumberField(QWidget* parent, const char* name) {
    // No validator is set: any text can be typed, and numbers are checked when OK is pressed.
    auto* field = new QLineEdit(parent);
    field->setObjectName(QString::fromLatin1(name));
    return field;
}

QLabel* Label(UINT id, QWidget* parent) {
    return new QLabel(DialogText(id), parent);
}

void FillChoices(QComboBox* box, const Choices& choices) {
    box->clear();
    for (const std::string& text : choices.Texts)
        box->addItem(FromGbk(text));
    box->setCurrentIndex(choices.Selected);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Driver list

CDriverSettingsDlg::CDriverSettingsDlg(CDoc& doc, Prompt& prompt, const tx::Profile& profile,
                                       QWidget* parent)
    : QDialog(parent),
      doc_(doc),
      prompt_(prompt),
      profile_(profile),
      list_(doc, prompt, profile),
      protocols_(new QComboBox(this)),
      drivers_(new QTableWidget(this)),
      modify_(new QPushButton(DialogText(IDS_DRIVER_DLG_MODIFY), this)),
      delete_(new QPushButton(DialogText(IDS_DRIVER_DLG_DELETE), this)) {
    setObjectName(QStringLiteral("CDriverSettingsDlg"));
    setWindowTitle(DialogText(IDS_DRIVER_DLG_CAPTION));

    auto* protocolFrame = new QGroupBox(DialogText(IDS_DRIVER_DLG_PROTOCOLS), this);
    auto* protocolRow = new QHBoxLayout(protocolFrame);
    protocols_->setObjectName(QStringLiteral("protocols"));
    auto* add = new QPushButton(DialogText(IDS_DRIVER_DLG_ADD), protocolFrame);
    add->setObjectName(QStringLiteral("add"));
    protocolRow->addWidget(protocols_, 1);
    protocolRow->addWidget(add);

    auto* driverFrame = new QGroupBox(DialogText(IDS_DRIVER_DLG_DRIVERS), this);
    auto* driverBox = new QVBoxLayout(driverFrame);
    drivers_->setObjectName(QStringLiteral("drivers"));
    drivers_->setColumnCount(4);
    int width = 0;
    for (int i = 0; i < 4; ++i) {
        drivers_->setHorizontalHeaderItem(
            i, new QTableWidgetItem(DialogText(kDriverColumns[i].header)));
        drivers_->setColumnWidth(i, kDriverColumns[i].width);
        width += kDriverColumns[i].width;
    }
    drivers_->horizontalHeader()->setStretchLastSection(true);
    drivers_->verticalHeader()->hide();
    drivers_->setShowGrid(true);
    drivers_->setSelectionBehavior(QAbstractItemView::SelectRows);
    drivers_->setSelectionMode(QAbstractItemView::SingleSelection);
    drivers_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The minimum is the sum of the column widths, 80 + 110 + 70 + 180 = 440, plus the frame on
    // both sides and 4 more, so the columns fit at their set widths.
    drivers_->setMinimumSize(width + 2 * drivers_->frameWidth() + 4, 180);
    driverBox->addWidget(drivers_);
    auto* driverButtons = new QHBoxLayout;
    modify_->setObjectName(QStringLiteral("modify"));
    delete_->setObjectName(QStringLiteral("delete"));
    driverButtons->addStretch(1);
    driverButtons->addWidget(modify_);
    driverButtons->addWidget(delete_);
    driverBox->addLayout(driverButtons);

    auto* close = new QPushButton(DialogText(IDS_BUTTON_OK), this);
    close->setObjectName(QStringLiteral("close"));
    auto* closeRow = new QHBoxLayout;
    closeRow->addStretch(1);
    closeRow->addWidget(close);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(protocolFrame);
    layout->addWidget(driverFrame, 1);
    layout->addLayout(closeRow);

    // The protocol list, preselecting the protocol of the last Add.
    protocolDefs_ = SortedProtocols();
    for (const ProtocolDefinition* definition : protocolDefs_)
        protocols_->addItem(FromGbk(definition->Name));
    // "Modbus RTU" is the fallback for a profile with no stored protocol. The combo's entries are
    // in the order of protocolDefs_, so the index found there serves both, and OnAdd maps it back
    // the same way.
    std::string remembered = ToGbk(QString::fromStdU16String(
        profile_.GetString(kDriversSection, kDriversProtocolKey, u"Modbus RTU")));
    protocols_->setCurrentIndex(PreselectedProtocol(protocolDefs_, remembered));

    FillDrivers();
    UpdateButtons();

    connect(add, &QPushButton::clicked, this, &CDriverSettingsDlg::OnAdd);
    connect(modify_, &QPushButton::clicked, this, &CDriverSettingsDlg::OnModify);
    connect(delete_, &QPushButton::clicked, this, &CDriverSettingsDlg::OnDelete);
    // The button is captioned OK but leads to reject(), the way out that also runs list_.Close().
    // Esc and the window's close button arrive there too, through QDialog.
    connect(close, &QPushButton::clicked, this, &CDriverSettingsDlg::reject);
    connect(drivers_, &QTableWidget::cellDoubleClicked, this, [this] { OnModify(); });
    // The selected driver is the one of the row whose state changed last.
    connect(drivers_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected, const QItemSelection& deselected) {
                // Selections made by the dialog itself are skipped: they follow list_ and must not
                // change it.
                if (filling_)
                    return;
                // Clicking another row reports it in selected. When a row is only deselected,
                // selected is empty and the row is taken from deselected, so its driver stays the
                // chosen one in list_ though no row is highlighted.
                const QItemSelection& changed = selected.isEmpty() ? deselected : selected;
                if (changed.isEmpty())
                    return;
                int row = changed.indexes().first().row();
                const auto& drivers = doc_.Drivers();
                if (row >= 0 && row < static_cast<int>(drivers.size()))
                    list_.Select(drivers[static_cast<size_t>(row)].get());
            });
}

// Rebuilds the table with one row per driver in document order. filling_ is set because clearing
// the selection would otherwise reach the selection handler and change the driver chosen in list_.
// The rows come back unselected, so callers that need a selection follow up with
// SelectSelectedRow.
void CDriverSettingsDlg::FillDrivers() {
    filling_ = true;
    drivers_->setUpdatesEnabled(false);
    drivers_->clearSelection();
    const auto& drivers = doc_.Drivers();
    drivers_->setRowCount(static_cast<int>(drivers.size()));
    for (size_t row = 0; row < drivers.size(); ++row) {
        for (int column = 0; column < 4; ++column) {
            auto* item = new QTableWidgetItem(FromGbk(DriverList::CellText(*drivers[row], column)));
            drivers_->setItem(static_cast<int>(row), column, item);
        }
    }
    drivers_->setUpdatesEnabled(true);
    filling_ = false;
}

// Carries the choice of list_ over to the table, the opposite way to the selection handler. The
// rows must already match the document, so after a change it follows FillDrivers. With a negative
// row nothing is selected and the focus stays where it is.
void CDriverSettingsDlg::SelectSelectedRow() {
    int row = list_.SelectedRow();
    if (row < 0)
        return;
    filling_ = true;
    drivers_->selectRow(row);
    drivers_->setCurrentCell(row, 0);
    drivers_->scrollToItem(drivers_->item(row, 0));
    filling_ = false;
    drivers_->setFocus(Qt::OtherFocusReason);
}

// Modify and Delete share one condition, and list_ decides it; call this after an operation that
// adds or removes a driver.
void CDriverSettingsDlg::UpdateButtons() {
    modify_->setEnabled(list_.CanModify());
    delete_->setEnabled(list_.CanModify());
}

// Runs the settings dialog that suits the protocol and returns the driver it made or changed, or
// null when cancelled. Any type other than DRIVER_SERIAL gets the network dialog. The dialog is a
// local object and exec() blocks, so the references handed to it stay valid for its whole life.
ODriver* CDriverSettingsDlg::OpenSettings(const ProtocolDefinition& protocol, ODriver* driver) {
    if (protocol.DriverType == DRIVER_SERIAL) {
        CSerialSettingsDlg dialog(doc_, protocol, driver, prompt_, profile_, this);
        return dialog.exec() == QDialog::Accepted ? dialog.Result() : nullptr;
    }
    CNetworkSettingsDlg dialog(doc_, protocol, driver, prompt_, profile_, this);
    return dialog.exec() == QDialog::Accepted ? dialog.Result() : nullptr;
}

void CDriverSettingsDlg::OnAdd() {
    int index = protocols_->currentIndex();
    // An empty protocol list gives index -1 and so a null protocol, which is left to list_.Add to
    // handle.
    const ProtocolDefinition* protocol =
        index >= 0 && index < static_cast<int>(protocolDefs_.size())
            ? protocolDefs_[static_cast<size_t>(index)]
            : nullptr;
    auto open = [this](const ProtocolDefinition& p, ODriver* d) { return OpenSettings(p, d); };
    if (list_.Add(protocol, open)) {
        UpdateButtons();
        FillDrivers();
    }
    SelectSelectedRow();
    drivers_->viewport()->update();
}

void CDriverSettingsDlg::OnModify() {
    auto open = [this](const ProtocolDefinition& p, ODriver* d) { return OpenSettings(p, d); };
    if (list_.Modify(open)) {
        // The cells are refilled because the changed driver may show other texts. The refill drops
        // the selection, so it is set again right after.
        FillDrivers();
        SelectSelectedRow();
    }
}

void CDriverSettingsDlg::OnDelete() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    bool deleted = list_.Delete();
    // Override cursors form a stack, so the restore stands before the early return and runs for
    // both results.
    QApplication::restoreOverrideCursor();
    if (!deleted)
        return;
    FillDrivers();
    SelectSelectedRow();
    UpdateButtons();
}

void CDriverSettingsDlg::reject() {
    list_.Close();
    QDialog::reject();
}

// ---------------------------------------------------------------------------------------------
// Serial settings

CSerialSettingsDlg::CSerialSettingsDlg(CDoc& doc, const ProtocolDefinition& protocol,
                                       ODriver* driver, Prompt& prompt, const tx::Profile& profile,
                                       QWidget* parent)
    : QDialog(parent),
      doc_(doc),
      protocol_(protocol),
      driver_(driver),
      prompt_(prompt),
      profile_(profile),
      form_(driver ? SerialForm::ForDriver(protocol, *driver)
                   : SerialForm::ForNew(protocol, doc, profile)) {
    setObjectName(QStringLiteral("CSerialSettingsDlg"));
    setWindowTitle(FromGbk(protocol.Name) + DialogText(IDS_SERIAL_DLG_CAPTION));

    QGroupBox* nameFrame = NameFrame(this, &name_);
    name_->setText(FromGbk(form_.Name));

    auto* settings = new QGroupBox(DialogText(IDS_SERIAL_DLG_SETTINGS), this);
    auto* grid = new QGridLayout(settings);
    port_ = new QComboBox(settings);
    port_->setObjectName(QStringLiteral("port"));
    // PortIndex counts from 0 while the names count from 1: index 2 is COM3. With the check box
    // set, the port is typed into comNum instead.
    for (int i = 1; i <= kSerialPortChoices; ++i)
        port_->addItem(QStringLiteral("COM%1").arg(i));
    port_->setCurrentIndex(static_cast<int>(form_.PortIndex));
    moreThan10_ = new QCheckBox(DialogText(IDS_SERIAL_DLG_PORT_ABOVE_9), settings);
    moreThan10_->setObjectName(QStringLiteral("moreThan10"));
    moreThan10_->setChecked(form_.MoreThan10);
    comNum_ = NumberField(settings, "comNum");
    comNum_->setText(QString::number(form_.ComNum));
    timeOut_ = NumberField(settings, "timeOut");
    timeOut_->setText(QString::number(form_.TimeOut));

    // labels, names, choices and lists_ are matched by index, and accept() repeats the same order
    // when it reads the selections back. A new setting has to take the same place in every one of
    // them.
    const UINT labels[5] = {IDS_SERIAL_DLG_BAUD_RATE, IDS_SERIAL_DLG_DATA_BITS,
                            IDS_SERIAL_DLG_STOP_BITS, IDS_SERIAL_DLG_PARITY,
                            IDS_SERIAL_DLG_FLOW_CONTROL};
    const char* names[5] = {"baudRate", "dataBits", "stopBits", "parity", "flowControl"};
    const Choices* choices[5] = {&form_.BaudRates, &form_.DataBits, &form_.StopBits, &form_.Paritys,
                                 &form_.FlowCtrls};
    grid->addWidget(Label(IDS_SERIAL_DLG_PORT, settings), 0, 0);
    grid->addWidget(port_, 0, 1, 1, 2);
    grid->addWidget(moreThan10_, 1, 0, 1, 2);
    grid->addWidget(comNum_, 1, 2);
    for (int i = 0; i < 5; ++i) {
        lists_[i] = new QComboBox(settings);
        lists_[i]->setObjectName(QString::fromLatin1(names[i]));
        FillChoices(lists_[i], *choices[i]);
        grid->addWidget(Label(labels[i], settings), i + 2, 0);
        grid->addWidget(lists_[i], i + 2, 1, 1, 2);
    }
    grid->addWidget(Label(IDS_SERIAL_DLG_TIMEOUT, settings), 7, 0);
    grid->addWidget(timeOut_, 7, 1);
    grid->addWidget(Label(IDS_UNIT_MILLISECONDS, settings), 7, 2);
    grid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(nameFrame);
    layout->addWidget(settings);
    layout->addWidget(OkCancel(this));

    // toggled is sent only on a change, and the box got its state before the connection was made,
    // so the first state has to be applied by hand.
    UpdatePortChoice();
    connect(moreThan10_, &QCheckBox::toggled, this, [this] { UpdatePortChoice(); });
}

void CSerialSettingsDlg::UpdatePortChoice() {
    bool above9 = moreThan10_->isChecked();
    comNum_->setEnabled(above9);
    port_->setEnabled(!above9);
}

void CSerialSettingsDlg::accept() {
    // The port number above 9 is checked only while it is in use: a disabled field could not
    // be corrected.
    long long comNum = form_.ComNum, timeOut = 0;
    // Evaluation stops at the first bad field, so the user gets one prompt at a time and the focus
    // stays on that field. While the box is unchecked comNum keeps the number from form_, so odd
    // text in the disabled field is ignored.
    if ((moreThan10_->isChecked() &&
         !ReadWholeNumber(*comNum_, kComNumMin, kComNumMax, prompt_, &comNum)) ||
        !ReadWholeNumber(*timeOut_, kSerialTimeOutMin, kSerialTimeOutMax, prompt_, &timeOut))
        return;
    // The copy keeps the texts of the choice lists and leaves form_ as it was opened, in case the
    // result is refused and OK is pressed again.
    SerialForm form = form_;
    form.Name = ToGbk(name_->text());
    // Without a selection currentIndex() is -1, which would turn into 4294967295 as a DWORD; max
    // makes it 0, the first port.
    form.PortIndex = static_cast<DWORD>(std::max(port_->currentIndex(), 0));
    form.MoreThan10 = moreThan10_->isChecked();
    form.ComNum = static_cast<DWORD>(comNum);
    form.TimeOut = static_cast<DWORD>(timeOut);
    Choices* choices[5] = {&form.BaudRates, &form.DataBits, &form.StopBits, &form.Paritys,
                           &form.FlowCtrls};
    for (int i = 0; i < 5; ++i)
        choices[i]->Selected = lists_[i]->currentIndex();
    // A duplicate name is told by the document; the dialog stays open.
    result_ = ApplySerial(doc_, protocol_, driver_, form, profile_);
    if (result_)
        QDialog::accept();
}

// ---------------------------------------------------------------------------------------------
// Network settings

CNetworkSettingsDlg::CNetworkSettingsDlg(CDoc& doc, const ProtocolDefinition& protocol,
                                         ODriver* driver, Prompt& prompt,
                                         const tx::Profile& profile, QWidget* parent)
    : QDialog(parent),
      doc_(doc),
      protocol_(protocol),
      driver_(driver),
      prompt_(prompt),
      profile_(profile) {
    setObjectName(QStringLiteral("CNetworkSettingsDlg"));
    setWindowTitle(FromGbk(protocol.Name) + DialogText(IDS_NETWORK_DLG_CAPTION));
    setMinimumWidth(340);

    QGroupBox* nameFrame = NameFrame(this, &name_);
    auto* settings = new QGroupBox(DialogText(IDS_NETWORK_DLG_SETTINGS), this);
    auto* grid = new QGridLayout(settings);
    ip_ = NumberField(settings, "ip");
    ip_->setMaxLength(kIPMaxChars);
    port_ = NumberField(settings, "port");
    timeOut_ = NumberField(settings, "timeOut");
    grid->addWidget(Label(IDS_NETWORK_DLG_IP_ADDRESS, settings), 0, 0);
    grid->addWidget(ip_, 0, 1);
    grid->addWidget(Label(IDS_NETWORK_DLG_PORT, settings), 1, 0);
    grid->addWidget(port_, 1, 1);
    grid->addWidget(Label(IDS_NETWORK_DLG_TIMEOUT, settings), 2, 0);
    grid->addWidget(timeOut_, 2, 1);
    grid->addWidget(Label(IDS_UNIT_MILLISECONDS, settings), 2, 2);
    grid->setColumnStretch(1, 1);

    auto* defaults = new QPushButton(DialogText(IDS_NETWORK_DLG_DEFAULTS), this);
    defaults->setObjectName(QStringLiteral("defaults"));
    // Push buttons in a dialog are auto-default in Qt, so Enter could press this one; turning that
    // off keeps Enter from resetting the fields. ResetRole does not close the dialog, so the
    // button needs its own connection.
    defaults->setAutoDefault(false);
    QDialogButtonBox* buttons = OkCancel(this);
    buttons->addButton(defaults, QDialogButtonBox::ResetRole);
    connect(defaults, &QPushButton::clicked, this, &CNetworkSettingsDlg::RestoreDefaults);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(nameFrame);
    layout->addWidget(settings);
    layout->addWidget(buttons);

    Show(driver ? NetForm::ForDriver(*driver) : NetForm::ForNew(protocol, doc, profile));
}

void CNetworkSettingsDlg::Show(const NetForm& form) {
    name_->setText(FromGbk(form.Name));
    ip_->setText(FromGbk(form.IP));
    port_->setText(QString::number(form.Port));
    timeOut_->setText(QString::number(form.TimeOut));
}

void CNetworkSettingsDlg::RestoreDefaults() {
    // The typed name is put into the form first, since Show writes the name back as well and would
    // otherwise overwrite it. The defaults go only into the fields; the driver is untouched until
    // OK.
    NetForm form;
    form.Name = ToGbk(name_->text());
    form.RestoreDefaults(protocol_);
    Show(form);
}

void CNetworkSettingsDlg::accept() {
    long long port = 0, timeOut = 0;
    if (!ReadWholeNumber(*port_, 0, kNetPortMax, prompt_, &port) ||
        !ReadWholeNumber(*timeOut_, kNetTimeOutMin, kNetTimeOutMax, prompt_, &timeOut))
        return;
    NetForm form;
    form.Name = ToGbk(name_->text());
    // Blanks around the address, easily pasted in with it, are dropped; the name is taken as
    // typed.
    form.IP = ToGbk(ip_->text().trimmed());
    form.Port = static_cast<DWORD>(port);
    form.TimeOut = static_cast<DWORD>(timeOut);
    result_ = ApplyNet(doc_, protocol_, driver_, form, profile_);
    // A null result leaves the dialog open with the entries as typed, so OpenSettings gets a
    // driver only after success.
    if (result_)
        QDialog::accept();
}
