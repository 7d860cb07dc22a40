/*
 * Serves the dialogs with display strings, GBK conversion and a checked number field.
 */
#include "server/ui/dialog_text.h"

#include "platform/types/codepage.h"
#include "server/app/server_strings.h"
#include "server/model/seams.h"
#include "server/presenter/driver_settings.h"

QString DialogText(UINT id) {
    return QString::fromStdString(ServerStringUtf8(id));
}

QString FromGbk(const std::string& text) {
    return QString::fromStdU16String(MultiByteToWide(text, CP_GBK));
}

std::string ToGbk(const QString& text) {
    return WideToMultiByte(text.toStdU16String(), CP_GBK);
}

bool ReadWholeNumber(QLineEdit& field, long long minimum, long long maximum, Prompt& prompt,
                     long long* value) {
    // CheckWholeNumber returns 0 for a good number and otherwise an id, which picks the prompt.
    // The whole text is then selected so that typing replaces it.
    UINT failure = CheckWholeNumber(field.text().toStdString(), minimum, maximum, value);
    if (failure == 0)
        return true;
    prompt.Show(failure, WholeNumberPrompt(failure, minimum, maximum), MB_OK | MB_ICONEXCLAMATION);
    field.setFocus(Qt::OtherFocusReason);
    field.selectAll();
    return false;
}
