// Everything of the COM layer in one include: object model, standard interfaces, activation,
// memory blocks, streams and component categories.
#pragma once

#include "platform/com/activation.h"
#include "platform/com/categories.h"
#include "platform/com/classfactory.h"
#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/dataobject.h"
#include "platform/com/enumerators.h"
#include "platform/com/errors.h"
#include "platform/com/globalmem.h"
#include "platform/com/object.h"
#include "platform/com/persist.h"
#include "platform/com/stream.h"
#include "platform/com/unknown.h"
#include "platform/types/taskmem.h"
