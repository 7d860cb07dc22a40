// The server tool dialogs.
#include "client/ui/tool_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "client/engine/strings.h"
#include "client/ui/ui_text.h"

namespace vistel {

namespace {

// "Apply" and "Cancel"; Apply runs apply, Cancel closes the dialog.
QPushButton* ApplyCancel(QDialog* dialog, QVBoxLayout* layout, std::function<void()> apply) {
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* applyButton =
        buttons->addButton(UiText(kTextButtonApply), QDialogButtonBox::ApplyRole);
    buttons->addButton(UiText(kTextButtonCancel), QDialogButtonBox::RejectRole);
    // A button with the apply role doesn't emit accepted(), so its own clicked signal is
    // connected. Nothing here closes the dialog after an apply, which lets the user run it again.
    QObject::connect(applyButton, &QPushButton::clicked, dialog, std::move(apply));
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return applyButton;
}

// The buddy receives the focus when the label's text has a shortcut key. The label has no parent
// until the caller puts it in a layout.
QLabel* Label(UINT id, QWidget* buddy) {
    auto* label = new QLabel(UiText(id));
    label->setBuddy(buddy);
    return label;
}

}  // namespace

// --- error string ----------------------------------------------------------------------------

CVErrorStringDialog::CVErrorStringDialog(CVServer* server, MessageFn message, QWidget* parent)
    : QDialog(parent), server_(server), message_(std::move(message)) {
    // The server is held as a plain pointer and used again at each Apply, so it must outlive the
    // dialog.
    setWindowTitle(UiText(kTextErrorStringCaption));
    auto* layout = new QVBoxLayout(this);
    code_ = new QLineEdit;
    // Ten characters fit 0x80004005 or the largest unsigned 32-bit decimal, 4294967295; a signed
    // -2147467259 needs eleven. The limit also cuts text set by code.
    code_->setMaxLength(10);
    text_ = new QPlainTextEdit;
    text_->setReadOnly(true);
    layout->addWidget(Label(kTextErrorCode, code_));
    layout->addWidget(code_);
    layout->addWidget(Label(kTextErrorDescription, text_));
    layout->addWidget(text_, 1);
    apply_ = ApplyCancel(this, layout, [this] { Apply(); });
    apply_->setEnabled(false);
    // textEdited fires only for the user's own edits, so the rewriting of the code at the end of
    // Apply doesn't come through here.
    connect(code_, &QLineEdit::textEdited, this,
            [this](const QString& text) { apply_->setEnabled(!text.isEmpty()); });
    resize(380, 220);
}

// Text that can't be parsed ends in a message and leaves both boxes as they are. A parsed code
// goes to the server, and its box is then rewritten whether or not a description was found.
void CVErrorStringDialog::Apply() {
    DWORD code = 0;
    if (!ParseErrorCode(ToU16(code_->text()), &code)) {
        message_(UiText(kTextErrorCodeInvalid));
        return;
    }
    std::u16string text;
    // The cast keeps the 32 bits: 0x80004005 becomes the negative HRESULT -2147467259. A call that
    // succeeds with an empty text counts as unresolved, just like a failed one.
    if (FAILED(server_->GetErrorString(static_cast<HRESULT>(code), &text)) || text.empty())
        message_(UiText(kTextErrorCodeUnresolved));
    else
        text_->setPlainText(ToQString(text));
    code_->setText(ToQString(ErrorCodeText(code)));
}

// --- group state fields ----------------------------------------------------------------------

CVGroupStateFields::CVGroupStateFields(QWidget* parent) : QWidget(parent) {
    auto* form = new QFormLayout(this);
    // Each call appends one row, so the order of the calls below is the order on screen.
    auto field = [form](UINT label) {
        auto* edit = new QLineEdit;
        edit->setReadOnly(true);
        form->addRow(Label(label, edit), edit);
        return edit;
    };
    name_ = field(kTextStateName);
    rate_ = field(kTextStateUpdateRate);
    bias_ = field(kTextStateTimeBias);
    deadband_ = field(kTextStateDeadband);
    lcid_ = field(kTextStateLanguageId);
    active_ = new QCheckBox(UiText(kTextStateActive));
    // A check box has no read-only mode, so it is disabled instead; setChecked still works from
    // code.
    active_->setEnabled(false);
    form->addRow(QString(), active_);
}

void CVGroupStateFields::Show(const GroupState& state) {
    name_->setText(ToQString(state.name));
    rate_->setText(QString::number(state.updateRate));
    bias_->setText(QString::number(state.timeBias));
    // The default format keeps six significant digits: 12.5 stays 12.5, while 33.333333 shows as
    // 33.3333.
    deadband_->setText(QString::number(static_cast<double>(state.percentDeadband)));
    lcid_->setText(QString::number(state.lcid));
    active_->setChecked(state.active);
}

// An unchecked box can therefore also mean that no group is shown; the empty name tells the two
// cases apart.
void CVGroupStateFields::Clear() {
    for (QLineEdit* edit : {name_, rate_, bias_, deadband_, lcid_})
        edit->clear();
    active_->setChecked(false);
}

// --- enumerate groups ------------------------------------------------------------------------

CVEnumGroupsDialog::CVEnumGroupsDialog(CVServer* server, QWidget* parent)
    : QDialog(parent), server_(server) {
    setWindowTitle(UiText(kTextEnumGroupsCaption));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    scope_ = new QComboBox;
    // Indexes 0 to 2 map to OPC_ENUM_PRIVATE, OPC_ENUM_PUBLIC and OPC_ENUM_ALL.
    for (UINT id : {kTextScopePrivate, kTextScopePublic, kTextScopeAll})
        scope_->addItem(UiText(id));
    // Both start indexes are set before the signals are connected, so they don't enable Apply.
    scope_->setCurrentIndex(2);
    by_ = new QComboBox;
    for (UINT id : {kTextEnumByObject, kTextEnumByName})
        by_->addItem(UiText(id));
    by_->setCurrentIndex(1);
    form->addRow(Label(kTextEnumScope, scope_), scope_);
    form->addRow(Label(kTextEnumBy, by_), by_);
    layout->addLayout(form);
    auto* columns = new QHBoxLayout;
    auto* listColumn = new QVBoxLayout;
    list_ = new QListWidget;
    listColumn->addWidget(Label(kTextEnumList, list_));
    listColumn->addWidget(list_, 1);
    columns->addLayout(listColumn, 1);
    auto* frame = new QGroupBox(UiText(kTextGroupStateFrame));
    fields_ = new CVGroupStateFields;
    (new QVBoxLayout(frame))->addWidget(fields_);
    columns->addWidget(frame, 1);
    layout->addLayout(columns, 1);
    // Apply is greyed after each run and comes back when a combo box changes, so it is enabled
    // only while the choices may differ from those last listed.
    apply_ = ApplyCancel(this, layout, [this] {
        Apply();
        apply_->setEnabled(false);
    });
    apply_->setEnabled(false);
    auto changed = [this] { apply_->setEnabled(true); };
    connect(scope_, &QComboBox::currentIndexChanged, this, changed);
    connect(by_, &QComboBox::currentIndexChanged, this, changed);
    // Connected before the first Apply below, whose selection of row 0 fills the state fields
    // through this signal.
    connect(list_, &QListWidget::currentRowChanged, this, [this] { ShowSelected(); });
    resize(560, 320);
    // Runs last because it uses the combo boxes, the list, the fields and the connection above.
    // The dialog thus opens with its list already requested, which is why the button starts
    // disabled.
    Apply();
}

void CVEnumGroupsDialog::Apply() {
    list_->clear();
    // Cleared explicitly so that no former group's state remains when the new list turns out
    // empty.
    fields_->Clear();
    const OPCENUMSCOPE scopes[] = {OPC_ENUM_PRIVATE, OPC_ENUM_PUBLIC, OPC_ENUM_ALL};
    std::vector<std::u16string> names;
    // A failed enumeration leaves the list empty.
    EnumerateGroups(*server_, scopes[scope_->currentIndex()], by_->currentIndex() == 0, &names);
    for (const std::u16string& name : names)
        list_->addItem(ToQString(name));
    // Going from no current row to row 0 emits currentRowChanged, which calls ShowSelected for the
    // first group.
    if (list_->count() > 0)
        list_->setCurrentRow(0);
}

// The entry's text is the key: the state is fetched from the server by name at each selection, not
// cached with the list. No current entry or a failed query blanks the fields.
void CVEnumGroupsDialog::ShowSelected() {
    QListWidgetItem* entry = list_->currentItem();
    GroupState state;
    if (entry && SUCCEEDED(GetGroupState(*server_, ToU16(entry->text()), &state)))
        fields_->Show(state);
    else
        fields_->Clear();
}

// --- group by name ---------------------------------------------------------------------------

CVGroupByNameDialog::CVGroupByNameDialog(CVServer* server, QWidget* parent)
    : QDialog(parent), server_(server) {
    setWindowTitle(UiText(kTextGroupByNameCaption));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    name_ = new QLineEdit;
    form->addRow(Label(kTextGroupByNameName, name_), name_);
    layout->addLayout(form);
    auto* frame = new QGroupBox(UiText(kTextGroupStateFrame));
    fields_ = new CVGroupStateFields;
    (new QVBoxLayout(frame))->addWidget(fields_);
    layout->addWidget(frame, 1);
    apply_ = ApplyCancel(this, layout, [this] { Apply(); });
    apply_->setEnabled(false);
    // textChanged, unlike textEdited, also fires when code clears the box, so a failed lookup
    // disables Apply again.
    connect(name_, &QLineEdit::textChanged, this,
            [this](const QString& text) { apply_->setEnabled(!text.isEmpty()); });
    resize(340, 300);
}

// After a success the name stays and Apply remains enabled, so pressing it again reads the state
// afresh.
void CVGroupByNameDialog::Apply() {
    GroupState state;
    if (SUCCEEDED(GetGroupState(*server_, ToU16(name_->text()), &state))) {
        fields_->Show(state);
        return;
    }
    // A failed lookup shows no message: the emptied fields and name box are the only sign.
    fields_->Clear();
    name_->clear();
}

}  // namespace vistel
