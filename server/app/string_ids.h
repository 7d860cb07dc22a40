// Numbers of the server's user-interface texts in its string table (server_strings.cpp), grouped
// by the window that shows them. Every language's table uses these numbers.
//
// Not named here, because they have a name elsewhere:
// - command ids (57600 New, 32771 Monitor, ...) are in server/presenter/commands.h; the table
//   holds each command's status-bar prompt, "prompt\ntooltip", under the command's number, and
//   its menu text under an IDS_MENU_ number below;
// - the model's messages (63019-63026, 63040) are in server/model/doc.h, the CSV messages
//   (63027-63029, 63037, 63038) in server/files/csv/csv_file.h, and the start-up and exit
//   messages (63033, 63059) in server/app/app.h.
// Texts the windows' Chinese user interface names by number keep that number; the others take
// numbers from 40000 to 40999, which no command or resource uses.
#pragma once

#include "platform/types/wintypes.h"

// Main frame: the document template, whose fields, separated by "\n", are window title, document
// name, new-file name, file filter, extension, registry type and type name.
constexpr UINT IDS_DOC_TEMPLATE = 104;
constexpr UINT IDS_APP_TITLE = 57344;
// The title of a document that has no file yet.
constexpr UINT IDS_UNTITLED = 40060;
// The question before a modified document is closed ("%1": the document's title).
constexpr UINT IDS_ASK_TO_SAVE = 40061;

// Main frame menus: the top-level titles.
constexpr UINT IDS_MENU_FILE = 40000;
constexpr UINT IDS_MENU_ADD = 40001;
constexpr UINT IDS_MENU_EDIT = 40002;
constexpr UINT IDS_MENU_VIEW = 40003;
constexpr UINT IDS_MENU_TOOLS = 40004;
constexpr UINT IDS_MENU_HELP = 40005;
// Main frame menus: the items, with their accelerator mark and shortcut.
constexpr UINT IDS_MENU_FILE_NEW = 40010;
constexpr UINT IDS_MENU_FILE_OPEN = 40011;
constexpr UINT IDS_MENU_FILE_SAVE = 40012;
constexpr UINT IDS_MENU_FILE_SAVE_AS = 40013;
constexpr UINT IDS_MENU_FILE_IMPORT_CSV = 40014;
constexpr UINT IDS_MENU_FILE_REIMPORT_CSV = 40015;
constexpr UINT IDS_MENU_FILE_EXPORT_CSV = 40016;
constexpr UINT IDS_MENU_FILE_REEXPORT_CSV = 40017;
// Placeholder of the recent-file list while it is empty.
constexpr UINT IDS_MENU_FILE_RECENT = 40018;
constexpr UINT IDS_MENU_FILE_EXIT = 40019;
constexpr UINT IDS_MENU_ADD_DRIVER = 40020;
constexpr UINT IDS_MENU_ADD_DEVICE = 40021;
constexpr UINT IDS_MENU_ADD_GROUP = 40022;
constexpr UINT IDS_MENU_ADD_TAG = 40023;
constexpr UINT IDS_MENU_ADD_MULTI_COPY = 40024;
constexpr UINT IDS_MENU_EDIT_CLONE = 40025;
constexpr UINT IDS_MENU_EDIT_DELETE = 40026;
constexpr UINT IDS_MENU_EDIT_WRITE_VALUE = 40027;
constexpr UINT IDS_MENU_EDIT_PROPERTIES = 40028;
constexpr UINT IDS_MENU_VIEW_MONITOR = 40029;
constexpr UINT IDS_MENU_VIEW_LANGUAGE = 40030;
constexpr UINT IDS_MENU_VIEW_STATUS_BAR = 40031;
constexpr UINT IDS_MENU_TOOLS_REGISTER = 40032;
constexpr UINT IDS_MENU_TOOLS_UNREGISTER = 40033;
constexpr UINT IDS_MENU_TOOLS_DCOM_CONFIG = 40034;
constexpr UINT IDS_MENU_TOOLS_TEST_CLIENT = 40035;
constexpr UINT IDS_MENU_TOOLS_PING = 40036;
constexpr UINT IDS_MENU_HELP_DOCUMENT = 40037;
constexpr UINT IDS_MENU_HELP_ABOUT = 40038;
constexpr UINT IDS_MENU_HELP_COMPLIANCE_REPORT = 40039;
// Main frame menus: the tray icon's menu and tooltip.
constexpr UINT IDS_MENU_TRAY_ABOUT = 40050;
constexpr UINT IDS_MENU_TRAY_EXIT = 40051;
constexpr UINT IDS_TRAY_TOOLTIP = 40052;

// Main frame: status bar. The two sizing texts give the width of their panes.
constexpr UINT IDS_IDLE_MESSAGE = 57345;
constexpr UINT IDS_PANE_WELCOME = 61204;
constexpr UINT IDS_PANE_LIMIT_WIDTH = 32786;
constexpr UINT IDS_PANE_TOTAL_WIDTH = 32783;
constexpr UINT IDS_TAG_TOTAL = 63035;  // "%d": TagTotal
constexpr UINT IDS_TAG_LIMIT = 63036;  // "%d": the tag limit

// Main frame: tag list column headers and messages.
constexpr UINT IDS_COLUMN_TAG_NAME = 63045;
constexpr UINT IDS_COLUMN_REGISTER_TYPE = 63046;
constexpr UINT IDS_COLUMN_REGISTER_ADDRESS = 63047;
constexpr UINT IDS_COLUMN_SCALING = 63048;
constexpr UINT IDS_COLUMN_VALUE = 63049;
constexpr UINT IDS_COLUMN_DESCRIPTION = 63051;
constexpr UINT IDS_TAG_READ_ONLY = 63043;

// Driver dialog.
constexpr UINT IDS_DRIVER_DLG_CAPTION = 40100;
constexpr UINT IDS_DRIVER_DLG_PROTOCOLS = 40101;
constexpr UINT IDS_DRIVER_DLG_DRIVERS = 40102;
constexpr UINT IDS_DRIVER_DLG_ADD = 40103;
constexpr UINT IDS_DRIVER_DLG_MODIFY = 40104;
constexpr UINT IDS_DRIVER_DLG_DELETE = 40105;
constexpr UINT IDS_COLUMN_DRIVER_NAME = 63015;
constexpr UINT IDS_COLUMN_PROTOCOL = 63016;
constexpr UINT IDS_COLUMN_DRIVER_PARAMETER = 63017;
constexpr UINT IDS_COLUMN_USE_COUNT = 63018;
constexpr UINT IDS_SELECT_PROTOCOL = 63034;
constexpr UINT IDS_SELECT_DRIVER_TO_MODIFY = 63039;
constexpr UINT IDS_ADD_DRIVER_FIRST = 63042;

// Serial settings dialog. The caption is the protocol's name followed by the caption text.
constexpr UINT IDS_SERIAL_DLG_CAPTION = 40120;
constexpr UINT IDS_SERIAL_DLG_SETTINGS = 40121;
constexpr UINT IDS_SERIAL_DLG_PORT = 40122;
constexpr UINT IDS_SERIAL_DLG_PORT_ABOVE_9 = 40123;
constexpr UINT IDS_SERIAL_DLG_BAUD_RATE = 40124;
constexpr UINT IDS_SERIAL_DLG_DATA_BITS = 40125;
constexpr UINT IDS_SERIAL_DLG_STOP_BITS = 40126;
constexpr UINT IDS_SERIAL_DLG_PARITY = 40127;
constexpr UINT IDS_SERIAL_DLG_FLOW_CONTROL = 40128;
constexpr UINT IDS_SERIAL_DLG_TIMEOUT = 40129;

// Network settings dialog. The caption is the protocol's name followed by the caption text.
constexpr UINT IDS_NETWORK_DLG_CAPTION = 40140;
constexpr UINT IDS_NETWORK_DLG_SETTINGS = 40141;
constexpr UINT IDS_NETWORK_DLG_IP_ADDRESS = 40142;
constexpr UINT IDS_NETWORK_DLG_PORT = 40143;
constexpr UINT IDS_NETWORK_DLG_TIMEOUT = 40144;
constexpr UINT IDS_NETWORK_DLG_DEFAULTS = 40145;

// Device dialog.
constexpr UINT IDS_DEVICE_DLG_CAPTION = 40160;
constexpr UINT IDS_DEVICE_DLG_NAME = 40161;
constexpr UINT IDS_DEVICE_DLG_DRIVER = 40162;
constexpr UINT IDS_DEVICE_DLG_STATION = 40163;
constexpr UINT IDS_DEVICE_DLG_SCAN_TIME = 40164;
constexpr UINT IDS_DEVICE_DLG_WORD_SWAP = 40165;
constexpr UINT IDS_DEVICE_DLG_PACKET = 40166;
constexpr UINT IDS_DEVICE_DLG_SIMULATE = 40167;

// Group dialog.
constexpr UINT IDS_GROUP_DLG_CAPTION = 40180;
constexpr UINT IDS_GROUP_DLG_NAME = 40181;

// Tag property sheet: caption and basic page.
constexpr UINT IDS_TAG_SHEET_CAPTION = 61207;
constexpr UINT IDS_TAG_PAGE_CAPTION = 40200;
constexpr UINT IDS_TAG_PAGE_NAME = 40201;
constexpr UINT IDS_TAG_PAGE_DESCRIPTION = 40202;
constexpr UINT IDS_TAG_PAGE_REGISTER_TYPE = 40203;
constexpr UINT IDS_TAG_PAGE_ACCESS = 40204;
constexpr UINT IDS_TAG_PAGE_READ_ONLY = 40205;
constexpr UINT IDS_TAG_PAGE_READ_WRITE = 40206;
constexpr UINT IDS_TAG_PAGE_DATA_TYPE = 40207;
constexpr UINT IDS_TAG_PAGE_BYTE_COUNT = 40208;
constexpr UINT IDS_TAG_PAGE_ADDRESS = 40209;
constexpr UINT IDS_TAG_PAGE_SUB_ADDRESS = 40210;
constexpr UINT IDS_TAG_PAGE_SHIFT_ADDRESS = 40211;
constexpr UINT IDS_TAG_PAGE_SIMULATION = 40212;
// The simulation signals in SimType order (0, 1, 2).
constexpr UINT IDS_TAG_PAGE_SIM_SINE = 40213;
constexpr UINT IDS_TAG_PAGE_SIM_RAMP = 40214;
constexpr UINT IDS_TAG_PAGE_SIM_RANDOM = 40215;

// Scaling page. The minimum and maximum labels stand in both frames.
constexpr UINT IDS_SCALING_PAGE_CAPTION = 40240;
constexpr UINT IDS_SCALING_PAGE_NONE = 40241;
constexpr UINT IDS_SCALING_PAGE_LINEAR = 40242;
constexpr UINT IDS_SCALING_PAGE_SQUARE_ROOT = 40243;
constexpr UINT IDS_SCALING_PAGE_RAW = 40244;
constexpr UINT IDS_SCALING_PAGE_ENGINEERING = 40245;
constexpr UINT IDS_SCALING_PAGE_MINIMUM = 40246;
constexpr UINT IDS_SCALING_PAGE_MAXIMUM = 40247;
constexpr UINT IDS_SCALING_PAGE_UNIT = 40248;

// Multi-copy dialog.
constexpr UINT IDS_MULTI_COPY_DLG_CAPTION = 40260;
constexpr UINT IDS_MULTI_COPY_DLG_SOURCE = 40261;
constexpr UINT IDS_MULTI_COPY_DLG_START_OFFSET = 40262;
constexpr UINT IDS_MULTI_COPY_DLG_COUNT = 40263;

// Write value dialog: caption ("%s": the tag's name), button, prompts by data type, messages.
constexpr UINT IDS_WRITE_VALUE_CAPTION = 63052;
constexpr UINT IDS_WRITE_VALUE_WRITE = 40270;
constexpr UINT IDS_WRITE_PROMPT_BOOL = 63053;
constexpr UINT IDS_WRITE_PROMPT_INTEGER = 63054;
constexpr UINT IDS_WRITE_PROMPT_UNSIGNED = 63055;
constexpr UINT IDS_WRITE_PROMPT_REAL = 63056;
constexpr UINT IDS_WRITE_PROMPT_ANY = 63057;
constexpr UINT IDS_WRITE_VALUE_EMPTY = 63041;
constexpr UINT IDS_WRITE_VALUE_UNCONVERTIBLE = 63032;

// Tools: registration, help file, the console dialog and its output window.
constexpr UINT IDS_UNREGISTER_SUCCEEDED = 63030;
constexpr UINT IDS_REGISTER_SUCCEEDED = 63031;
constexpr UINT IDS_COM_ERROR_CAPTION = 40300;
constexpr UINT IDS_HELP_FILE = 61206;
constexpr UINT IDS_CONSOLE_DLG_CAPTION = 40310;
constexpr UINT IDS_CONSOLE_DLG_FRAME = 40311;
constexpr UINT IDS_CONSOLE_DLG_COMMAND = 40312;
constexpr UINT IDS_CONSOLE_DLG_EXAMPLE = 40313;
constexpr UINT IDS_CONSOLE_DLG_RUN = 40314;
constexpr UINT IDS_CONSOLE_OUTPUT_CAPTION = 40315;
constexpr UINT IDS_CONSOLE_START_FAILED = 40316;  // "%s": the command line

// Options: the language dialog and the message when no chosen language could be loaded.
constexpr UINT IDS_LANGUAGE_DLG_CAPTION = 40330;
constexpr UINT IDS_LANGUAGE_DLG_FRAME = 40331;
constexpr UINT IDS_LANGUAGE_DLG_LANGUAGE = 40332;
constexpr UINT IDS_LANGUAGE_DLG_DEFAULT = 40333;
constexpr UINT IDS_DEFAULT_LANGUAGE_CHOSEN = 63058;

// About box. The build line takes the build date ("%s").
constexpr UINT IDS_ABOUT_CAPTION = 40340;
constexpr UINT IDS_ABOUT_PRODUCT = 40341;
constexpr UINT IDS_ABOUT_BUILD = 40342;

// Texts shared by several dialogs.
constexpr UINT IDS_BUTTON_OK = 40900;
constexpr UINT IDS_BUTTON_CANCEL = 40901;
constexpr UINT IDS_BUTTON_APPLY = 40902;
constexpr UINT IDS_UNIT_MILLISECONDS = 40903;
// The frame around the driver name in the serial and network dialogs.
constexpr UINT IDS_DRIVER_NAME_FRAME = 40904;

// Field checks of the dialogs ("%1", "%2": the limits of the range).
constexpr UINT IDS_PARSE_INTEGER = 40950;
constexpr UINT IDS_PARSE_INTEGER_RANGE = 40951;
constexpr UINT IDS_PARSE_REAL = 40952;
constexpr UINT IDS_PARSE_REAL_RANGE = 40953;
constexpr UINT IDS_PARSE_TEXT_LENGTH = 40954;  // "%1": the most characters allowed

// Problems of a protocol definition or project file that was read ("%1": the file's path).
constexpr UINT IDS_FILE_CANNOT_READ = 63100;  // "%2": the system's reason
constexpr UINT IDS_FILE_NOT_REGULAR = 63101;
constexpr UINT IDS_FILE_TOO_LARGE = 63102;   // "%2": the most bytes read
constexpr UINT IDS_PROJECT_NOT_XML = 63103;  // "%2": the parser's reason
constexpr UINT IDS_PROJECT_NO_ROOT = 63104;
constexpr UINT IDS_PROJECT_TOO_DEEP = 63105;          // "%2": the deepest nesting read
constexpr UINT IDS_PROJECT_TAGS_LEFT_OUT = 63106;     // "%2": how many, "%3": their names
constexpr UINT IDS_PROJECT_DRIVERS_LEFT_OUT = 63107;  // "%2": the drivers and why
constexpr UINT IDS_PROTOCOL_NOT_XML = 63108;          // "%2": the parser's reason
constexpr UINT IDS_PROTOCOL_NO_DEFINITION = 63109;
constexpr UINT IDS_PLUGIN_NOT_LOADED = 63110;  // "%2": the plug-in's path
