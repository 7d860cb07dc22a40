/*
 * Lets the user edit a tag's properties, enter the data of a multiple copy, and enter and write a
 * value. In the property sheet both pages work on one shared TagForm: it fills their fields, each
 * user change marks it modified, and Apply has the pages read their fields back before
 * ApplyTagSheet changes the document. The other two dialogs check their input in accept and stay
 * open when it is refused, so their results count only after OK. The writer runs the engine's
 * write on a second thread and reports through a queued signal.
 */
#include "server/ui/tag_dialogs.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDoubleValidator>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>

#include "server/app/server_strings.h"
#include "server/app/string_ids.h"
#include "server/files/protocol/protocol.h"
#include "server/model/doc.h"
#include "server/model/model.h"
#include "server/model/seams.h"
#include "server/ui/dialog_text.h"
#include "server/ui/num_edit.h"

namespace {

// Puts the edit and its spin into one widget, so that a form row has a single field and can be
// hidden as a whole. The layout moves both under the new box; the edit takes the spare width.
QWidget* WithSpin(CNumEditCtrl* edit, CNumSpinCtrl* spin, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(1);
    row->addWidget(edit, 1);
    row->addWidget(spin);
    return box;
}

CNumEditCtrl* NumEdit(const char* name, QWidget* parent) {
    auto* edit = new CNumEditCtrl(parent);
    edit->setObjectName(QString::fromLatin1(name));
    return edit;
}

// A rule with an IncDelta of 0 gets a step of 1; an IncDelta of 8 is used as it is.
void Configure(CNumSpinCtrl& spin, CNumEditCtrl& edit, const ProtocolCatalog::Range& rule,
               WORD value) {
    ConfigureNumField(spin, edit, rule.MinValue, rule.MaxValue, rule.IncDelta ? rule.IncDelta : 1,
                      value, rule.DataFormat);
}

// Fifteen significant digits hide the binary rounding of a double: 0.1 shows as 0.1, where
// seventeen digits would give 0.10000000000000001.
QString NumberText(double value) {
    return QString::number(value, 'g', 15);
}

// Text that is not a complete number, such as an empty field or a lone minus sign, reads as 0
// without a message.
double ReadReal(const QLineEdit& field) {
    bool ok = false;
    double value = field.text().toDouble(&ok);
    return ok ? value : 0.0;
}

void Tell(Prompt& prompt, UINT id) {
    prompt.Show(id, ServerStringGbk(id), MB_OK | MB_ICONEXCLAMATION);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Basic page

CTagPropertyPage::CTagPropertyPage(TagForm& form, QWidget* parent) : QWidget(parent), form_(form) {
    // The page keeps a reference to the form, so the form must live as long as the page is used.
    // Fields get their first values before the signals are connected; opening the page therefore
    // does not count as a modification.
    setObjectName(QStringLiteral("CTagPropertyPage"));
    name_ = new QLineEdit(FromGbk(form_.Name), this);
    name_->setObjectName(QStringLiteral("name"));
    name_->setEnabled(form_.NameEnabled);
    description_ = new QLineEdit(FromGbk(form_.Description), this);
    description_->setObjectName(QStringLiteral("description"));
    register_ = new QComboBox(this);
    register_->setObjectName(QStringLiteral("register"));
    const ProtocolCatalog& catalog = model_services::Catalog();
    // Items keep the order of form_.Registers, because the index chosen in the list is passed to
    // SelectRegister unchanged.
    for (const RegisterDef* reg : form_.Registers)
        register_->addItem(FromGbk(catalog.DescribeRegister(*reg).RegName));
    access_ = new QComboBox(this);
    access_->setObjectName(QStringLiteral("access"));
    // The item's position is the form's Access value: 0 for read only, 1 for read and write. Read
    // and Show depend on this order.
    access_->addItem(DialogText(IDS_TAG_PAGE_READ_ONLY));
    access_->addItem(DialogText(IDS_TAG_PAGE_READ_WRITE));
    dataType_ = new QComboBox(this);
    dataType_->setObjectName(QStringLiteral("dataType"));
    byteCountLabel_ = new QLabel(DialogText(IDS_TAG_PAGE_BYTE_COUNT), this);
    byteCount_ = NumEdit("byteCount", this);
    byteCountSpin_ = new CNumSpinCtrl(byteCount_, this);
    addr_ = NumEdit("addr", this);
    addrSpin_ = new CNumSpinCtrl(addr_, this);
    subLabel_ = new QLabel(DialogText(IDS_TAG_PAGE_SUB_ADDRESS), this);
    sub_ = NumEdit("subAddr", this);
    subSpin_ = new CNumSpinCtrl(sub_, this);
    shiftLabel_ = new QLabel(DialogText(IDS_TAG_PAGE_SHIFT_ADDRESS), this);
    shift_ = NumEdit("shiftAddr", this);
    shiftSpin_ = new CNumSpinCtrl(shift_, this);
    simLabel_ = new QLabel(DialogText(IDS_TAG_PAGE_SIMULATION), this);
    sim_ = new QComboBox(this);
    sim_->setObjectName(QStringLiteral("simulation"));
    // The position in this list is SimType itself: 0 sine, 1 ramp, 2 random.
    for (UINT id : {IDS_TAG_PAGE_SIM_SINE, IDS_TAG_PAGE_SIM_RAMP, IDS_TAG_PAGE_SIM_RANDOM})
        sim_->addItem(DialogText(id));
    sim_->setCurrentIndex(form_.SimType);
    sim_->setEnabled(form_.SimEnabled);
    simLabel_->setEnabled(form_.SimEnabled);

    // A form layout leaves no gap where a row is hidden.
    rows_ = new QFormLayout(this);
    rows_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    auto add = [&](QWidget* label, QWidget* field) { rows_->addRow(label, field); };
    add(new QLabel(DialogText(IDS_TAG_PAGE_NAME), this), name_);
    add(new QLabel(DialogText(IDS_TAG_PAGE_DESCRIPTION), this), description_);
    add(new QLabel(DialogText(IDS_TAG_PAGE_REGISTER_TYPE), this), register_);
    add(new QLabel(DialogText(IDS_TAG_PAGE_ACCESS), this), access_);
    add(new QLabel(DialogText(IDS_TAG_PAGE_DATA_TYPE), this), dataType_);
    add(byteCountLabel_, WithSpin(byteCount_, byteCountSpin_, this));
    add(new QLabel(DialogText(IDS_TAG_PAGE_ADDRESS), this), WithSpin(addr_, addrSpin_, this));
    add(subLabel_, WithSpin(sub_, subSpin_, this));
    add(shiftLabel_, WithSpin(shift_, shiftSpin_, this));
    add(simLabel_, sim_);

    Show();
    // Read comes first so that text typed so far is in the form before Show rewrites the fields
    // from it. The activated signal comes from a user's choice only, so the setCurrentIndex calls
    // in Show do not lead back here.
    connect(register_, &QComboBox::activated, this, [this](int index) {
        Read();
        form_.SelectRegister(index);
        Show();
        emit modified();
    });
    // Same order as for a register, but the data-type list itself stays, so only the selection and
    // the numeric rows are shown again.
    connect(dataType_, &QComboBox::activated, this, [this](int index) {
        Read();
        form_.SelectDataType(index);
        ShowAddresses();
        emit modified();
    });
    // The casts give the list one element type. Each field's textChanged is connected straight to
    // modified, which drops the text argument; values that Show puts into the fields later also
    // raise it when the text differs.
    for (QLineEdit* field :
         {name_, description_, static_cast<QLineEdit*>(byteCount_), static_cast<QLineEdit*>(addr_),
          static_cast<QLineEdit*>(sub_), static_cast<QLineEdit*>(shift_)})
        connect(field, &QLineEdit::textChanged, this, &CTagPropertyPage::modified);
    for (QComboBox* list : {access_, sim_})
        connect(list, &QComboBox::activated, this, &CTagPropertyPage::modified);
}

// Rebuilds the data-type list from the form, since its content may differ after another register
// is selected. Filling an emptied list makes its first item current, so the form's data type is
// selected afterwards, in ShowAddresses.
void CTagPropertyPage::Show() {
    register_->setCurrentIndex(form_.Register);
    const ProtocolCatalog& catalog = model_services::Catalog();
    dataType_->clear();
    for (const DataTypeDef* type : form_.DataTypes)
        dataType_->addItem(FromGbk(catalog.DescribeDataType(*type).VT_Type));
    access_->setCurrentIndex(form_.Access);
    ShowAddresses();
}

// Shows or hides the optional rows by their label, then sets range, step, format and value of each
// numeric field. Hidden fields are set as well, because Read takes their values back into the form
// regardless of visibility.
void CTagPropertyPage::ShowAddresses() {
    dataType_->setCurrentIndex(form_.DataType);
    rows_->setRowVisible(byteCountLabel_, form_.ByteCountVisible);
    ConfigureNumField(*byteCountSpin_, *byteCount_, 0, 255, 1, form_.ByteCount, NumDecimal);
    Configure(*addrSpin_, *addr_, form_.AddrRule, form_.Addr);
    bool sub = form_.SubAddrRule.Visible;
    rows_->setRowVisible(subLabel_, sub);
    Configure(*subSpin_, *sub_, form_.SubAddrRule, form_.SubAddr);
    bool shift = form_.ShiftAddrRule.Visible;
    rows_->setRowVisible(shiftLabel_, shift);
    Configure(*shiftSpin_, *shift_, form_.ShiftAddrRule, form_.ShiftAddr);
}

// Copies the fields into the form without checking them against each other. Register and data type
// are absent because SelectRegister and SelectDataType put them there when they were chosen. The
// name loses its outer spaces, the description keeps them.
void CTagPropertyPage::Read() {
    form_.Name = ToGbk(name_->text().trimmed());
    form_.Description = ToGbk(description_->text());
    // A list without a selection has index -1; access then becomes 0, and so does the simulation
    // type on the next line.
    form_.Access = access_->currentIndex() == 1 ? 1 : 0;
    form_.SimType = sim_->currentIndex() < 0 ? 0 : sim_->currentIndex();
    // A value typed but not yet left is taken as leaving the field would make it.
    form_.ByteCount = static_cast<WORD>(byteCount_->ClampedValue());
    form_.Addr = static_cast<WORD>(addr_->ClampedValue());
    form_.SubAddr = static_cast<WORD>(sub_->ClampedValue());
    form_.ShiftAddr = static_cast<WORD>(shift_->ClampedValue());
}

// ---------------------------------------------------------------------------------------------
// Scaling page

CTagScalingPage::CTagScalingPage(TagForm& form, QWidget* parent) : QWidget(parent), form_(form) {
    setObjectName(QStringLiteral("CTagScalingPage"));
    auto* layout = new QVBoxLayout(this);
    auto* modeRow = new QHBoxLayout;
    const UINT modeIds[3] = {IDS_SCALING_PAGE_NONE, IDS_SCALING_PAGE_LINEAR,
                             IDS_SCALING_PAGE_SQUARE_ROOT};
    // The button's index is the ScalingMode value. The three buttons share one parent, so Qt lets
    // only one of them be checked.
    for (int i = 0; i < 3; ++i) {
        modes_[i] = new QRadioButton(DialogText(modeIds[i]), this);
        modes_[i]->setObjectName(QStringLiteral("mode%1").arg(i));
        modeRow->addWidget(modes_[i]);
        connect(modes_[i], &QRadioButton::clicked, this, &CTagScalingPage::modified);
    }
    modeRow->addStretch(1);
    // The clamp guarantees a checked button for a mode outside 0 to 2: -1 selects the first, 5 the
    // last. setChecked does not emit clicked, so the page is not marked modified.
    modes_[std::clamp(form_.ScalingMode, 0, 2)]->setChecked(true);
    layout->addLayout(modeRow);

    // The initial text is set by the constructor, before textChanged is connected. The validator
    // has no bounds and lets unfinished input stand in the field, which ReadReal then has to deal
    // with.
    auto real = [this](const char* name, double value) {
        auto* field = new QLineEdit(NumberText(value), this);
        field->setObjectName(QString::fromLatin1(name));
        field->setValidator(new QDoubleValidator(field));
        connect(field, &QLineEdit::textChanged, this, &CTagScalingPage::modified);
        return field;
    };
    minRaw_ = real("minRaw", form_.MinRawRange);
    maxRaw_ = real("maxRaw", form_.MaxRawRange);
    minEng_ = real("minEng", form_.MinEngRange);
    maxEng_ = real("maxEng", form_.MaxEngRange);
    // Adding the two fields to the grid moves them from the page into the group box; the member
    // pointers stay valid.
    auto frame = [this](UINT title, QLineEdit* minimum, QLineEdit* maximum) {
        auto* box = new QGroupBox(DialogText(title), this);
        auto* grid = new QGridLayout(box);
        grid->addWidget(new QLabel(DialogText(IDS_SCALING_PAGE_MINIMUM), box), 0, 0);
        grid->addWidget(minimum, 0, 1);
        grid->addWidget(new QLabel(DialogText(IDS_SCALING_PAGE_MAXIMUM), box), 1, 0);
        grid->addWidget(maximum, 1, 1);
        return box;
    };
    auto* frames = new QHBoxLayout;
    frames->addWidget(frame(IDS_SCALING_PAGE_RAW, minRaw_, maxRaw_));
    frames->addWidget(frame(IDS_SCALING_PAGE_ENGINEERING, minEng_, maxEng_));
    layout->addLayout(frames);
    auto* unitRow = new QHBoxLayout;
    unit_ = new QLineEdit(FromGbk(form_.Unit), this);
    unit_->setObjectName(QStringLiteral("unit"));
    connect(unit_, &QLineEdit::textChanged, this, &CTagScalingPage::modified);
    unitRow->addWidget(new QLabel(DialogText(IDS_SCALING_PAGE_UNIT), this));
    unitRow->addWidget(unit_, 1);
    layout->addLayout(unitRow);
    layout->addStretch(1);
}

// Writes the checked button's index back, so a form that came with mode 5 holds 2 after the first
// Read. Unreadable numbers arrive as 0.
void CTagScalingPage::Read() {
    for (int i = 0; i < 3; ++i)
        if (modes_[i]->isChecked())
            form_.ScalingMode = i;
    form_.MinRawRange = ReadReal(*minRaw_);
    form_.MaxRawRange = ReadReal(*maxRaw_);
    form_.MinEngRange = ReadReal(*minEng_);
    form_.MaxEngRange = ReadReal(*maxEng_);
    form_.Unit = ToGbk(unit_->text());
}

// ---------------------------------------------------------------------------------------------
// Sheet

CTagPropertySheet::CTagPropertySheet(CDoc& doc, OTag* tag, OTagGroup& group,
                                     const tx::Profile& profile, QWidget* parent)
    : QDialog(parent),
      doc_(doc),
      tag_(tag),
      group_(group),
      form_(tag ? TagForm::ForTag(*tag) : TagForm::ForNew(group, profile)) {
    // form_ is filled before the pages exist, from the tag or, for a null tag, from the group and
    // profile. Both pages are given this same object.
    setObjectName(QStringLiteral("CTagPropertySheet"));
    setWindowTitle(DialogText(IDS_TAG_SHEET_CAPTION));
    auto* tabs = new QTabWidget(this);
    basic_ = new CTagPropertyPage(form_, tabs);
    scaling_ = new CTagScalingPage(form_, tabs);
    tabs->addTab(basic_, DialogText(IDS_TAG_PAGE_CAPTION));
    tabs->addTab(scaling_, DialogText(IDS_SCALING_PAGE_CAPTION));

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(DialogText(IDS_BUTTON_OK), QDialogButtonBox::AcceptRole);
    buttons->addButton(DialogText(IDS_BUTTON_CANCEL), QDialogButtonBox::RejectRole);
    apply_ = buttons->addButton(DialogText(IDS_BUTTON_APPLY), QDialogButtonBox::ApplyRole);
    apply_->setObjectName(QStringLiteral("apply"));
    // accept is virtual, so this connection reaches the sheet's own accept, which applies before
    // closing.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(apply_, &QPushButton::clicked, this, [this] { Apply(false); });
    // Connected after both pages have filled their fields, so it sees later changes only.
    auto markModified = [this] {
        form_.Modified = true;
        apply_->setEnabled(true);
    };
    connect(basic_, &CTagPropertyPage::modified, this, markModified);
    connect(scaling_, &CTagScalingPage::modified, this, markModified);
    // A form that is already marked Modified when it is made can be applied without a change by
    // the user.
    apply_->setEnabled(form_.Modified);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addWidget(buttons);
}

// Carries out both the Apply button (ok false) and OK (ok true). When ApplyTagSheet returns null,
// the form stays modified and tag_ and result_ keep their values, so the user can correct the
// entry and try again.
bool CTagPropertySheet::Apply(bool ok) {
    basic_->Read();
    scaling_->Read();
    OTag* applied = ApplyTagSheet(doc_, tag_, group_, form_, ok);
    if (!applied)
        return false;
    // Must be tested before Modified is reset below. After Apply with a change and then OK without
    // one, result_ still holds the tag from the Apply; OK on an untouched, unmodified form leaves
    // it null. Cancel does not take back an earlier Apply.
    if (form_.Modified)
        result_ = applied;
    // From a successful Apply on, the sheet edits the tag it made.
    if (!tag_) {
        // Without this, OK after Apply on a new tag would again call ApplyTagSheet with a null
        // tag, as if for another new one.
        tag_ = applied;
        form_.Tag = applied;
    }
    form_.Modified = false;
    apply_->setEnabled(false);
    return true;
}

// The sheet closes only when the tag was applied.
void CTagPropertySheet::accept() {
    if (Apply(true))
        QDialog::accept();
}

// ---------------------------------------------------------------------------------------------
// Multi-copy

CMultiCopyDlg::CMultiCopyDlg(const MultiCopyForm& form, Prompt& prompt, QWidget* parent)
    : QDialog(parent), form_(form), prompt_(prompt) {
    // form_ is a copy, so the caller's form keeps its values; the entries are fetched through
    // Form.
    setObjectName(QStringLiteral("CMultiCopyDlg"));
    setWindowTitle(DialogText(IDS_MULTI_COPY_DLG_CAPTION));
    source_ = new QLineEdit(FromGbk(form_.Source), this);
    source_->setObjectName(QStringLiteral("source"));
    // A plain field without a spin: the start offset may use the whole DWORD range, which accept
    // checks.
    start_ = new QLineEdit(QString::number(form_.StartOffset), this);
    start_->setObjectName(QStringLiteral("start"));
    count_ = NumEdit("count", this);
    countSpin_ = new CNumSpinCtrl(count_, this);
    ConfigureNumField(*countSpin_, *count_, 1, form_.CountMax, 1, form_.Count, NumDecimal);

    auto* grid = new QGridLayout;
    grid->addWidget(new QLabel(DialogText(IDS_MULTI_COPY_DLG_SOURCE), this), 0, 0);
    grid->addWidget(source_, 0, 1);
    grid->addWidget(new QLabel(DialogText(IDS_MULTI_COPY_DLG_START_OFFSET), this), 1, 0);
    grid->addWidget(start_, 1, 1);
    grid->addWidget(new QLabel(DialogText(IDS_MULTI_COPY_DLG_COUNT), this), 2, 0);
    grid->addWidget(WithSpin(count_, countSpin_, this), 2, 1);
    grid->setColumnStretch(1, 1);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(DialogText(IDS_BUTTON_OK), QDialogButtonBox::AcceptRole);
    buttons->addButton(DialogText(IDS_BUTTON_CANCEL), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(buttons);
}

// Both numbers are read before the form is touched, and the first one refused ends the attempt
// with the dialog open and form_ unchanged. A long long holds the upper limit of 4294967295
// whatever the size of long, and the casts below fit the ranges asked for.
void CMultiCopyDlg::accept() {
    long long start = 0, count = 0;
    if (!ReadWholeNumber(*start_, 0, std::numeric_limits<DWORD>::max(), prompt_, &start) ||
        !ReadWholeNumber(*count_, 1, 100, prompt_, &count))
        return;
    form_.Source = ToGbk(source_->text().trimmed());
    form_.StartOffset = static_cast<DWORD>(start);
    form_.Count = static_cast<int>(count);
    QDialog::accept();
}

// ---------------------------------------------------------------------------------------------
// Write value

CWriteValueDlg::CWriteValueDlg(const OTag& tag, Prompt& prompt, QWidget* parent)
    : QDialog(parent), type_(tag.TypeID), prompt_(prompt) {
    // A VARIANT starts with undefined content, and VariantClear, called in accept and the
    // destructor, acts on its type field. It must therefore be initialised before anything else
    // can happen.
    VariantInit(&converted_);
    setObjectName(QStringLiteral("CWriteValueDlg"));
    QString caption = DialogText(IDS_WRITE_VALUE_CAPTION);
    // Plain text replacement instead of printf formatting: a percent sign in the tag's name stays
    // a percent sign.
    caption.replace(QStringLiteral("%s"), FromGbk(tag.Name()));
    setWindowTitle(caption);
    auto* label = new QLabel(DialogText(WritePromptId(type_)), this);
    label->setObjectName(QStringLiteral("prompt"));
    value_ = new QLineEdit(this);
    value_->setObjectName(QStringLiteral("value"));
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(DialogText(IDS_WRITE_VALUE_WRITE), QDialogButtonBox::AcceptRole);
    buttons->addButton(DialogText(IDS_BUTTON_CANCEL), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(value_);
    layout->addWidget(buttons);
    setMinimumWidth(320);
}

// Frees a value that nobody took, for instance a string. After TakeValue the variant is empty and
// this does nothing.
CWriteValueDlg::~CWriteValueDlg() {
    VariantClear(&converted_);
}

// Hands over ownership by copying the structure and marking the member empty. VariantClear here
// would free a string that the returned copy still points to. The caller has to clear the result
// or pass it on to CTagWriter::Start; a second call returns an empty variant.
VARIANT CWriteValueDlg::TakeValue() {
    VARIANT value = converted_;
    VariantInit(&converted_);
    return value;
}

// Only a text of length zero counts as empty; one made of spaces goes on to the conversion.
void CWriteValueDlg::accept() {
    QString text = value_->text();
    if (text.isEmpty()) {
        Tell(prompt_, IDS_WRITE_VALUE_EMPTY);
        return;
    }
    // Releases what an earlier accept may have left in the member before the conversion writes to
    // it.
    VariantClear(&converted_);
    // A text that cannot be converted keeps the dialog open with the text, so that it can be
    // corrected.
    if (!ConvertWriteText(text.toStdU16String(), type_, converted_)) {
        Tell(prompt_, IDS_WRITE_VALUE_UNCONVERTIBLE);
        return;
    }
    QDialog::accept();
}

// ---------------------------------------------------------------------------------------------
// Write thread

CTagWriter::~CTagWriter() {
    // Destroying a std::thread that is still joinable ends the program. The join also keeps this
    // object alive until the thread has made its last use of it.
    if (thread_.joinable())
        thread_.join();
}

// Each round handles events for up to 10 ms and then looks at running_ again, so other handlers
// can run before Wait returns. Since running_ turns false just before the thread's last step, the
// join that follows is short. The finished signal may still be queued when this returns.
void CTagWriter::Wait() {
    while (running_)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (thread_.joinable())
        thread_.join();
}

// The caller's thread stands still until the write ends. This cannot deadlock on the result,
// because the write thread only queues it and does not wait for its delivery.
void CTagWriter::Join() {
    if (thread_.joinable())
        thread_.join();
}

// Waits first, because assigning to a std::thread that is still joinable would end the program.
// device and tag are captured by reference and must exist until the write is over. Ownership of
// value passes to the thread, so the caller must not clear it.
void CTagWriter::Start(ODevice& device, OTag& tag, VARIANT value) {
    Wait();
    // Set before the thread exists: set afterwards, it could overwrite the false of a quick write,
    // and Wait would never end.
    running_ = true;
    thread_ = std::thread([this, &device, &tag, value]() mutable {
        HRESULT result = model_services::Engine().Write(device, tag, value);
        // The lambda is mutable so that its own copy can be cleared here, whether the write
        // succeeded or not.
        VariantClear(&value);
        running_ = false;
        // The queued call emits finished on the thread this object belongs to, once that thread
        // handles events. Qt drops the call if the object is destroyed first.
        QMetaObject::invokeMethod(
            this, [this, result] { emit finished(result); }, Qt::QueuedConnection);
    });
}
