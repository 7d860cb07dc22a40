// Numbers of the client's texts that are not event-log messages or message boxes.
#pragma once

#include "platform/types/wintypes.h"

namespace vistel {

constexpr UINT kTextLoadingProject = 17000;
constexpr UINT kTextUnloadingProject = 17001;
constexpr UINT kTextConnecting = 17002;
constexpr UINT kTextDisconnecting = 17003;
constexpr UINT kTextAddingItems = 17004;
constexpr UINT kTextReady = 17005;

constexpr UINT kTextQualityBad = 17100;
constexpr UINT kTextQualityConfigError = 17101;
constexpr UINT kTextQualityNotConnected = 17102;
constexpr UINT kTextQualityDeviceFailure = 17103;
constexpr UINT kTextQualitySensorFailure = 17104;
constexpr UINT kTextQualityLastKnown = 17105;
constexpr UINT kTextQualityCommFailure = 17106;
constexpr UINT kTextQualityOutOfService = 17107;
constexpr UINT kTextQualityUncertain = 17108;
constexpr UINT kTextQualityLastUsable = 17109;
constexpr UINT kTextQualitySensorCal = 17110;
constexpr UINT kTextQualityEguExceeded = 17111;
constexpr UINT kTextQualitySubNormal = 17112;
constexpr UINT kTextQualityGood = 17113;
constexpr UINT kTextQualityLocalOverride = 17114;
constexpr UINT kTextQualityNoValue = 17115;

}  // namespace vistel
