/*
 * Holds the built-in user-interface texts and turns a number into text in the encoding a caller
 * needs. RegisterServerStrings hands the tables to the platform string table and must come first,
 * because Find asks that table and not kBuiltInTables. Both string getters go through Find, which
 * tries the current language and then Chinese, and differ only in the final conversion. The model
 * gets its texts through the GBK getter, installed as a callback. The two table functions bypass
 * registration and read kBuiltInTables directly, so they know nothing of tables that a language
 * library brings at run time.
 */
#include "server/app/server_strings.h"

#include "platform/types/codepage.h"
#include "server/app/app.h"
#include "server/app/string_ids.h"
#include "server/files/csv/csv_file.h"
#include "server/model/doc.h"

namespace {

using tx::strings::StringEntry;

// The Simplified Chinese table, complete: every number the server uses has its text here, and
// a text missing from another language falls back to this one. Sorted by number.
const StringEntry kChinese[] = {
    {IDS_DOC_TEMPLATE,
     u"Tarvex OPC服务器\n\n\nTarvex Files (*.scd)\n.scd\nTarvex.Document\nTarvex文件"},
    // Status-bar prompts by command id: "prompt\ntooltip".
    {32770, u"显示或者隐藏状态条\n触发状态条"},
    {32771, u"监控设备的状态，方便调试。\n监控"},                               // Monitor
    {32772, u"添加新设备，主要目的是用来设置和设备通信的参数\n添加设备"},       // Add device
    {32773, u"添加一个新组（组的作用类似于文件夹）\n添加组"},                   // Add group
    {32774, u"添加新标签(Tag和设备的物理地址是一一对应的映射关系)\n添加标签"},  // Add tag
    {32777, u"属性"},                                                           // Properties
    {IDS_PANE_TOTAL_WIDTH, u"标签总数: 63335  "},
    {32785, u"删除当前选择的对象\n删除"},  // Delete
    {IDS_PANE_LIMIT_WIDTH, u"最大点数：    63335"},
    {32795, u"多重复制当前Tag\n多重复制"},                           // Multi-copy
    {32798, u"导入CSV文件，类似于Exel的文件\n导入CSV文件"},          // Import CSV
    {32799, u"重新导入最近使用的CSV 文件\n重新导入CSV"},             // Re-import CSV
    {32800, u"作为CSV文件导出\n导出CSV"},                            // Export CSV
    {32802, u"重新导出最近使用的CSV文件\n重新导出CSV"},              // Re-export CSV
    {32805, u"显示Tarvex OPC服务器的特性"},                          // Help document
    {32807, u"启动OPC客户端测试程序Vistel\nOPC客户端程序"},          // Test client
    {32902, u"注册OPC服务器"},                                       // Register server
    {32903, u"启用DCOM配置"},                                        // DCOM configuration
    {32904, u"注销OPC服务器"},                                       // Unregister server
    {32905, u"对当前标签写值，方便调试。"},                          // Write value
    {32909, u"用于测试网络的状态"},                                  // Ping
    {32919, u"至少添加一个新驱动以后，才能添加新设备\n添加新驱动"},  // Add driver
    {32928, u"OPC基金会CTT测试工具测试报告"},                        // Compliance report
    {32929, u"切换到其它语言\n切换语言"},                            // Language
    // Main frame menus.
    {IDS_MENU_FILE, u"文件(&F)"},
    {IDS_MENU_ADD, u"添加(&A)"},
    {IDS_MENU_EDIT, u"编辑(&E)"},
    {IDS_MENU_VIEW, u"查看(&V)"},
    {IDS_MENU_TOOLS, u"工具"},
    {IDS_MENU_HELP, u"帮助(&H)"},
    {IDS_MENU_FILE_NEW, u"新建(&N)\tCtrl+N"},
    {IDS_MENU_FILE_OPEN, u"打开(&O)...\tCtrl+O"},
    {IDS_MENU_FILE_SAVE, u"保存(&S)\tCtrl+S"},
    {IDS_MENU_FILE_SAVE_AS, u"另存为(&A)..."},
    {IDS_MENU_FILE_IMPORT_CSV, u"导入CSV文件(&C)..."},
    {IDS_MENU_FILE_REIMPORT_CSV, u"重新导入CSV文件(&m)"},
    {IDS_MENU_FILE_EXPORT_CSV, u"导出CSV文件(&E)..."},
    {IDS_MENU_FILE_REEXPORT_CSV, u"重新导出CSV文件(&p)"},
    {IDS_MENU_FILE_RECENT, u"最近文件"},
    {IDS_MENU_FILE_EXIT, u"退出(&x)"},
    {IDS_MENU_ADD_DRIVER, u"添加驱动..."},
    {IDS_MENU_ADD_DEVICE, u"添加设备(&D)...\tCtrl+D"},
    {IDS_MENU_ADD_GROUP, u"添加组(&G)...\tCtrl+G"},
    {IDS_MENU_ADD_TAG, u"添加标签(&T)...\tCtrl+T"},
    {IDS_MENU_ADD_MULTI_COPY, u"多重复制标签(&M)...\tCtrl+M"},
    {IDS_MENU_EDIT_CLONE, u"克隆(&C)\tCtrl+C"},
    {IDS_MENU_EDIT_DELETE, u"删除(&D)\tDel"},
    {IDS_MENU_EDIT_WRITE_VALUE, u"写值..."},
    {IDS_MENU_EDIT_PROPERTIES, u"属性(&o)...\tCtrl+P"},
    {IDS_MENU_VIEW_MONITOR, u"监控(&M)"},
    {IDS_MENU_VIEW_LANGUAGE, u"语言选项..."},
    {IDS_MENU_VIEW_STATUS_BAR, u"状态条(&S)"},
    {IDS_MENU_TOOLS_REGISTER, u"注册OPC服务器"},
    {IDS_MENU_TOOLS_UNREGISTER, u"注销OPC服务器"},
    {IDS_MENU_TOOLS_DCOM_CONFIG, u"DCOM配置..."},
    {IDS_MENU_TOOLS_TEST_CLIENT, u"OPC客户端..."},
    {IDS_MENU_TOOLS_PING, u"运行Ping指令..."},
    {IDS_MENU_HELP_DOCUMENT, u"帮助文档(&H)..."},
    {IDS_MENU_HELP_ABOUT, u"关于Tarvex服务器(&A)..."},
    {IDS_MENU_HELP_COMPLIANCE_REPORT, u"Compliance Test报告(CTT)..."},
    {IDS_MENU_TRAY_ABOUT, u"关于Tarvex服务器"},
    {IDS_MENU_TRAY_EXIT, u"退出"},
    {IDS_TRAY_TOOLTIP, u"Tarvex"},
    {IDS_UNTITLED, u"无标题"},
    {IDS_ASK_TO_SAVE, u"是否保存对 %1 的更改?"},
    // Driver dialog.
    {IDS_DRIVER_DLG_CAPTION, u"驱动设置"},
    {IDS_DRIVER_DLG_PROTOCOLS, u"支持的驱动列表"},
    {IDS_DRIVER_DLG_DRIVERS, u"已添加驱动列表"},
    {IDS_DRIVER_DLG_ADD, u"添加..."},
    {IDS_DRIVER_DLG_MODIFY, u"修改..."},
    {IDS_DRIVER_DLG_DELETE, u"删除"},
    // Serial settings dialog.
    {IDS_SERIAL_DLG_CAPTION, u"设置串口通信参数"},
    {IDS_SERIAL_DLG_SETTINGS, u"通信参数"},
    {IDS_SERIAL_DLG_PORT, u"串口："},
    {IDS_SERIAL_DLG_PORT_ABOVE_9, u"输入大于9的串口号："},
    {IDS_SERIAL_DLG_BAUD_RATE, u"波特率："},
    {IDS_SERIAL_DLG_DATA_BITS, u"数据位："},
    {IDS_SERIAL_DLG_STOP_BITS, u"停止位："},
    {IDS_SERIAL_DLG_PARITY, u"校验位："},
    {IDS_SERIAL_DLG_FLOW_CONTROL, u"流控制："},
    {IDS_SERIAL_DLG_TIMEOUT, u"超时时间："},
    // Network settings dialog.
    {IDS_NETWORK_DLG_CAPTION, u"网口通信参数设置"},
    {IDS_NETWORK_DLG_SETTINGS, u"通讯参数"},
    {IDS_NETWORK_DLG_IP_ADDRESS, u"IP 地址："},
    {IDS_NETWORK_DLG_PORT, u"端口号："},
    {IDS_NETWORK_DLG_TIMEOUT, u"网络超时时间："},
    {IDS_NETWORK_DLG_DEFAULTS, u"默认设置"},
    // Device dialog.
    {IDS_DEVICE_DLG_CAPTION, u"设备属性"},
    {IDS_DEVICE_DLG_NAME, u"设备名称："},
    {IDS_DEVICE_DLG_DRIVER, u"已添加驱动："},
    {IDS_DEVICE_DLG_STATION, u"站号："},
    {IDS_DEVICE_DLG_SCAN_TIME, u"数据刷新时间："},
    {IDS_DEVICE_DLG_WORD_SWAP, u"交换高低字"},
    {IDS_DEVICE_DLG_PACKET, u"启用组包通讯功能 "},
    {IDS_DEVICE_DLG_SIMULATE, u"仿真访问I/O设备(注意：并不实际访问物理设备。)"},
    // Group dialog.
    {IDS_GROUP_DLG_CAPTION, u"添加组"},
    {IDS_GROUP_DLG_NAME, u"组名："},
    // Tag property sheet: basic page.
    {IDS_TAG_PAGE_CAPTION, u"基本属性"},
    {IDS_TAG_PAGE_NAME, u"Tag名称："},
    {IDS_TAG_PAGE_DESCRIPTION, u"描述："},
    {IDS_TAG_PAGE_REGISTER_TYPE, u"寄存器类型："},
    {IDS_TAG_PAGE_ACCESS, u"读写属性："},
    {IDS_TAG_PAGE_READ_ONLY, u"只读"},
    {IDS_TAG_PAGE_READ_WRITE, u"可读可写"},
    {IDS_TAG_PAGE_DATA_TYPE, u"数据类型："},
    {IDS_TAG_PAGE_BYTE_COUNT, u"字节个数："},
    {IDS_TAG_PAGE_ADDRESS, u"地址："},
    {IDS_TAG_PAGE_SUB_ADDRESS, u"子地址："},
    {IDS_TAG_PAGE_SHIFT_ADDRESS, u"偏移地址："},
    {IDS_TAG_PAGE_SIMULATION, u"仿真信号类型："},
    {IDS_TAG_PAGE_SIM_SINE, u"Sine"},
    {IDS_TAG_PAGE_SIM_RAMP, u"Ramp"},
    {IDS_TAG_PAGE_SIM_RANDOM, u"Random"},
    // Tag property sheet: scaling page.
    {IDS_SCALING_PAGE_CAPTION, u"比例缩放"},
    {IDS_SCALING_PAGE_NONE, u"无"},
    {IDS_SCALING_PAGE_LINEAR, u"线形(&L)"},
    {IDS_SCALING_PAGE_SQUARE_ROOT, u"平方根(&S)"},
    {IDS_SCALING_PAGE_RAW, u"原始数据"},
    {IDS_SCALING_PAGE_ENGINEERING, u"工程数据"},
    {IDS_SCALING_PAGE_MINIMUM, u"最小值："},
    {IDS_SCALING_PAGE_MAXIMUM, u"最大值："},
    {IDS_SCALING_PAGE_UNIT, u"单位："},
    // Multi-copy dialog.
    {IDS_MULTI_COPY_DLG_CAPTION, u"多重复制Tag"},
    {IDS_MULTI_COPY_DLG_SOURCE, u"源Tag名称(&B)："},
    {IDS_MULTI_COPY_DLG_START_OFFSET, u"起始偏移地址(&o):"},
    {IDS_MULTI_COPY_DLG_COUNT, u"将要复制的Tag个数："},
    // Write value dialog.
    {IDS_WRITE_VALUE_WRITE, u"写入"},
    // Tools.
    {IDS_COM_ERROR_CAPTION, u"COM Error"},
    {IDS_CONSOLE_DLG_CAPTION, u"控制台"},
    {IDS_CONSOLE_DLG_FRAME, u"运行Ping指令"},
    {IDS_CONSOLE_DLG_COMMAND, u"指令："},
    {IDS_CONSOLE_DLG_EXAMPLE, u"如：ping 192.168.0.102"},
    {IDS_CONSOLE_DLG_RUN, u"执行..."},
    {IDS_CONSOLE_OUTPUT_CAPTION, u"控制台输出结果"},
    {IDS_CONSOLE_START_FAILED, u"Unable to start %s\n"},
    // Language dialog.
    {IDS_LANGUAGE_DLG_CAPTION, u"选项"},
    {IDS_LANGUAGE_DLG_FRAME, u"语言设置"},
    {IDS_LANGUAGE_DLG_LANGUAGE, u"语言："},
    {IDS_LANGUAGE_DLG_DEFAULT, u"默认设置"},
    // About box.
    {IDS_ABOUT_CAPTION, u"关于 Tarvex"},
    {IDS_ABOUT_PRODUCT, u"Tarvex 2.0"},
    {IDS_ABOUT_BUILD, u"Build: %s(MBCS)"},
    // Shared by several dialogs.
    {IDS_BUTTON_OK, u"确定"},
    {IDS_BUTTON_CANCEL, u"取消"},
    {IDS_BUTTON_APPLY, u"应用(&A)"},
    {IDS_UNIT_MILLISECONDS, u"毫秒"},
    {IDS_DRIVER_NAME_FRAME, u"驱动名称"},
    // Field checks.
    {IDS_PARSE_INTEGER, u"请输入一个整数。"},
    {IDS_PARSE_INTEGER_RANGE, u"请输入一个介于 %1 和 %2 之间的整数。"},
    {IDS_PARSE_REAL, u"请输入一个数字。"},
    {IDS_PARSE_REAL_RANGE, u"请输入一个介于 %1 和 %2 之间的数字。"},
    {IDS_PARSE_TEXT_LENGTH, u"请输入不超过 %1 个字符。"},
    // Application title and idle message.
    {IDS_APP_TITLE, u"Tarvex"},
    {IDS_IDLE_MESSAGE, u"就绪"},
    // Status-bar prompts of the framework's commands.
    {57600, u"建立新文档\n新建"},                  // New
    {57601, u"打开一个现有文档\n打开"},            // Open
    {57603, u"保存当前文档\n保存"},                // Save
    {57604, u"用新名称保存当前文档\n另存为"},      // Save as
    {57616, u"打开此文档"},                        // Recent file 1
    {57617, u"打开此文档"},                        // Recent file 2
    {57618, u"打开此文档"},                        // Recent file 3
    {57619, u"打开此文档"},                        // Recent file 4
    {57634, u"克隆当前选择的对象\n克隆"},          // Clone
    {57664, u"显示程序信息、版本号和版权\n关于"},  // About
    {57665, u"退出应用程序；提示保存文档\n退出"},  // Exit
    {57680, u"切换到下一个窗格\n下一窗格"},        // Next pane
    {57681, u"切换回上一个窗格\n上一窗格"},        // Previous pane
    {59393, u"显示或者隐藏状态条\n触发状态条"},    // Status bar
    {IDS_PANE_WELCOME, u"Ostrel欢迎您使用Tarvex服务器"},
    {IDS_HELP_FILE, u"Help.chm"},
    {IDS_TAG_SHEET_CAPTION, u"Tag属性"},
    // Driver list columns and the messages of the windows and the model.
    {IDS_COLUMN_DRIVER_NAME, u"驱动名称"},
    {IDS_COLUMN_PROTOCOL, u"协议"},
    {IDS_COLUMN_DRIVER_PARAMETER, u"说明"},
    {IDS_COLUMN_USE_COUNT, u"调用次数"},
    {IDS_DEVICE_NAME_EMPTY, u"请输入设备名称!"},
    {IDS_DEVICE_NAME_DUP, u"设备重名，请重新修改设备的名字"},
    {IDS_DRIVER_NAME_DUP, u"驱动名称重名，请重新命名！"},
    {IDS_GROUP_NAME_EMPTY, u"请输入组名！"},
    {IDS_GROUP_NAME_DOT, u"组名不能包含\".\""},
    {IDS_GROUP_NAME_DUP, u"组重名，请重新修改组的名字！"},
    {IDS_TAG_NAME_DOT, u"Tag名称不能包含\".\"!"},
    {IDS_TAG_NAME_DUP, u"Tag重名，请修改为其它不同的名称!"},
    {IDS_CSV_OPEN_FAILED, u"不能打开文件"},
    {IDS_CSV_IMPORT_INVALID, u"导入csv失败, 设备或组无效！"},
    {IDS_CSV_CREATE_FAILED, u"不能创建CSV文件！"},
    {IDS_UNREGISTER_SUCCEEDED, u"注销OPC服务器成功！"},
    {IDS_REGISTER_SUCCEEDED, u"注册OPC服务器成功！"},
    {IDS_WRITE_VALUE_UNCONVERTIBLE, u"无法转换成指定的数据类型!"},
    {IDS_EXIT_WITH_CLIENTS, u"当前还有OPC客户端程序连接到Tarvex.exe服务器程序, 确定要退出吗？"},
    {IDS_SELECT_PROTOCOL, u"请选择驱动！"},
    {IDS_TAG_TOTAL, u"标签总数：%d"},
    {IDS_TAG_LIMIT, u"标签上限：%d"},
    {IDS_CSV_IMPORT_TITLE, u"导入CSV文件"},
    {IDS_CSV_EXPORT_TITLE, u"导出CSV文件"},
    {IDS_SELECT_DRIVER_TO_MODIFY, u"请选择需要修改的驱动！"},
    {IDS_DRIVER_IN_USE, u"驱动已经被设备调用，禁止删除！"},
    {IDS_WRITE_VALUE_EMPTY, u"值不能为空！"},
    {IDS_ADD_DRIVER_FIRST, u"添加设备前，至少添加一个驱动！"},
    {IDS_TAG_READ_ONLY, u"标签为只读属性，禁止写值"},
    {IDS_COLUMN_TAG_NAME, u"标签名称"},
    {IDS_COLUMN_REGISTER_TYPE, u"寄存器类型"},
    {IDS_COLUMN_REGISTER_ADDRESS, u"寄存器地址"},
    {IDS_COLUMN_SCALING, u"是否启用比例缩放"},
    {IDS_COLUMN_VALUE, u"值"},
    {IDS_COLUMN_DESCRIPTION, u"描述"},
    {IDS_WRITE_VALUE_CAPTION, u"写值到%s"},
    {IDS_WRITE_PROMPT_BOOL, u"请输入一个布尔值(1,0或True,False)"},
    {IDS_WRITE_PROMPT_INTEGER, u"请输入一个整数值"},
    {IDS_WRITE_PROMPT_UNSIGNED, u"请输入一个无符号整数值"},
    {IDS_WRITE_PROMPT_REAL, u"请输入一个浮点值"},
    {IDS_WRITE_PROMPT_ANY, u"请输入一个值"},
    {IDS_DEFAULT_LANGUAGE_CHOSEN, u"默认语言已经选择，您可以到选项对话框改变语言设置"},
    {IDS_NO_PROTOCOL_FOLDER, u"协议文件不存在！"},
    // Problems of a file that was read.
    {IDS_FILE_CANNOT_READ, u"不能读取文件 %1：%2"},
    {IDS_FILE_NOT_REGULAR, u"%1 不是普通文件，不能读取！"},
    {IDS_FILE_TOO_LARGE, u"文件 %1 太大，最多只能读取 %2 字节！"},
    {IDS_PROJECT_NOT_XML, u"项目文件 %1 已损坏，不是有效的XML文件，没有打开：%2"},
    {IDS_PROJECT_NO_ROOT, u"文件 %1 中没有Project元素，不是Tarvex项目文件，没有打开！"},
    {IDS_PROJECT_TOO_DEEP, u"项目文件 %1 中的组嵌套超过 %2 层，更深的组没有读入！"},
    {IDS_PROJECT_TAGS_LEFT_OUT,
     u"项目文件 %1 中有 %2 个标签没有读入（名称重复、含有\".\"或超过标签上限65535）：%3"},
    {IDS_PROJECT_DRIVERS_LEFT_OUT, u"项目文件 %1 中有驱动没有读入（找不到协议或缺少端口设置）：%2"},
    {IDS_PROTOCOL_NOT_XML, u"协议文件 %1 不是有效的XML文件，没有读入：%2"},
    {IDS_PROTOCOL_NO_DEFINITION, u"协议文件 %1 中没有带ID的PLC元素，没有读入！"},
    {IDS_PLUGIN_NOT_LOADED, u"协议文件 %1 的驱动插件 %2 不能加载，使用它的驱动不能通信！"},
};

// Pairs a language with its texts. One more row in kBuiltInTables is enough for a new built-in
// language: registration, the language list and ServerStringTable all walk that array and need no
// change.
struct BuiltInTable {
    // Two rows with the same language would be listed twice by ServerTableLanguages, while
    // ServerStringTable would return only the first of them.
    LANGID language;
    // A view, not a copy: the array behind it must live as long as the program, as the
    // namespace-scope kChinese does. The length comes from the array's type, so entries can be
    // added without a count to keep up to date.
    std::span<const StringEntry> entries;
};

// The tables built into the program. Another language (the same numbers, registered for its
// LANGID) is added as one more table here, or brought by a language library at run time.
const BuiltInTable kBuiltInTables[] = {
    {tx::strings::LANG_ZH_CN, kChinese},
};

// The text in the current language, else the server's own Chinese text.
std::u16string Find(UINT id) {
    // Stays empty if both lookups below miss, so an unknown number gives an empty text and not an
    // error; a caller that must tell a missing text from a present one has to test for that.
    std::u16string text;
    // The first call uses whatever language is current at this moment, the second names Chinese
    // outright. If the current language's table leaves out IDS_UNTITLED, the first returns false
    // and the second fetches 无标题. With Chinese itself current, a miss is simply looked up a second
    // time with the same outcome.
    if (!tx::strings::Lookup(id, &text))
        tx::strings::Lookup(tx::strings::LANG_ZH_CN, id, &text);
    return text;
}

}  // namespace

// Builds a fresh list in the order of kBuiltInTables, which the caller may change freely. The
// Chinese row has to stay at the head of that array, since the order promised in the header comes
// from nothing else. With the present single row the result is one element, LANG_ZH_CN.
std::vector<LANGID> ServerTableLanguages() {
    std::vector<LANGID> languages;
    for (const BuiltInTable& table : kBuiltInTables)
        languages.push_back(table.language);
    return languages;
}

// Gives the table as it was built in, without the fallback that Find applies, so a caller can see
// exactly which numbers a language has. The span points at static data and stays valid after the
// call.
std::span<const tx::strings::StringEntry> ServerStringTable(LANGID language) {
    for (const BuiltInTable& table : kBuiltInTables) {
        // The whole LANGID must match: a different sublanguage of Chinese is another number and
        // gets no table here.
        if (table.language == language)
            return table.entries;
    }
    // An empty span has size zero, so a loop over it does nothing; such a caller needs no separate
    // check for an unknown language.
    return {};
}

// The UTF-8 form can hold every character of the tables, whatever their language. 无标题 becomes nine
// bytes here, three for each character, so a byte count is no character count.
std::string ServerStringUtf8(UINT id) {
    return WideToUtf8(Find(id));
}

// The form the model receives, matching the GBK code page that RunServerProgram sets for the
// process. 无标题 becomes six bytes, two for each character. GBK can't represent every Unicode
// character, so a table for another language may lose characters here that ServerStringUtf8 keeps.
// The code page is passed by name rather than taken from the process, so this conversion doesn't
// depend on the order of the two startup calls.
std::string ServerStringGbk(UINT id) {
    return WideToMultiByte(Find(id), CP_GBK);
}

// RunServerProgram calls this before it creates any service, so that the texts are already there
// when a service or the application first asks for one. Before it has run, Find has no built-in
// table to search.
void RegisterServerStrings() {
    // Each table goes over as a pointer and a count. The arrays are constant and live until the
    // program ends, so the pointer stays good whether or not the string table makes its own copy.
    for (const BuiltInTable& table : kBuiltInTables)
        tx::strings::RegisterStringTable(table.language, table.entries.data(),
                                         table.entries.size());
    // The model is given the function and not finished texts, so the language is chosen at each
    // request and a later change of the current language shows in the next text fetched.
    SetServerTextSource(&ServerStringGbk);
}
