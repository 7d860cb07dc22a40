// The pages of an existing server's property sheet: its status and its interfaces. The ProgID
// and machine of an existing server cannot be changed, and closing the sheet changes nothing.
#pragma once

#include <QDialog>
#include <vector>

#include "client/engine/engine.h"
#include "client/presenter/interface_rows.h"

class QPlainTextEdit;
class QTabWidget;
class QTreeWidget;

namespace vistel {

// A list of "Interface", "Required" and "Supported".
QTreeWidget* NewInterfacesPage(const std::vector<InterfaceRow>& rows);

class CVServerPropertySheet : public QDialog {
    Q_OBJECT
public:
    CVServerPropertySheet(CVServer& server, QWidget* parent = nullptr);
    QTabWidget* tabs() const { return tabs_; }
    QPlainTextEdit* statusText() const { return status_; }
    QTreeWidget* interfaces() const { return interfaces_; }

private:
    QTabWidget* tabs_;
    QPlainTextEdit* status_;
    QTreeWidget* interfaces_;
};

}  // namespace vistel
