// Command ids of the main window: menu items, toolbar buttons, accelerators and the tray menu.
// The string table holds each command's status-bar prompt ("prompt\ntooltip") under the
// command's number; its menu text has an IDS_MENU_ id of its own (server/app/string_ids.h).
#pragma once

#include "platform/types/wintypes.h"

// A separator in a menu built from a list of command ids.
constexpr UINT ID_SEPARATOR = 0;

// File menu.
constexpr UINT ID_FILE_NEW = 57600;
constexpr UINT ID_FILE_OPEN = 57601;
constexpr UINT ID_FILE_SAVE = 57603;
constexpr UINT ID_FILE_SAVE_AS = 57604;
constexpr UINT ID_FILE_IMPORT_CSV = 32798;
constexpr UINT ID_FILE_REIMPORT_CSV = 32799;
constexpr UINT ID_FILE_EXPORT_CSV = 32800;
constexpr UINT ID_FILE_REEXPORT_CSV = 32802;
// The recent-file entries take four consecutive ids from the first.
constexpr UINT ID_FILE_MRU_FILE1 = 57616;
constexpr UINT ID_FILE_MRU_COUNT = 4;
constexpr UINT ID_APP_EXIT = 57665;

// Add menu.
constexpr UINT ID_ADD_DRIVER = 32919;
constexpr UINT ID_ADD_DEVICE = 32772;
constexpr UINT ID_ADD_GROUP = 32773;
constexpr UINT ID_ADD_TAG = 32774;
constexpr UINT ID_MULTI_COPY = 32795;

// Edit menu.
constexpr UINT ID_EDIT_CLONE = 57634;
constexpr UINT ID_EDIT_DELETE = 32785;
constexpr UINT ID_WRITE_VALUE = 32905;
constexpr UINT ID_PROPERTIES = 32777;

// View menu.
constexpr UINT ID_MONITOR = 32771;
constexpr UINT ID_LANGUAGE = 32929;
constexpr UINT ID_VIEW_STATUS_BAR = 59393;

// Tools menu.
constexpr UINT ID_REGISTER_SERVER = 32902;
constexpr UINT ID_UNREGISTER_SERVER = 32904;
constexpr UINT ID_DCOM_CONFIG = 32903;
constexpr UINT ID_TEST_CLIENT = 32807;
constexpr UINT ID_PING = 32909;

// Help menu.
constexpr UINT ID_HELP_DOCUMENT = 32805;
constexpr UINT ID_APP_ABOUT = 57664;
constexpr UINT ID_COMPLIANCE_REPORT = 32928;

// Tray icon menu.
constexpr UINT ID_TRAY_ABOUT = 101;
constexpr UINT ID_TRAY_EXIT = 32794;
