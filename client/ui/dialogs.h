// The main window's dialogs: the general pages of the server and group properties, a single new
// item, the values of a write, the item list's update interval and the about box.
#pragma once

#include <QDialog>
#include <vector>

#include "client/engine/engine.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QSpinBox;
class QTableWidget;
class QTreeWidget;

namespace vistel {

// Server: the registered servers of this machine (or of the remote machine named), the ProgID
// and the remote machine.
class CVServerDialog : public QDialog {
    Q_OBJECT
public:
    CVServerDialog(const CVServer& server, QWidget* parent = nullptr);
    void ApplyTo(CVServer* server) const;
    QLineEdit* progIdEdit() const { return progId_; }
    QLineEdit* remoteMachineEdit() const { return remote_; }
    QTreeWidget* serverTree() const { return tree_; }
    // Lists the servers of the machine in the remote machine field.
    void ListServers();

private:
    QTreeWidget* tree_;
    QLineEdit* progId_;
    QLineEdit* remote_;
};

// Group: name, update rate, time bias, deadband, language, active state, update notification.
class CVGroupDialog : public QDialog {
    Q_OBJECT
public:
    CVGroupDialog(const CVGroup& group, QWidget* parent = nullptr);
    void ApplyTo(CVGroup* group) const;
    QLineEdit* nameEdit() const { return name_; }
    QSpinBox* rateEdit() const { return rate_; }
    QComboBox* notificationBox() const { return notification_; }

private:
    QLineEdit* name_;
    QSpinBox* rate_;
    QSpinBox* bias_;
    QDoubleSpinBox* deadband_;
    QSpinBox* lcid_;
    QCheckBox* active_;
    QComboBox* notification_;
};

// One new item: access path, item ID, requested data type, active.
class CVNewItemDialog : public QDialog {
    Q_OBJECT
public:
    explicit CVNewItemDialog(QWidget* parent = nullptr);
    std::unique_ptr<CVItem> TakeItem() const;
    QLineEdit* itemIdEdit() const { return itemId_; }

private:
    QLineEdit* accessPath_;
    QLineEdit* itemId_;
    QComboBox* type_;
    QCheckBox* active_;
};

// The values to write, one row per selected item with its current value.
class CVWriteDialog : public QDialog {
    Q_OBJECT
public:
    CVWriteDialog(UINT captionId, const std::vector<CVItem*>& items, QWidget* parent = nullptr);
    std::vector<std::u16string> Texts() const;
    QTableWidget* table() const { return table_; }

private:
    QTableWidget* table_;
};

class CVUpdateIntervalDialog : public QDialog {
    Q_OBJECT
public:
    CVUpdateIntervalDialog(int interval, QWidget* parent = nullptr);
    int interval() const;
    QSpinBox* intervalEdit() const { return interval_; }

private:
    QSpinBox* interval_;
};

// "V%d.%d%d.%d - U" from the file version.
QString VersionText();
void ShowAboutBox(QWidget* parent);

}  // namespace vistel
