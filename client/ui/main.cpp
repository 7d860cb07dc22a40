// The test client program: its main window, on the process locale. A project file named on the
// command line is opened at start.
#include <QApplication>
#include <clocale>

#include "client/ui/main_wnd.h"
#include "opc/remoting/opc_remoting.h"
#include "platform/com/com.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::setlocale(LC_ALL, "");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    tx::remoting::RegisterOpcInterfaces();
    int result = 0;
    {
        vistel::CVMainWnd window;
        window.show();
        const QStringList args = QApplication::arguments();
        if (args.size() > 1)
            window.OpenProject(args.at(1));
        result = QApplication::exec();
    }
    CoUninitialize();
    return result;
}
