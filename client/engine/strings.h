// Numbers of the client's English texts that are not event-log messages: status and quality
// texts, message boxes of the windows, and the menus, prompts, captions, labels, column headers
// and buttons of the main window and the dialogs. Event-log messages (15000-15999 information,
// 16000-16999 errors) and the engine's message boxes (10063-10071) are used by number.
//
// A command has its menu text under kTextMenu... and its status-bar prompt ("prompt" or
// "prompt\ntooltip") under the kTextPrompt... of the same name, 100 higher.
#pragma once

#include <span>

#include "platform/strings/string_table.h"
#include "platform/types/wintypes.h"

namespace vistel {

// The client's table (English), as registered when the engine is loaded.
std::span<const tx::strings::StringEntry> ClientStringTable();

// Message boxes of the item and server dialogs ("%1": item ID, "%2": error as "0x%08X").
constexpr UINT kTextValidationFailed = 10058;
constexpr UINT kTextValidationFailedAddAnyway = 10059;
constexpr UINT kTextErrorCodeUnresolved = 16029;
constexpr UINT kTextErrorCodeInvalid = 16030;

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

// Main window menus: the top-level titles and the Tools submenus.
constexpr UINT kTextMenuFile = 18000;
constexpr UINT kTextMenuEdit = 18001;
constexpr UINT kTextMenuView = 18002;
constexpr UINT kTextMenuTools = 18003;
constexpr UINT kTextMenuToolsServer = 18004;
constexpr UINT kTextMenuToolsGroup = 18005;
constexpr UINT kTextMenuToolsItem = 18006;
constexpr UINT kTextMenuHelp = 18007;

// Main window menus: the commands.
constexpr UINT kTextMenuNew = 18010;
constexpr UINT kTextMenuOpen = 18011;
constexpr UINT kTextMenuSave = 18012;
constexpr UINT kTextMenuSaveAs = 18013;
constexpr UINT kTextMenuRecentFile = 18014;  // placeholder of the empty recent-file list
constexpr UINT kTextMenuExit = 18015;
constexpr UINT kTextMenuNewServer = 18016;
constexpr UINT kTextMenuNewGroup = 18017;
constexpr UINT kTextMenuNewItem = 18018;
constexpr UINT kTextMenuCut = 18019;
constexpr UINT kTextMenuCopy = 18020;
constexpr UINT kTextMenuPaste = 18021;
constexpr UINT kTextMenuDelete = 18022;
constexpr UINT kTextMenuProperties = 18023;
constexpr UINT kTextMenuUpdateInterval = 18024;
constexpr UINT kTextMenuClearMessages = 18025;
constexpr UINT kTextMenuLogErrorsOnly = 18026;
constexpr UINT kTextMenuLogToFile = 18027;
constexpr UINT kTextMenuConnect = 18028;
constexpr UINT kTextMenuDisconnect = 18029;
constexpr UINT kTextMenuReconnect = 18030;
constexpr UINT kTextMenuGetErrorString = 18031;
constexpr UINT kTextMenuEnumerateGroups = 18032;
constexpr UINT kTextMenuGetGroupByName = 18033;
constexpr UINT kTextMenuCloneGroup = 18034;
constexpr UINT kTextMenuExportCsv = 18035;
constexpr UINT kTextMenuImportCsv = 18036;
constexpr UINT kTextMenuSetActive = 18037;
constexpr UINT kTextMenuSetInactive = 18038;
constexpr UINT kTextMenuSyncCacheRead = 18039;
constexpr UINT kTextMenuSyncDeviceRead = 18040;
constexpr UINT kTextMenuSyncWrite = 18041;
constexpr UINT kTextMenuAsync10CacheRead = 18042;
constexpr UINT kTextMenuAsync10DeviceRead = 18043;
constexpr UINT kTextMenuAsync10CacheRefresh = 18044;
constexpr UINT kTextMenuAsync10DeviceRefresh = 18045;
constexpr UINT kTextMenuAsync10Write = 18046;
constexpr UINT kTextMenuAsync20Read = 18047;
constexpr UINT kTextMenuAsync20CacheRefresh = 18048;
constexpr UINT kTextMenuAsync20DeviceRefresh = 18049;
constexpr UINT kTextMenuAsync20Write = 18050;
constexpr UINT kTextMenuAbout = 18051;

// Status-bar prompts of the commands.
constexpr UINT kTextPromptNew = 18110;
constexpr UINT kTextPromptOpen = 18111;
constexpr UINT kTextPromptSave = 18112;
constexpr UINT kTextPromptSaveAs = 18113;
constexpr UINT kTextPromptRecentFile = 18114;
constexpr UINT kTextPromptExit = 18115;
constexpr UINT kTextPromptNewServer = 18116;
constexpr UINT kTextPromptNewGroup = 18117;
constexpr UINT kTextPromptNewItem = 18118;
constexpr UINT kTextPromptCut = 18119;
constexpr UINT kTextPromptCopy = 18120;
constexpr UINT kTextPromptPaste = 18121;
constexpr UINT kTextPromptDelete = 18122;
constexpr UINT kTextPromptProperties = 18123;
constexpr UINT kTextPromptUpdateInterval = 18124;
constexpr UINT kTextPromptClearMessages = 18125;
constexpr UINT kTextPromptLogErrorsOnly = 18126;
constexpr UINT kTextPromptLogToFile = 18127;
constexpr UINT kTextPromptConnect = 18128;
constexpr UINT kTextPromptDisconnect = 18129;
constexpr UINT kTextPromptReconnect = 18130;
constexpr UINT kTextPromptGetErrorString = 18131;
constexpr UINT kTextPromptEnumerateGroups = 18132;
constexpr UINT kTextPromptGetGroupByName = 18133;
constexpr UINT kTextPromptCloneGroup = 18134;
constexpr UINT kTextPromptExportCsv = 18135;
constexpr UINT kTextPromptImportCsv = 18136;
constexpr UINT kTextPromptSetActive = 18137;
constexpr UINT kTextPromptSetInactive = 18138;
constexpr UINT kTextPromptSyncCacheRead = 18139;
constexpr UINT kTextPromptSyncDeviceRead = 18140;
constexpr UINT kTextPromptSyncWrite = 18141;
constexpr UINT kTextPromptAsync10CacheRead = 18142;
constexpr UINT kTextPromptAsync10DeviceRead = 18143;
constexpr UINT kTextPromptAsync10CacheRefresh = 18144;
constexpr UINT kTextPromptAsync10DeviceRefresh = 18145;
constexpr UINT kTextPromptAsync10Write = 18146;
constexpr UINT kTextPromptAsync20Read = 18147;
constexpr UINT kTextPromptAsync20CacheRefresh = 18148;
constexpr UINT kTextPromptAsync20DeviceRefresh = 18149;
constexpr UINT kTextPromptAsync20Write = 18150;
constexpr UINT kTextPromptAbout = 18151;

// Main window: status bar ("%d": items in the project; also the count of "Add Items"), item
// list and event log columns. The "Item ID" column stands in the item dialogs too.
constexpr UINT kTextItemCount = 18200;
constexpr UINT kTextColumnItemId = 18210;
constexpr UINT kTextColumnDataType = 18211;
constexpr UINT kTextColumnValue = 18212;
constexpr UINT kTextColumnTimestamp = 18213;
constexpr UINT kTextColumnQuality = 18214;
constexpr UINT kTextColumnUpdateCount = 18215;
constexpr UINT kTextColumnDate = 18220;
constexpr UINT kTextColumnTime = 18221;
constexpr UINT kTextColumnEvent = 18222;

// About box: the version ("V%d.%d%d.%d" from the file version), then the Unicode mark and, in a
// debug build, the debug mark.
constexpr UINT kTextAboutCaption = 18230;
constexpr UINT kTextAboutVersion = 18231;
constexpr UINT kTextAboutUnicode = 18232;
constexpr UINT kTextAboutDebug = 18233;

// Main window: document and file commands ("%1": the file's name; "%2": the reason). Filters are
// pairs of description and pattern, each ended by "|".
constexpr UINT kTextProductName = 18240;
constexpr UINT kTextUntitled = 18241;
constexpr UINT kTextSaveChanges = 18242;
constexpr UINT kTextProjectFilter = 18243;
constexpr UINT kTextCsvFilter = 18244;
constexpr UINT kTextExportCsvTitle = 18245;
constexpr UINT kTextImportCsvTitle = 18246;
constexpr UINT kTextOpenFailed = 18247;
constexpr UINT kTextSaveFailed = 18248;
constexpr UINT kTextExportFailed = 18249;

// Server property sheet and its pages.
constexpr UINT kTextServerSheetCaption = 18300;
constexpr UINT kTextPageGeneral = 18301;
constexpr UINT kTextPageStatus = 18302;
constexpr UINT kTextPageInterfaces = 18303;
constexpr UINT kTextRegisteredServers = 18310;
constexpr UINT kTextProgId = 18311;
constexpr UINT kTextNetwork = 18312;
constexpr UINT kTextRemoteMachine = 18313;
constexpr UINT kTextPing = 18314;
constexpr UINT kTextServersDa10 = 18320;
constexpr UINT kTextServersDa20 = 18321;
constexpr UINT kTextServersGeneral = 18322;
constexpr UINT kTextNetworkRoot = 18323;
constexpr UINT kTextNetworkUnknown = 18324;  // a resource without a remote name
constexpr UINT kTextErrorCaption = 18330;
constexpr UINT kTextNetworkEnumFailed = 18331;  // "%lu": the error code
constexpr UINT kTextPingBadAddress = 18340;
constexpr UINT kTextPingCaption = 18341;
constexpr UINT kTextPingStartFailed = 18342;  // "%s": the command line

// Status page: one line each, "%1" replaced by the value.
constexpr UINT kTextStatusProgId = 18350;
constexpr UINT kTextStatusRemoteMachine = 18351;
constexpr UINT kTextStatusVendor = 18352;
constexpr UINT kTextStatusStartTime = 18353;
constexpr UINT kTextStatusCurrentTime = 18354;
constexpr UINT kTextStatusLastUpdateTime = 18355;
constexpr UINT kTextStatusServerState = 18356;
constexpr UINT kTextStatusGroupCount = 18357;
constexpr UINT kTextStatusMajorVersion = 18358;
constexpr UINT kTextStatusMinorVersion = 18359;
constexpr UINT kTextStatusBuildNumber = 18360;
// Server states 1 to 5, and any other state.
constexpr UINT kTextStateRunning = 18361;
constexpr UINT kTextStateFailure = 18362;
constexpr UINT kTextStateNoConfig = 18363;
constexpr UINT kTextStateSuspended = 18364;
constexpr UINT kTextStateTest = 18365;
constexpr UINT kTextStateUnknown = 18366;
constexpr UINT kTextStatusUnavailable = 18367;

// Interfaces pages of servers and groups.
constexpr UINT kTextColumnInterface = 18370;
constexpr UINT kTextColumnRequired = 18371;
constexpr UINT kTextColumnSupported = 18372;
constexpr UINT kTextYes = 18373;
constexpr UINT kTextNo = 18374;
constexpr UINT kTextIfOpcServer = 18380;
constexpr UINT kTextIfBrowseServerAddressSpace = 18381;
constexpr UINT kTextIfServerPublicGroups = 18382;
constexpr UINT kTextIfPersistFile = 18383;
constexpr UINT kTextIfCommon = 18384;
constexpr UINT kTextIfItemProperties = 18385;
constexpr UINT kTextIfConnectionPointContainer = 18386;  // server and group pages
constexpr UINT kTextIfGroupStateMgt = 18387;
constexpr UINT kTextIfPublicGroupStateMgt = 18388;
constexpr UINT kTextIfItemMgt = 18389;
constexpr UINT kTextIfSyncIO = 18390;
constexpr UINT kTextIfAsyncIO = 18391;
constexpr UINT kTextIfDataObject = 18392;
constexpr UINT kTextIfAsyncIO2 = 18393;

// Group property sheet ("%d": the group's item count) and its general page.
constexpr UINT kTextGroupSheetCaption = 18400;
constexpr UINT kTextGroupSheetItemCount = 18401;
constexpr UINT kTextGroupName = 18410;
constexpr UINT kTextGroupUpdateRate = 18411;
constexpr UINT kTextGroupTimeBias = 18412;
constexpr UINT kTextGroupDeadband = 18413;
constexpr UINT kTextGroupLanguageId = 18414;
constexpr UINT kTextGroupActive = 18415;
constexpr UINT kTextGroupNotification = 18416;
// Update notification choices, in the order of their values 0, 1, 2.
constexpr UINT kTextNotifyOpc10NoTime = 18420;
constexpr UINT kTextNotifyOpc10Time = 18421;
constexpr UINT kTextNotifyOpc20 = 18422;

// Server tool dialogs: Get Error String, Enumerate Groups, Group By Name.
constexpr UINT kTextErrorStringCaption = 18450;
constexpr UINT kTextErrorCode = 18451;
constexpr UINT kTextErrorDescription = 18452;
constexpr UINT kTextEnumGroupsCaption = 18460;
constexpr UINT kTextEnumScope = 18461;
constexpr UINT kTextScopePrivate = 18462;
constexpr UINT kTextScopePublic = 18463;
constexpr UINT kTextScopeAll = 18464;
constexpr UINT kTextEnumBy = 18465;
constexpr UINT kTextEnumByObject = 18466;
constexpr UINT kTextEnumByName = 18467;
constexpr UINT kTextEnumList = 18468;
constexpr UINT kTextGroupStateFrame = 18469;
constexpr UINT kTextGroupByNameCaption = 18470;
constexpr UINT kTextGroupByNameName = 18471;
// The read-only group state fields of Enumerate Groups and Group By Name.
constexpr UINT kTextStateName = 18480;
constexpr UINT kTextStateUpdateRate = 18481;
constexpr UINT kTextStateTimeBias = 18482;
constexpr UINT kTextStateDeadband = 18483;
constexpr UINT kTextStateLanguageId = 18484;
constexpr UINT kTextStateActive = 18485;

// Item dialogs: Add Items. Access path, item ID and data type labels and the previous and next
// tool tips stand in Item Properties too.
constexpr UINT kTextAddItemsCaption = 18500;
constexpr UINT kTextAccessPath = 18501;
constexpr UINT kTextItemId = 18502;
constexpr UINT kTextDataType = 18503;
constexpr UINT kTextAddItemsActive = 18504;
constexpr UINT kTextAutoValidate = 18505;
constexpr UINT kTextBrowseFlat = 18506;
constexpr UINT kTextBranchFilter = 18507;
constexpr UINT kTextLeafFilter = 18508;
constexpr UINT kTextTypeFilter = 18509;
constexpr UINT kTextAccessFilter = 18510;
// Access rights filter choices 0 to 3.
constexpr UINT kTextAccessAny = 18511;
constexpr UINT kTextAccessReadOnly = 18512;
constexpr UINT kTextAccessWriteOnly = 18513;
constexpr UINT kTextAccessReadWrite = 18514;
constexpr UINT kTextPreviousItem = 18520;
constexpr UINT kTextNextItem = 18521;
constexpr UINT kTextNewItem = 18522;
constexpr UINT kTextDuplicateItem = 18523;
constexpr UINT kTextDeleteItem = 18524;
constexpr UINT kTextValidateItem = 18525;
constexpr UINT kTextAddLeaves = 18526;
constexpr UINT kTextAddAllTags = 18527;

// Item dialogs: Duplicate Items, Item Properties, Write Values, View Update Interval.
constexpr UINT kTextDuplicateCaption = 18540;
constexpr UINT kTextDuplicateCount = 18541;
constexpr UINT kTextItemPropertiesCaption = 18550;
constexpr UINT kTextItemPropertiesActive = 18551;
constexpr UINT kTextAdvanced = 18552;
constexpr UINT kTextColumnPropertyId = 18553;
constexpr UINT kTextColumnPropertyDescription = 18554;
constexpr UINT kTextColumnPropertyValue = 18555;
constexpr UINT kTextSyncWriteCaption = 18560;
constexpr UINT kTextAsync10WriteCaption = 18561;
constexpr UINT kTextAsync20WriteCaption = 18562;
constexpr UINT kTextColumnCurrentValue = 18563;
constexpr UINT kTextColumnWriteValue = 18564;
constexpr UINT kTextUpdateIntervalCaption = 18570;
constexpr UINT kTextUpdateInterval = 18571;

// Buttons shared by the dialogs.
constexpr UINT kTextButtonOk = 18900;
constexpr UINT kTextButtonCancel = 18901;
constexpr UINT kTextButtonApply = 18902;

// Field checks of the dialogs ("%1", "%2": the limits of the range).
constexpr UINT kTextParseInteger = 18950;
constexpr UINT kTextParseIntegerRange = 18951;
constexpr UINT kTextParseReal = 18952;
constexpr UINT kTextParseRealRange = 18953;
constexpr UINT kTextParseTextLength = 18954;  // "%1": the most characters allowed

}  // namespace vistel
