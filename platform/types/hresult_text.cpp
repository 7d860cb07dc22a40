#include "platform/types/hresult.h"
