#include "server/ui/main_frame.h"

#include <QCloseEvent>

#include "server/app/app.h"
#include "server/app/server_strings.h"
#include "server/app/string_ids.h"

CMainFrame::CMainFrame(std::function<void()> onClose) : onClose_(std::move(onClose)) {
    // The window class name by which a second start finds this instance.
    setObjectName(QString::fromLatin1(kMainWindowClass));
    setWindowTitle(TitleFromTemplate());
}

QString CMainFrame::TitleFromTemplate() {
    QString text = QString::fromStdString(ServerStringUtf8(IDS_DOC_TEMPLATE));
    return text.section(QLatin1Char('\n'), 0, 0);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // Closing is the application's decision, taken through its close message.
    event->ignore();
    if (onClose_)
        onClose_();
}
