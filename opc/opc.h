// All OPC declarations in one include.
#pragma once

#include "opc/categories.h"
#include "opc/common.h"
#include "opc/da.h"
#include "opc/errors.h"
#include "opc/streams.h"
