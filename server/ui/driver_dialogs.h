// The driver list, CDriverSettingsDlg, from which drivers are added, changed and deleted, and
// the settings dialogs it opens by the protocol's transport: CSerialSettingsDlg and
// CNetworkSettingsDlg. The flows and texts are DriverList, SerialForm and NetForm
// (server/presenter/driver_settings.h).
#pragma once

#include <QDialog>
#include <vector>

#include "platform/profile/profile.h"
#include "server/presenter/driver_settings.h"

class CDoc;
class ODriver;
class Prompt;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTableWidget;
struct ProtocolDefinition;

class CDriverSettingsDlg : public QDialog {
    Q_OBJECT

public:
    CDriverSettingsDlg(CDoc& doc, Prompt& prompt, const tx::Profile& profile,
                       QWidget* parent = nullptr);

    QComboBox* Protocols() const { return protocols_; }
    QTableWidget* Drivers() const { return drivers_; }
    ODriver* SelectedDriver() const { return list_.Selected(); }

    void OnAdd();
    void OnModify();
    void OnDelete();

public slots:
    // "确定", Esc and the close box: tells when no driver was added, then closes.
    void reject() override;

private:
    ODriver* OpenSettings(const ProtocolDefinition& protocol, ODriver* driver);
    void FillDrivers();
    void SelectSelectedRow();
    void UpdateButtons();

    CDoc& doc_;
    Prompt& prompt_;
    const tx::Profile& profile_;
    DriverList list_;
    std::vector<const ProtocolDefinition*> protocolDefs_;
    QComboBox* protocols_;
    QTableWidget* drivers_;
    QPushButton* modify_;
    QPushButton* delete_;
    bool filling_ = false;
};

class CSerialSettingsDlg : public QDialog {
    Q_OBJECT

public:
    // driver: the driver to change, null for a new one.
    CSerialSettingsDlg(CDoc& doc, const ProtocolDefinition& protocol, ODriver* driver,
                       Prompt& prompt, const tx::Profile& profile, QWidget* parent = nullptr);

    // After OK: the new or changed driver.
    ODriver* Result() const { return result_; }

public slots:
    void accept() override;

private:
    void UpdatePortChoice();

    CDoc& doc_;
    const ProtocolDefinition& protocol_;
    ODriver* driver_;
    Prompt& prompt_;
    const tx::Profile& profile_;
    SerialForm form_;
    ODriver* result_ = nullptr;
    QLineEdit* name_;
    QComboBox* port_;
    QCheckBox* moreThan10_;
    QLineEdit* comNum_;
    QComboBox* lists_[5];  // baud rate, data bits, stop bits, parity, flow control
    QLineEdit* timeOut_;
};

class CNetworkSettingsDlg : public QDialog {
    Q_OBJECT

public:
    CNetworkSettingsDlg(CDoc& doc, const ProtocolDefinition& protocol, ODriver* driver,
                        Prompt& prompt, const tx::Profile& profile, QWidget* parent = nullptr);

    ODriver* Result() const { return result_; }
    // "默认设置".
    void RestoreDefaults();

public slots:
    void accept() override;

private:
    void Show(const NetForm& form);

    CDoc& doc_;
    const ProtocolDefinition& protocol_;
    ODriver* driver_;
    Prompt& prompt_;
    const tx::Profile& profile_;
    ODriver* result_ = nullptr;
    QLineEdit* name_;
    QLineEdit* ip_;
    QLineEdit* port_;
    QLineEdit* timeOut_;
};
