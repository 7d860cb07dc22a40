/*
 * Lets the user edit a device's settings or a group's name and keeps the dialog open until the
 * entry is accepted. The device dialog copies a DeviceForm into its widgets when it is
 * constructed, and on OK gathers them into a new form that ApplyDevice turns into a device. The
 * group dialog holds just a name and hands it to the caller's check. In both, the base class's
 * accept runs only after success, so an Accepted result means the change was taken.
 */
#include "server/ui/device_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "server/app/string_ids.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/presenter/driver_settings.h"
#include "server/presenter/num_field.h"
#include "server/ui/dialog_text.h"
#include "server/ui/num_edit.h"

namespace {

// The buttons are tied to QDialog's virtual slots, so OK runs the accept() override of the dialog
// passed in, with its checks, and not the plain closing of the base class. The dialog owns the
// button box.
QDialogButtonBox* OkCancel(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(DialogText(IDS_BUTTON_OK), QDialogButtonBox::AcceptRole);
    buttons->addButton(DialogText(IDS_BUTTON_CANCEL), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

// A numeric field with its spin button beside it.
QWidget* WithSpin(CNumEditCtrl* edit, CNumSpinCtrl* spin, QWidget* parent) {
    // Adding the two controls to the row's layout makes box their parent, so they are shown, moved
    // and destroyed with it although the dialog was their first parent.
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(1);
    row->addWidget(edit, 1);
    row->addWidget(spin);
    return box;
}

}  // namespace

CDevicePropertyDlg::CDevicePropertyDlg(CDoc& doc, ODevice* device, const tx::Profile& profile,
                                       QWidget* parent)
    : QDialog(parent),
      doc_(doc),
      device_(device),
      form_(device ? DeviceForm::ForDevice(*device) : DeviceForm::ForNew(doc, profile)),
      drivers_(SortedDrivers(doc)) {
    setObjectName(QStringLiteral("CDevicePropertyDlg"));
    setWindowTitle(DialogText(IDS_DEVICE_DLG_CAPTION));

    name_ = new QLineEdit(FromGbk(form_.Name), this);
    name_->setObjectName(QStringLiteral("name"));
    name_->setMaxLength(kNameMaxChars);
    name_->setEnabled(form_.NameEnabled);

    driverList_ = new QComboBox(this);
    driverList_->setObjectName(QStringLiteral("driver"));
    // Combo entries follow the order of drivers_, which accept() relies on to turn the chosen
    // index back into a driver. If no entry equals form_.Driver, the combo stays on the first one,
    // as Qt selects it when an empty list gets its first entry.
    for (size_t i = 0; i < drivers_.size(); ++i) {
        driverList_->addItem(FromGbk(drivers_[i]->DriverName));
        if (drivers_[i] == form_.Driver)
            driverList_->setCurrentIndex(static_cast<int>(i));
    }

    stationLabel_ = new QLabel(DialogText(IDS_DEVICE_DLG_STATION), this);
    station_ = new CNumEditCtrl(this);
    station_->setObjectName(QStringLiteral("station"));
    stationSpin_ = new CNumSpinCtrl(station_, this);
    // The station's range and state come from the driver the dialog opened with.
    if (form_.StationEnabled) {
        // A form without a station number starts at the lowest allowed one.
        ConfigureNumField(*stationSpin_, *station_, form_.StationMin, form_.StationMax, 1,
                          form_.Station.value_or(form_.StationMin), NumDecimal);
    } else {
        station_->clear();
        station_->setEnabled(false);
        stationSpin_->setEnabled(false);
        stationLabel_->setEnabled(false);
    }

    scanTime_ = new CNumEditCtrl(this);
    scanTime_->setObjectName(QStringLiteral("scanTime"));
    scanSpin_ = new CNumSpinCtrl(scanTime_, this);
    ConfigureNumField(*scanSpin_, *scanTime_, kScanTimeMin, kScanTimeMax, 1, form_.ScanTime,
                      NumDecimal);

    wordSwap_ = new QCheckBox(DialogText(IDS_DEVICE_DLG_WORD_SWAP), this);
    wordSwap_->setObjectName(QStringLiteral("wordSwap"));
    wordSwap_->setChecked(form_.WordSwap);
    packet_ = new QCheckBox(DialogText(IDS_DEVICE_DLG_PACKET), this);
    packet_->setObjectName(QStringLiteral("packet"));
    packet_->setChecked(form_.IsPacket);
    simulate_ = new QCheckBox(DialogText(IDS_DEVICE_DLG_SIMULATE), this);
    simulate_->setObjectName(QStringLiteral("simulate"));
    simulate_->setChecked(form_.IsSimulate);

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(DialogText(IDS_DEVICE_DLG_NAME), this), 0, 0);
    grid->addWidget(name_, 0, 1, 1, 2);
    grid->addWidget(new QLabel(DialogText(IDS_DEVICE_DLG_DRIVER), this), 1, 0);
    grid->addWidget(driverList_, 1, 1, 1, 2);
    grid->addWidget(stationLabel_, 2, 0);
    grid->addWidget(WithSpin(station_, stationSpin_, this), 2, 1);
    grid->addWidget(new QLabel(DialogText(IDS_DEVICE_DLG_SCAN_TIME), this), 3, 0);
    grid->addWidget(WithSpin(scanTime_, scanSpin_, this), 3, 1);
    grid->addWidget(new QLabel(DialogText(IDS_UNIT_MILLISECONDS), this), 3, 2);
    grid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(wordSwap_);
    layout->addWidget(packet_);
    layout->addWidget(simulate_);
    layout->addWidget(OkCancel(this));
}

void CDevicePropertyDlg::accept() {
    // Work on a copy, so a refused OK leaves form_ as it was when the dialog opened and the next
    // attempt starts from the same base. Values with no widget here, such as StationEnabled, carry
    // over from it.
    DeviceForm form = form_;
    form.Name = ToGbk(name_->text());
    int chosen = driverList_->currentIndex();
    // An empty combo gives index -1, which becomes a null driver instead of an index outside
    // drivers_.
    form.Driver = chosen >= 0 ? drivers_[static_cast<size_t>(chosen)] : nullptr;
    // OK takes the values as losing the focus would leave them.
    if (form.StationEnabled && !station_->text().isEmpty())
        form.Station = static_cast<DWORD>(station_->ClampedValue());
    else
        form.Station.reset();
    form.ScanTime = static_cast<DWORD>(scanTime_->ClampedValue());
    form.WordSwap = wordSwap_->isChecked();
    form.IsPacket = packet_->isChecked();
    form.IsSimulate = simulate_->isChecked();
    // Empty and duplicate names are told by the document; the dialog stays open.
    result_ = ApplyDevice(doc_, device_, form);
    if (result_)
        QDialog::accept();
}

CGroupDlg::CGroupDlg(const std::string& name, bool enabled,
                     std::function<bool(const std::string&)> check, QWidget* parent)
    : QDialog(parent), check_(std::move(check)) {
    setObjectName(QStringLiteral("CGroupDlg"));
    setWindowTitle(DialogText(IDS_GROUP_DLG_CAPTION));
    name_ = new QLineEdit(FromGbk(name), this);
    name_->setObjectName(QStringLiteral("name"));
    name_->setEnabled(enabled);
    name_->setMinimumWidth(220);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(DialogText(IDS_GROUP_DLG_NAME), this));
    row->addWidget(name_, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(OkCancel(this));
}

std::string CGroupDlg::Name() const {
    return ToGbk(name_->text());
}

void CGroupDlg::accept() {
    // An empty check_ accepts any name. Otherwise it runs on every press of OK, so a refused name
    // can be corrected and tried again in the same dialog.
    if (check_ && !check_(Name()))
        return;
    // The call names QDialog because an unqualified accept() would enter this override again.
    QDialog::accept();
}
