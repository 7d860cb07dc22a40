// HRESULTs of COM activation and the category manager that platform/types/hresult.h lacks.
#pragma once

#include "platform/types/hresult.h"

constexpr HRESULT CO_E_IIDSTRING = MakeHResult(0x800401F4);
constexpr HRESULT CO_E_OBJISREG = MakeHResult(0x800401FB);
constexpr HRESULT CO_E_OBJNOTREG = MakeHResult(0x800401FC);
constexpr HRESULT CO_E_BAD_SERVER_NAME = MakeHResult(0x80004014);
constexpr HRESULT CAT_E_CATIDNOEXIST = MakeHResult(0x80040160);
constexpr HRESULT CAT_E_NODESCRIPTION = MakeHResult(0x80040161);
