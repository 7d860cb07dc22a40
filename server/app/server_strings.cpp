#include "server/app/server_strings.h"

#include "platform/strings/string_table.h"
#include "platform/types/codepage.h"
#include "server/model/doc.h"

namespace {

// Sorted by number.
const tx::strings::StringEntry kTable[] = {
    {104, u"Tarvex OPC服务器\n\n\nTarvex Files (*.scd)\n.scd\nTarvex.Document\nTarvex文件"},
    {57344, u"Tarvex"},
    {61206, u"Help.chm"},
    {63015, u"驱动名称"},
    {63016, u"协议"},
    {63017, u"说明"},
    {63018, u"调用次数"},
    {63019, u"请输入设备名称!"},
    {63020, u"设备重名，请重新修改设备的名字"},
    {63021, u"驱动名称重名，请重新命名！"},
    {63022, u"请输入组名！"},
    {63023, u"组名不能包含\".\""},
    {63024, u"组重名，请重新修改组的名字！"},
    {63025, u"Tag名称不能包含\".\"!"},
    {63026, u"Tag重名，请修改为其它不同的名称!"},
    {63027, u"不能打开文件"},
    {63028, u"导入csv失败, 设备或组无效！"},
    {63029, u"不能创建CSV文件！"},
    {63030, u"注销OPC服务器成功！"},
    {63031, u"注册OPC服务器成功！"},
    {63032, u"无法转换成指定的数据类型!"},
    {63033, u"当前还有OPC客户端程序连接到Tarvex.exe服务器程序, 确定要退出吗？"},
    {63034, u"请选择驱动！"},
    {63035, u"标签总数：%d"},
    {63036, u"标签上限：%d"},
    {63037, u"导入CSV文件"},
    {63038, u"导出CSV文件"},
    {63039, u"请选择需要修改的驱动！"},
    {63040, u"驱动已经被设备调用，禁止删除！"},
    {63041, u"值不能为空！"},
    {63042, u"添加设备前，至少添加一个驱动！"},
    {63043, u"标签为只读属性，禁止写值"},
    {63045, u"标签名称"},
    {63046, u"寄存器类型"},
    {63047, u"寄存器地址"},
    {63048, u"是否启用比例缩放"},
    {63049, u"值"},
    {63051, u"描述"},
    {63052, u"写值到%s"},
    {63053, u"请输入一个布尔值(1,0或True,False)"},
    {63054, u"请输入一个整数值"},
    {63055, u"请输入一个无符号整数值"},
    {63056, u"请输入一个浮点值"},
    {63057, u"请输入一个值"},
    {63058, u"默认语言已经选择，您可以到选项对话框改变语言设置"},
    {63059, u"协议文件不存在！"},
};

// The text in the current language, else the server's own Chinese text.
std::u16string Find(UINT id) {
    std::u16string text;
    if (!tx::strings::Lookup(id, &text))
        tx::strings::Lookup(tx::strings::LANG_ZH_CN, id, &text);
    return text;
}

}  // namespace

std::string ServerStringUtf8(UINT id) {
    return WideToUtf8(Find(id));
}

std::string ServerStringGbk(UINT id) {
    return WideToMultiByte(Find(id), CP_GBK);
}

void RegisterServerStrings() {
    tx::strings::RegisterStringTable(tx::strings::LANG_ZH_CN, kTable);
    SetServerTextSource(&ServerStringGbk);
}
