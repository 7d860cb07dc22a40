// The tag property sheet, CTagPropertySheet, with its basic page, CTagPropertyPage, and its
// scaling page, CTagScalingPage; the multi-copy dialog, CMultiCopyDlg; the write-value dialog,
// CWriteValueDlg, and CTagWriter, which runs a write on a thread of its own. The rules are
// TagForm, MultiCopyForm and the write conversions (server/presenter/tag_sheet.h).
#pragma once

#include <QDialog>
#include <QObject>
#include <QWidget>
#include <atomic>
#include <thread>

#include "platform/profile/profile.h"
#include "platform/types/variant.h"
#include "server/presenter/tag_sheet.h"

class CDoc;
class CNumEditCtrl;
class CNumSpinCtrl;
class ODevice;
class OTag;
class OTagGroup;
class Prompt;
class QComboBox;
class QDialogButtonBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

class CTagPropertyPage : public QWidget {
    Q_OBJECT
public:
    CTagPropertyPage(TagForm& form, QWidget* parent = nullptr);
    // Shows the form's values (after opening and after each register or data-type change).
    void Show();
    // The fields into the form.
    void Read();
signals:
    void modified();

private:
    void ShowAddresses();
    TagForm& form_;
    QFormLayout* rows_;
    QLineEdit* name_;
    QLineEdit* description_;
    QComboBox* register_;
    QComboBox* access_;
    QComboBox* dataType_;
    QLabel* byteCountLabel_;
    CNumEditCtrl* byteCount_;
    CNumSpinCtrl* byteCountSpin_;
    CNumEditCtrl* addr_;
    CNumSpinCtrl* addrSpin_;
    QLabel* subLabel_;
    CNumEditCtrl* sub_;
    CNumSpinCtrl* subSpin_;
    QLabel* shiftLabel_;
    CNumEditCtrl* shift_;
    CNumSpinCtrl* shiftSpin_;
    QLabel* simLabel_;
    QComboBox* sim_;
};

class CTagScalingPage : public QWidget {
    Q_OBJECT
public:
    CTagScalingPage(TagForm& form, QWidget* parent = nullptr);
    void Read();
signals:
    void modified();

private:
    TagForm& form_;
    QRadioButton* modes_[3];
    QLineEdit* minRaw_;
    QLineEdit* maxRaw_;
    QLineEdit* minEng_;
    QLineEdit* maxEng_;
    QLineEdit* unit_;
};

class CTagPropertySheet : public QDialog {
    Q_OBJECT
public:
    // tag: the tag to edit, null for a new tag in `group`.
    CTagPropertySheet(CDoc& doc, OTag* tag, OTagGroup& group, const tx::Profile& profile,
                      QWidget* parent = nullptr);
    // The new or edited tag after a successful Apply or OK; null otherwise.
    OTag* Result() const { return result_; }
    CTagPropertyPage* BasicPage() const { return basic_; }
    CTagScalingPage* ScalingPage() const { return scaling_; }

public slots:
    void accept() override;

private:
    bool Apply(bool ok);
    CDoc& doc_;
    OTag* tag_;
    OTagGroup& group_;
    TagForm form_;
    OTag* result_ = nullptr;
    CTagPropertyPage* basic_;
    CTagScalingPage* scaling_;
    QPushButton* apply_;
};

class CMultiCopyDlg : public QDialog {
    Q_OBJECT
public:
    CMultiCopyDlg(const MultiCopyForm& form, Prompt& prompt, QWidget* parent = nullptr);
    // After OK: the form with the entered name, start offset and count.
    const MultiCopyForm& Form() const { return form_; }

public slots:
    void accept() override;

private:
    MultiCopyForm form_;
    Prompt& prompt_;
    QLineEdit* source_;
    QLineEdit* start_;
    CNumEditCtrl* count_;
    CNumSpinCtrl* countSpin_;
};

class CWriteValueDlg : public QDialog {
    Q_OBJECT
public:
    CWriteValueDlg(const OTag& tag, Prompt& prompt, QWidget* parent = nullptr);
    ~CWriteValueDlg() override;
    // After "写入": the converted value (owned by the dialog until taken).
    VARIANT TakeValue();

public slots:
    void accept() override;

private:
    VARTYPE type_;
    Prompt& prompt_;
    QLineEdit* value_;
    VARIANT converted_;
};

// One write at a time to a device: a new write waits for the previous one, dispatching the
// window's events meanwhile. The result comes back on the user-interface thread.
class CTagWriter : public QObject {
    Q_OBJECT
public:
    explicit CTagWriter(QObject* parent = nullptr) : QObject(parent) {}
    ~CTagWriter() override;
    // Takes `value` (converted to the tag's TypeID) and writes it on the write thread.
    void Start(ODevice& device, OTag& tag, VARIANT value);
    // Waits for a running write, dispatching events.
    void Wait();
    // Waits for a running write without dispatching events: for a document that is being torn
    // down, whose tags the write still uses (the write thread never needs this thread).
    void Join();
    bool Running() const { return running_; }
signals:
    void finished(HRESULT result);

private:
    std::thread thread_;
    std::atomic<bool> running_{false};
};
