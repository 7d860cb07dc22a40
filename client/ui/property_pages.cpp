// The status and interfaces pages.
#include "client/ui/property_pages.h"

#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "client/engine/server_data.h"
#include "client/engine/strings.h"
#include "client/ui/ui_text.h"

namespace vistel {

// Builds the read-only property sheet of a server: a text page with its status beside a table of
// its interfaces. Both are filled once, while the sheet is constructed, so an open sheet doesn't
// follow later changes of the server. The table builder works from the rows alone and returns a
// widget without a parent, which the tab widget takes over when it is added as a page. The two
// buttons only close the dialog, with different results.
QTreeWidget* NewInterfacesPage(const std::vector<InterfaceRow>& rows) {
    auto* list = new QTreeWidget;
    list->setRootIsDecorated(false);
    list->setHeaderLabels(
        {UiText(kTextColumnInterface), UiText(kTextColumnRequired), UiText(kTextColumnSupported)});
    list->setColumnWidth(1, 75);
    list->setColumnWidth(2, 75);
    auto yesNo = [](bool yes) { return UiText(yes ? kTextYes : kTextNo); };
    for (const InterfaceRow& row : rows)
        new QTreeWidgetItem(list, {UiText(row.nameId), yesNo(row.required), yesNo(row.supported)});
    // At least 200 pixels, and wide enough for the longest name.
    list->resizeColumnToContents(0);
    list->setColumnWidth(0, std::max(200, list->columnWidth(0)));
    return list;
}

// The server is read only during construction; the sheet itself keeps no reference to it.
CVServerPropertySheet::CVServerPropertySheet(CVServer& server, QWidget* parent) : QDialog(parent) {
    setWindowTitle(UiText(kTextServerSheetCaption));
    tabs_ = new QTabWidget;
    status_ = new QPlainTextEdit;
    status_->setReadOnly(true);
    // The distance is in pixels, so it is measured in the box's own font: with a space 4 pixels
    // wide, a tab stop falls every 32.
    status_->setTabStopDistance(status_->fontMetrics().horizontalAdvance(QLatin1Char(' ')) * 8);
    // The status lines end in "\r\n"; the text box needs only the line feed.
    status_->setPlainText(ToQString(ServerStatusText(server)).remove(QLatin1Char('\r')));
    interfaces_ = NewInterfacesPage(ServerInterfaceRows(server));
    tabs_->addTab(status_, UiText(kTextPageStatus));
    tabs_->addTab(interfaces_, UiText(kTextPageInterfaces));
    auto* buttons = new QDialogButtonBox;
    buttons->addButton(UiText(kTextButtonOk), QDialogButtonBox::AcceptRole);
    buttons->addButton(UiText(kTextButtonCancel), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_, 1);
    layout->addWidget(buttons);
    resize(440, 360);
}

}  // namespace vistel
