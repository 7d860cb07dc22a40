// The device dialog, CDevicePropertyDlg, for a new device and for an existing one's
// properties, and the group dialog, CGroupDlg, for a new group's name and for a rename. The
// device rules are DeviceForm and ApplyDevice (server/presenter/device_settings.h).
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "platform/profile/profile.h"
#include "server/presenter/device_settings.h"

class CDoc;
class CNumEditCtrl;
class CNumSpinCtrl;
class ODevice;
class ODriver;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

class CDevicePropertyDlg : public QDialog {
    Q_OBJECT

public:
    // device: the device to change, null for a new one.
    CDevicePropertyDlg(CDoc& doc, ODevice* device, const tx::Profile& profile,
                       QWidget* parent = nullptr);

    // After OK: the new or changed device.
    ODevice* Result() const { return result_; }

public slots:
    void accept() override;

private:
    CDoc& doc_;
    ODevice* device_;
    DeviceForm form_;
    std::vector<ODriver*> drivers_;
    ODevice* result_ = nullptr;
    QLineEdit* name_;
    QComboBox* driverList_;
    QLabel* stationLabel_;
    CNumEditCtrl* station_;
    CNumSpinCtrl* stationSpin_;
    CNumEditCtrl* scanTime_;
    CNumSpinCtrl* scanSpin_;
    QCheckBox* wordSwap_;
    QCheckBox* packet_;
    QCheckBox* simulate_;
};

class CGroupDlg : public QDialog {
    Q_OBJECT

public:
    // Shows `name` (GBK); the field is disabled while the group's tags are in use. check: the
    // operation OK runs on the entered name; false keeps the dialog open (it told why).
    CGroupDlg(const std::string& name, bool enabled, std::function<bool(const std::string&)> check,
              QWidget* parent = nullptr);

    std::string Name() const;

public slots:
    void accept() override;

private:
    std::function<bool(const std::string&)> check_;
    QLineEdit* name_;
};
