// The server tool dialogs on the selected connected server: the text of an error code, the
// enumeration of the server's groups and the look-up of a group by its name. Nothing they show
// is kept.
#pragma once

#include <QDialog>
#include <functional>

#include "client/engine/server_data.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace vistel {

// Shows a message box with this text.
using MessageFn = std::function<void(const QString& text)>;

// "Error Code:" (decimal, or hexadecimal with an "x"), its description and "Apply".
class CVErrorStringDialog : public QDialog {
    Q_OBJECT
public:
    CVErrorStringDialog(CVServer* server, MessageFn message, QWidget* parent = nullptr);
    QLineEdit* codeEdit() const { return code_; }
    QPlainTextEdit* descriptionEdit() const { return text_; }
    QPushButton* applyButton() const { return apply_; }
    void Apply();

private:
    CVServer* server_;
    MessageFn message_;
    QLineEdit* code_;
    QPlainTextEdit* text_;
    QPushButton* apply_;
};

// The read-only state of one group: name, update rate, time bias, deadband, language, active.
class CVGroupStateFields : public QWidget {
    Q_OBJECT
public:
    explicit CVGroupStateFields(QWidget* parent = nullptr);
    void Show(const GroupState& state);
    void Clear();
    QLineEdit* nameEdit() const { return name_; }
    QLineEdit* rateEdit() const { return rate_; }

private:
    QLineEdit* name_;
    QLineEdit* rate_;
    QLineEdit* bias_;
    QLineEdit* deadband_;
    QLineEdit* lcid_;
    QCheckBox* active_;
};

// The server's groups of a scope, by name or by object; the state of the selected one.
class CVEnumGroupsDialog : public QDialog {
    Q_OBJECT
public:
    explicit CVEnumGroupsDialog(CVServer* server, QWidget* parent = nullptr);
    QComboBox* scopeBox() const { return scope_; }
    QComboBox* byBox() const { return by_; }
    QListWidget* list() const { return list_; }
    CVGroupStateFields* fields() const { return fields_; }
    QPushButton* applyButton() const { return apply_; }
    void Apply();

private:
    void ShowSelected();
    CVServer* server_;
    QComboBox* scope_;
    QComboBox* by_;
    QListWidget* list_;
    CVGroupStateFields* fields_;
    QPushButton* apply_;
};

// The state of the server's group of the name typed.
class CVGroupByNameDialog : public QDialog {
    Q_OBJECT
public:
    explicit CVGroupByNameDialog(CVServer* server, QWidget* parent = nullptr);
    QLineEdit* nameEdit() const { return name_; }
    CVGroupStateFields* fields() const { return fields_; }
    QPushButton* applyButton() const { return apply_; }
    void Apply();

private:
    CVServer* server_;
    QLineEdit* name_;
    CVGroupStateFields* fields_;
    QPushButton* apply_;
};

}  // namespace vistel
