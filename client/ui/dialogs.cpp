// The main window's dialogs.
#include "client/ui/dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <climits>

#include "client/engine/server_data.h"
#include "client/engine/strings.h"
#include "client/ui/ui_text.h"
#include "client/ui/view_icons.h"

namespace vistel {

namespace {

// Builds each dialog from an engine object or a plain value and hands the edited values back on
// request. The constructors copy the data into widgets and keep no reference to the object;
// closing with OK writes nothing, so the caller must read the result itself through ApplyTo,
// TakeItem, Texts or interval() after the dialog is accepted. OkCancel and Row supply the shared
// button box and the labelled form rows. The about box alone runs its own modal loop.
QDialogButtonBox* OkCancel(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(UiText(kTextButtonOk), QDialogButtonBox::AcceptRole);
    buttons->addButton(UiText(kTextButtonCancel), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

// A form row whose label's mnemonic moves to the field.
template <typename Field>
Field* Row(QFormLayout* form, UINT label, Field* field) {
    auto* text = new QLabel(UiText(label));
    // Set by hand because addRow makes the field a buddy only when it is given the label as a
    // string, not as a widget.
    text->setBuddy(field);
    // Label and field have no parent yet; they get one, and with it an owner, when the form
    // becomes part of the dialog's layout.
    form->addRow(text, field);
    return field;
}

// The data types offered for a new item, in the order of the combo box. The first entry is the one
// preselected, so a new item asks for VT_EMPTY unless the user picks another. Array types are the
// element type with the VT_ARRAY bit set: VT_ARRAY | VT_R4 is 0x2000 | 4 = 0x2004.
const VARTYPE kItemTypes[] = {VT_EMPTY,
                              VT_BOOL,
                              VT_UI1,
                              VT_I1,
                              VT_UI2,
                              VT_I2,
                              VT_UI4,
                              VT_I4,
                              VT_R4,
                              VT_R8,
                              VT_BSTR,
                              VT_ARRAY | VT_UI1,
                              VT_ARRAY | VT_I1,
                              VT_ARRAY | VT_UI2,
                              VT_ARRAY | VT_I2,
                              VT_ARRAY | VT_UI4,
                              VT_ARRAY | VT_I4,
                              VT_ARRAY | VT_R4,
                              VT_ARRAY | VT_R8};

}  // namespace

// --- server ----------------------------------------------------------------------------------

CVServerDialog::CVServerDialog(const CVServer& server, QWidget* parent) : QDialog(parent) {
    setWindowTitle(UiText(kTextServerSheetCaption) + QStringLiteral(" - ") +
                   UiText(kTextPageGeneral));
    auto* layout = new QVBoxLayout(this);
    auto* listLabel = new QLabel(UiText(kTextRegisteredServers));
    tree_ = new QTreeWidget;
    tree_->setHeaderHidden(true);
    listLabel->setBuddy(tree_);
    layout->addWidget(listLabel);
    layout->addWidget(tree_, 1);
    auto* form = new QFormLayout;
    progId_ = Row(form, kTextProgId, new QLineEdit(ToQString(server.progID)));
    remote_ = Row(form, kTextRemoteMachine, new QLineEdit(ToQString(server.remoteMachine)));
    layout->addLayout(form);
    layout->addWidget(OkCancel(this));
    // Only a server entry fills the ProgID field. The parent test keeps out a heading that has no
    // servers below it, which is childless too, and the null test covers a tree left without a
    // current item.
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* node) {
        if (node && node->childCount() == 0 && node->parent())
            progId_->setText(node->text(0));
    });
    // Reacts when editing ends (Return or loss of focus), not on each keystroke, so that a
    // half-typed machine name starts no lookup.
    connect(remote_, &QLineEdit::editingFinished, this, [this] { ListServers(); });
    resize(420, 380);
    // The remote field got its text before the signal was connected, so the first listing has to
    // be started here.
    ListServers();
}

// Rebuilds the whole tree from the text now in the remote field. An empty field gives three
// headings for this machine, a host name a single heading with the servers found there. The ProgID
// field keeps its text.
void CVServerDialog::ListServers() {
    tree_->clear();
    auto addRoot = [this](UINT label, const std::vector<std::u16string>& progIds) {
        auto* root = new QTreeWidgetItem(tree_, {UiText(label)});
        root->setIcon(0, ProgramIcon());
        for (const std::u16string& progId : progIds)
            new QTreeWidgetItem(root, {ToQString(progId)});
        root->setExpanded(true);
    };
    // Trimmed before the test, so a field of blanks counts as this machine, just as ApplyTo would
    // store it.
    std::u16string host = ToU16(remote_->text().trimmed());
    if (host.empty()) {
        LocalServers local = ListLocalServers();
        addRoot(kTextServersDa10, local.da10);
        addRoot(kTextServersDa20, local.da20);
        addRoot(kTextServersGeneral, local.general);
        return;
    }
    std::vector<RegisteredServer> servers;
    std::vector<std::u16string> progIds;
    // The qualified name is needed: inside the class, ListServers means the member without
    // arguments. A failed query leaves the list empty, and the heading then appears with nothing
    // below it.
    if (SUCCEEDED(vistel::ListServers(host, &servers)))
        for (const RegisteredServer& s : servers)
            progIds.push_back(s.progID);
    addRoot(kTextServersDa20, progIds);
}

// Overwrites just the ProgID and the machine name; the server's other fields, its connection state
// among them, stay as they were.
void CVServerDialog::ApplyTo(CVServer* server) const {
    server->progID = ToU16(progId_->text().trimmed());
    server->remoteMachine = ToU16(remote_->text().trimmed());
}

// --- group -----------------------------------------------------------------------------------

CVGroupDialog::CVGroupDialog(const CVGroup& group, QWidget* parent) : QDialog(parent) {
    setWindowTitle(UiText(kTextGroupSheetCaption) + QStringLiteral(" - ") +
                   UiText(kTextPageGeneral));
    auto* form = new QFormLayout;
    name_ = Row(form, kTextGroupName, new QLineEdit(ToQString(group.name)));
    // Counts for the initial text too: a longer name is cut to 255 characters on opening, and
    // ApplyTo then stores the cut name.
    name_->setMaxLength(255);
    rate_ = Row(form, kTextGroupUpdateRate, new QSpinBox);
    // The range must come before the value, because a new spin box ends at 99 and would turn a
    // rate of 1000 into 99.
    rate_->setRange(0, INT_MAX);
    // Limited while still unsigned: 3000000000 becomes 2147483647, whereas a plain cast would make
    // it negative and the box would show 0.
    rate_->setValue(static_cast<int>(std::min<DWORD>(group.updateRate, INT_MAX)));
    bias_ = Row(form, kTextGroupTimeBias, new QSpinBox);
    bias_->setRange(-1440, 1440);
    bias_->setValue(static_cast<int>(group.timeBias));
    deadband_ = Row(form, kTextGroupDeadband, new QDoubleSpinBox);
    // Set before the value for the same reason: the default maximum of 99.99 would clip a deadband
    // of 100.
    deadband_->setRange(0.0, 100.0);
    deadband_->setDecimals(2);
    deadband_->setValue(group.percentDeadband);
    lcid_ = Row(form, kTextGroupLanguageId, new QSpinBox);
    lcid_->setRange(0, 0xFFFF);
    lcid_->setValue(static_cast<int>(group.lcid));
    notification_ = Row(form, kTextGroupNotification, new QComboBox);
    // The position in this list is the stored number, 0 to 2, which ApplyTo writes back from the
    // current index. Reordering the entries would change the meaning of existing settings.
    for (UINT id : {kTextNotifyOpc10NoTime, kTextNotifyOpc10Time, kTextNotifyOpc20})
        notification_->addItem(UiText(id));
    // A value above 2 selects the third entry, so the box is never left without a selection, whose
    // index of -1 ApplyTo would turn into a huge DWORD.
    notification_->setCurrentIndex(static_cast<int>(std::min<DWORD>(group.updateNotification, 2)));
    active_ = new QCheckBox(UiText(kTextGroupActive));
    active_->setChecked(group.active);
    // The empty label puts the check box in the field column, in line with the inputs above.
    form->addRow(QString(), active_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(OkCancel(this));
}

// Writes all seven fields whether or not they were changed, in the form the widgets hold them: the
// deadband, for instance, comes back rounded to two decimals.
void CVGroupDialog::ApplyTo(CVGroup* group) const {
    group->name = ToU16(name_->text().trimmed());
    group->updateRate = static_cast<DWORD>(rate_->value());
    group->timeBias = bias_->value();
    group->percentDeadband = static_cast<float>(deadband_->value());
    group->lcid = static_cast<DWORD>(lcid_->value());
    group->active = active_->isChecked();
    group->updateNotification = static_cast<DWORD>(notification_->currentIndex());
}

// --- new item --------------------------------------------------------------------------------

CVNewItemDialog::CVNewItemDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(UiText(kTextAddItemsCaption));
    auto* form = new QFormLayout;
    accessPath_ = Row(form, kTextAccessPath, new QLineEdit);
    itemId_ = Row(form, kTextItemId, new QLineEdit);
    itemId_->setMinimumWidth(260);
    type_ = Row(form, kTextDataType, new QComboBox);
    // The type travels as the entry's user data, so TakeItem depends neither on the displayed name
    // nor on the position.
    for (VARTYPE vt : kItemTypes)
        type_->addItem(ToQString(TypeName(vt)), static_cast<int>(vt));
    active_ = new QCheckBox(UiText(kTextAddItemsActive));
    active_->setChecked(true);
    form->addRow(QString(), active_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    auto* buttons = OkCancel(this);
    layout->addWidget(buttons);
    // Found by position, so OK must stay the first button in the list that OkCancel's box returns.
    QAbstractButton* ok = buttons->buttons().value(0);
    auto enable = [this, ok] { ok->setEnabled(!itemId_->text().trimmed().isEmpty()); };
    connect(itemId_, &QLineEdit::textChanged, this, enable);
    // textChanged does not fire for the initially empty field; this call disables OK until an item
    // ID with more than blanks is entered.
    enable();
}

// Makes a new item from the current fields on each call and passes ownership to the caller;
// despite the name, the dialog keeps its contents.
std::unique_ptr<CVItem> CVNewItemDialog::TakeItem() const {
    auto item = std::make_unique<CVItem>();
    item->accessPath = ToU16(accessPath_->text().trimmed());
    item->itemID = ToU16(itemId_->text().trimmed());
    item->dataType = static_cast<VARTYPE>(type_->currentData().toInt());
    item->active = active_->isChecked();
    return item;
}

// --- write -----------------------------------------------------------------------------------

CVWriteDialog::CVWriteDialog(UINT captionId, const std::vector<CVItem*>& items, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(UiText(captionId));
    table_ = new QTableWidget(static_cast<int>(items.size()), 3);
    table_->setHorizontalHeaderLabels({UiText(kTextColumnItemId), UiText(kTextColumnCurrentValue),
                                       UiText(kTextColumnWriteValue)});
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    // Row n stands for items[n]. The texts are copied here, so the values shown do not follow
    // later updates of the items.
    for (int row = 0; row < static_cast<int>(items.size()); ++row) {
        const CVItem* item = items[static_cast<size_t>(row)];
        auto* id = new QTableWidgetItem(ToQString(item->itemID));
        // Without the editable and selectable flags the first two columns are for reading only;
        // the third keeps the default flags and can be edited.
        id->setFlags(Qt::ItemIsEnabled);
        auto* current = new QTableWidgetItem(ToQString(item->ValueText()));
        current->setFlags(Qt::ItemIsEnabled);
        table_->setItem(row, 0, id);
        table_->setItem(row, 1, current);
        // Starts with the current value, so a row the user leaves alone still returns a text from
        // Texts().
        table_->setItem(row, 2, new QTableWidgetItem(ToQString(item->ValueText())));
    }
    table_->resizeColumnsToContents();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(table_);
    layout->addWidget(OkCancel(this));
    resize(520, 300);
}

// Returns one text per row in the order of the items given to the constructor, by which the caller
// matches them. No cell is null, because the constructor filled each row. The texts are neither
// trimmed nor checked against the item's type.
std::vector<std::u16string> CVWriteDialog::Texts() const {
    std::vector<std::u16string> texts;
    for (int row = 0; row < table_->rowCount(); ++row)
        texts.push_back(ToU16(table_->item(row, 2)->text()));
    return texts;
}

// --- update interval -------------------------------------------------------------------------

CVUpdateIntervalDialog::CVUpdateIntervalDialog(int interval, QWidget* parent) : QDialog(parent) {
    setWindowTitle(UiText(kTextUpdateIntervalCaption));
    auto* form = new QFormLayout;
    interval_ = Row(form, kTextUpdateInterval, new QSpinBox);
    // The same limits in milliseconds as the clamp in CVItemView::SetUpdateInterval. An interval
    // of 5 passed in shows as 10.
    interval_->setRange(10, 30000);
    interval_->setValue(interval);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(OkCancel(this));
}

int CVUpdateIntervalDialog::interval() const {
    return interval_->value();
}

// --- about -----------------------------------------------------------------------------------

QString VersionText() {
    QString text = ToQString(FormatMessage(kTextAboutVersion, VISTEL_VERSION_MAJOR_HIGH,
                                           VISTEL_VERSION_MAJOR_LOW, VISTEL_VERSION_MINOR_HIGH,
                                           VISTEL_VERSION_MINOR_LOW)) +
                   UiText(kTextAboutUnicode);
#ifndef NDEBUG
    text += UiText(kTextAboutDebug);
#endif
    return text;
}

void ShowAboutBox(QWidget* parent) {
    // Lives on the stack, and its layout takes over the widgets created below, so they are
    // destroyed with it once exec() returns.
    QDialog box(parent);
    box.setWindowTitle(UiText(kTextAboutCaption));
    auto* icon = new QLabel;
    icon->setPixmap(ProgramIcon().pixmap(32, 32));
    auto* name = new QLabel(UiText(kTextProductName));
    // A changed copy of the label's own font, which keeps its family and size.
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    auto* texts = new QVBoxLayout;
    texts->addWidget(name);
    texts->addWidget(new QLabel(VersionText()));
    auto* top = new QHBoxLayout;
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(texts, 1);
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(UiText(kTextButtonOk), QDialogButtonBox::AcceptRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    auto* layout = new QVBoxLayout(&box);
    layout->addLayout(top);
    layout->addWidget(buttons);
    box.exec();
}

}  // namespace vistel
