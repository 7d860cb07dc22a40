// The server tools of the test client: the status text, error-code parsing and the group
// enumeration and look-up.
#include <cstdio>

#include "client/engine/server_data.h"
#include "client/engine/strings.h"
#include "platform/com/enumerators.h"
#include "platform/strings/string_table.h"
#include "platform/types/filetime.h"
#include "platform/types/taskmem.h"

namespace vistel {

namespace {

// Only the first "%1" gives way to the value, and the replaced text is not searched again, so a
// "%1" inside a ProgID stays as it is. In a text without "%1" the value does not appear, which
// lets callers pass an empty value for fixed texts.
std::u16string Line(UINT id, const std::u16string& value) {
    std::u16string text;
    tx::strings::Lookup(tx::strings::LANG_EN_US, id, &text);
    size_t at = text.find(u"%1");
    if (at != std::u16string::npos)
        text.replace(at, 2, value);
    return text;
}

// Widens char by char, which is right for ASCII only. The callers here pass digits, colons and
// hexadecimal text; anything else needs a real conversion.
std::u16string Ascii(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

std::u16string Decimal(unsigned long value) {
    return Ascii(std::to_string(value));
}

// "hh:mm:ss:mmm" in local time; false when the time cannot be converted.
bool LocalTimeText(const FILETIME& utc, std::u16string* text) {
    FILETIME local;
    SYSTEMTIME st;
    // The shift to local time comes first because FileTimeToSystemTime only splits a time into its
    // fields and applies no time zone.
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st))
        return false;
    char buffer[32];
    // Zero padding keeps the text at 12 characters: 9:05:03 and 7 ms gives "09:05:03:007".
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d:%03d", st.wHour, st.wMinute, st.wSecond,
                  st.wMilliseconds);
    *text = Ascii(buffer);
    return true;
}

UINT StateTextId(OPCSERVERSTATE state) {
    switch (state) {
        case OPC_STATUS_RUNNING:
            return kTextStateRunning;
        case OPC_STATUS_FAILED:
            return kTextStateFailure;
        case OPC_STATUS_NOCONFIG:
            return kTextStateNoConfig;
        case OPC_STATUS_SUSPENDED:
            return kTextStateSuspended;
        case OPC_STATUS_TEST:
            return kTextStateTest;
        // The state comes from the server, so a value outside the five above still needs a text.
        default:
            return kTextStateUnknown;
    }
}

bool IsDecimal(char16_t c) {
    return c >= u'0' && c <= u'9';
}

// The digit's value from 0 to 15, or -1. ReadNumber uses it for decimal as well and turns down
// digits that are too large for its base.
int HexValue(char16_t c) {
    if (IsDecimal(c))
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Digits in this base from the start; false when there is none or the value passes 32 bits.
bool ReadNumber(std::u16string_view digits, unsigned base, DWORD* value) {
    unsigned long long v = 0;
    size_t used = 0;
    for (char16_t c : digits) {
        int d = HexValue(c);
        // The first character that is no digit of the base ends the number without an error; what
        // was read up to there counts. Callers that want the whole text checked do so beforehand.
        if (d < 0 || static_cast<unsigned>(d) >= base)
            break;
        v = v * base + static_cast<unsigned>(d);
        // Checked after every digit, so v is at most 0xFFFFFFFF before the next multiplication and
        // the 64-bit value cannot wrap. "4294967296" fails at its last digit: 429496729 * 10 + 6
        // is one too many. *value is then left unwritten.
        if (v > 0xFFFFFFFFull)
            return false;
        ++used;
    }
    *value = static_cast<DWORD>(v);
    return used > 0;
}

// Fills the state only on success and leaves it untouched otherwise. GetState hands out all eight
// values together, so the two handles are taken as well and dropped.
HRESULT StateOf(IOPCGroupStateMgt* stateMgt, GroupState* state) {
    DWORD rate = 0, lcid = 0;
    BOOL active = FALSE;
    LPWSTR name = nullptr;
    LONG bias = 0;
    FLOAT deadband = 0.0f;
    OPCHANDLE client = 0, serverHandle = 0;
    HRESULT hr =
        stateMgt->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &client, &serverHandle);
    if (SUCCEEDED(hr)) {
        state->name = name ? name : u"";
        state->updateRate = rate;
        state->active = active != FALSE;
        state->timeBias = bias;
        state->percentDeadband = deadband;
        state->lcid = lcid;
    }
    // The name is the caller's to free once GetState has returned it. It starts as null, which
    // CoTaskMemFree ignores, so this line serves the failure path too.
    CoTaskMemFree(name);
    return hr;
}

}  // namespace

std::u16string ServerStatusText(CVServer& server) {
    std::u16string text = Line(kTextStatusProgId, server.progID);
    if (!server.remoteMachine.empty())
        text += Line(kTextStatusRemoteMachine, server.remoteMachine);
    ServerStatus status;
    // The lines above come from the CVServer object itself, so they also stand in the text of a
    // server that does not answer.
    if (FAILED(server.GetStatus(&status))) {
        return text + Line(kTextStatusUnavailable, {});
    }
    if (!status.vendorInfo.empty())
        text += Line(kTextStatusVendor, status.vendorInfo);
    const std::pair<UINT, const FILETIME*> times[] = {
        {kTextStatusStartTime, &status.startTime},
        {kTextStatusCurrentTime, &status.currentTime},
        {kTextStatusLastUpdateTime, &status.lastUpdateTime}};
    for (const auto& [id, time] : times) {
        std::u16string value;
        // A time that cannot be converted loses only its own line; the others still follow in the
        // table's order.
        if (LocalTimeText(*time, &value))
            text += Line(id, value);
    }
    // The state's name is itself a table text, so the inner Line fetches it and the outer one puts
    // it into the status line.
    text += Line(kTextStatusServerState, Line(StateTextId(status.state), {}));
    text += Line(kTextStatusGroupCount, Decimal(status.groupCount));
    text += Line(kTextStatusMajorVersion, Decimal(status.majorVersion));
    text += Line(kTextStatusMinorVersion, Decimal(status.minorVersion));
    text += Line(kTextStatusBuildNumber, Decimal(status.buildNumber));
    return text;
}

bool ParseErrorCode(const std::u16string& text, DWORD* code) {
    // The first "x" decides the form: without one the text is decimal, with one it is hexadecimal.
    size_t x = text.find_first_of(u"xX");
    if (x == std::u16string::npos) {
        // Signs and spaces are refused here. An empty text passes this loop and fails in
        // ReadNumber, which finds no digit.
        for (char16_t c : text)
            if (!IsDecimal(c))
                return false;
        return ReadNumber(text, 10, code);
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // A second "x" fails here, because HexValue gives -1 for it.
        bool ok = i < x ? IsDecimal(text[i]) : i == x || HexValue(text[i]) >= 0;
        if (!ok)
            return false;
    }
    std::u16string_view digits(text);
    // ReadNumber would stop at the "x" and make "0x80070005" a plain 0, so the prefix goes first.
    // "0x" alone leaves no digits and gives false.
    if (x == 1 && text[0] == u'0')
        digits.remove_prefix(2);
    return ReadNumber(digits, 16, code);
}

std::u16string ErrorCodeText(DWORD code) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(code));
    return Ascii(buffer);
}

HRESULT EnumerateGroups(const CVServer& server, OPCENUMSCOPE scope, bool byObject,
                        std::vector<std::u16string>* names) {
    names->clear();
    if (!server.opcServer)
        return E_NOINTERFACE;
    ComPtr<IUnknown> unknown;
    HRESULT hr = server.opcServer->CreateGroupEnumerator(
        scope, byObject ? IID_IEnumUnknown : IID_IEnumString, unknown.put());
    // A success without an enumerator counts as a scope without groups. S_FALSE is itself a
    // success code, so callers using SUCCEEDED must look at the names to tell the cases apart.
    if (FAILED(hr) || !unknown)
        return FAILED(hr) ? hr : S_FALSE;
    if (!byObject) {
        ComPtr<IEnumString> strings;
        hr = unknown->QueryInterface(IID_IEnumString, strings.put_void());
        if (FAILED(hr))
            return hr;
        LPOLESTR name = nullptr;
        ULONG got = 0;
        // One name per call, each freed once copied. An error part way ends the loop just as the
        // end of the list does, and the names read so far are returned with S_OK.
        while (strings->Next(1, &name, &got) == S_OK && got == 1) {
            names->emplace_back(name ? name : u"");
            CoTaskMemFree(name);
        }
        return names->empty() ? S_FALSE : S_OK;
    }
    ComPtr<IEnumUnknown> objects;
    hr = unknown->QueryInterface(IID_IEnumUnknown, objects.put_void());
    if (FAILED(hr))
        return hr;
    IUnknown* object = nullptr;
    ULONG got = 0;
    while (objects->Next(1, &object, &got) == S_OK && got == 1) {
        ComPtr<IUnknown> held;
        // Next has already added a reference for the caller; Attach takes that one over, and held
        // releases it at the end of each pass.
        held.Attach(object);
        ComPtr<IOPCGroupStateMgt> stateMgt;
        GroupState state;
        // A group that offers no state interface or fails GetState is left out, and the
        // enumeration goes on. If that happens to every group, the result is S_FALSE.
        if (SUCCEEDED(held->QueryInterface(IID_IOPCGroupStateMgt, stateMgt.put_void())) &&
            SUCCEEDED(StateOf(stateMgt.Get(), &state)))
            names->push_back(state.name);
    }
    return names->empty() ? S_FALSE : S_OK;
}

HRESULT GetGroupState(const CVServer& server, const std::u16string& name, GroupState* state) {
    *state = {};
    if (!server.opcServer)
        return E_NOINTERFACE;
    ComPtr<IUnknown> unknown;
    HRESULT hr =
        server.opcServer->GetGroupByName(name.c_str(), IID_IOPCGroupStateMgt, unknown.put());
    if (FAILED(hr))
        return hr;
    // A success without an object becomes an error, since there is no group to ask for its state.
    if (!unknown)
        return E_FAIL;
    ComPtr<IOPCGroupStateMgt> stateMgt;
    hr = unknown->QueryInterface(IID_IOPCGroupStateMgt, stateMgt.put_void());
    if (FAILED(hr))
        return hr;
    hr = StateOf(stateMgt.Get(), state);
    if (FAILED(hr))
        *state = {};
    return hr;
}

}  // namespace vistel
