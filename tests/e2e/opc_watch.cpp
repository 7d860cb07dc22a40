// tx_opc_watch: the end-to-end tests' OPC client as a command, for looking at a running
// server by hand: one group, the given items, and one line per data change with value,
// quality and time stamp, until SIGINT/SIGTERM or the given number of seconds.
//
//   tx_opc_watch [--progid Ostrel.DA.1] [--rate MS] [--seconds N] ITEM...
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "opc/remoting/opc_remoting.h"
#include "platform/types/codepage.h"
#include "tests/e2e/opc_client.h"

namespace {

// The signal handler does nothing but set this flag; the loop in main polls it and does the
// cleanup outside the handler.
std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop = true;
}

// Gives an empty text when the value has no string form. The converted BSTR belongs to s, hence
// the VariantClear after the copy to UTF-8.
std::string ValueText(const VARIANT& v) {
    VARIANT s;
    VariantInit(&s);
    std::string text;
    if (SUCCEEDED(VariantChangeType(&s, &v, 0, VT_BSTR)) && s.bstrVal)
        text = WideToUtf8(s.bstrVal);
    VariantClear(&s);
    return text;
}

std::string TimeText(const FILETIME& ft) {
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(&ft, &st))
        return "-";
    char buf[40];
    std::snprintf(buf, sizeof(buf), "%02u:%02u:%02u.%03u UTC", st.wHour, st.wMinute, st.wSecond,
                  st.wMilliseconds);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::u16string progId = u"Ostrel.DA.1";
    DWORD rate = 500;
    // Zero means no time limit.
    long seconds = 0;
    std::vector<std::u16string> ids;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option without its value, such as a final --rate, fails these tests and, since it
        // starts with a dash, ends in the usage message.
        if (a == "--progid" && i + 1 < argc)
            progId = Utf8ToWide(argv[++i]);
        else if (a == "--rate" && i + 1 < argc)
            rate = static_cast<DWORD>(std::atol(argv[++i]));
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atol(argv[++i]);
        else if (!a.empty() && a[0] != '-')
            ids.push_back(Utf8ToWide(a));
        else {
            std::fputs("usage: tx_opc_watch [--progid P] [--rate MS] [--seconds N] ITEM...\n",
                       stderr);
            return 2;
        }
    }
    if (ids.empty())
        return 2;
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    // Line buffering makes each change appear at once even when the output goes to a pipe or file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    tx::remoting::RegisterOpcInterfaces();
    int rc = 0;
    {
        // The inner block ends the client's life before CoUninitialize, as its interfaces must be
        // released while COM is still initialised.
        e2e::Client client;
        HRESULT hr = client.Connect(progId);
        if (FAILED(hr)) {
            std::fprintf(stderr, "tx_opc_watch: cannot connect to %s (0x%08X)\n",
                         WideToUtf8(progId).c_str(), static_cast<unsigned>(hr));
            CoUninitialize();
            return 1;
        }
        hr = client.AddGroup(u"Watch", rate);
        std::vector<OPCHANDLE> handles;
        std::vector<HRESULT> errors;
        // AddGroup has created the sink and the group has no items yet, so the hook is in place
        // before the first change. It refers to ids, which outlives the client.
        if (SUCCEEDED(hr))
            client.sink()->SetHook(
                [&ids](OPCHANDLE item, const VARIANT& value, WORD quality, const FILETIME& stamp) {
                    // Client handles are index + 1, so handle 1 is ids[0]; other handles would
                    // index outside the vector.
                    if (item == 0 || item > ids.size())
                        return;
                    std::printf("%-28s %-14s %-28s %s\n", WideToUtf8(ids[item - 1]).c_str(),
                                ValueText(value).c_str(), e2e::QualityText(quality),
                                TimeText(stamp).c_str());
                });
        if (SUCCEEDED(hr))
            hr = client.AddItems(ids, &handles, &errors);
        // AddItems does not record a step, so a failure there is printed with "Advise", the last
        // step of AddGroup.
        if (FAILED(hr)) {
            std::fprintf(stderr, "tx_opc_watch: group or items refused (0x%08X at %s)\n",
                         static_cast<unsigned>(hr), client.lastStep());
            rc = 1;
        } else {
            // One refused item does not stop the watch; it is named here and the others keep
            // reporting.
            for (size_t i = 0; i < ids.size(); ++i)
                if (FAILED(errors[i]))
                    std::printf("%-28s not added (0x%08X)\n", WideToUtf8(ids[i]).c_str(),
                                static_cast<unsigned>(errors[i]));
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
            while (!g_stop && (seconds == 0 || std::chrono::steady_clock::now() < end)) {
                // The main thread only waits, as the hook prints the changes. The pause bounds how
                // long a stop signal or the time limit goes unnoticed, about 100 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!client.server())
                    break;
            }
        }
        client.Disconnect();
    }
    CoUninitialize();
    return rc;
}
